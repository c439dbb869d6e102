#include "control/channel.h"

#include <algorithm>

void CControlChannel::ReadMessage(CReallocBuffer* body) {
  unsigned char head[kProtoHeadSize];
  sock_->Read(head, kProtoHeadSize);
  int size = 0;
  if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(head, &size)) throw kProtoViolation;
  body->ReleaseBuffer();
  // The buffer grows as the bytes arrive, so a head that announces a large
  // body commits no memory until the body is really sent.
  constexpr int kChunk = 65536;
  int got = 0;
  while (got < size) {
    int n = std::min(kChunk, size - got);
    body->GetBuffer(got + n);
    sock_->Read(body->data + got, n);
    got += n;
  }
}

void CControlChannel::Send(const CReallocBuffer& msg) { sock_->TcpSend(msg.data, msg.len); }

void CControlChannel::SendRes(bool ok, const std::string& text) {
  SVC_RES res;
  res.ok = ok ? 1 : 0;
  res.text = text;
  CReallocBuffer msg;
  CZlvProtoMnpl::SetSvcRes(&res, &msg);
  Send(msg);
}
