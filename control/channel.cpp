/*
 * Turns a control connection into whole protocol messages. ReadMessage fixes one deadline, reads
 * the head through ReadBefore, checks the announced size and reads the body under the same
 * deadline; SendRes builds an answer and passes it to Send.
 */
#include "control/channel.h"

#include <algorithm>
#include <chrono>

#include "foundation/socket_reasons.h"

long long SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CControlChannel::ReadBefore(void* buf, int n, long long deadlineMs) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    long long left = deadlineMs - SteadyNowMs();
    // The wait is what remains of the whole deadline: with 150 of 200 s used, 50 s. Zero or less
    // must be caught first, since a negative value cast to unsigned would become a very long wait.
    if (left <= 0 || !sock_->CanTransfer(true, static_cast<unsigned>(left))) throw sock_reason::kTimeout;
    int got = sock_->TcpReceive(p, n);
    p += got;
    n -= got;
  }
}

void CControlChannel::ReadMessage(CReallocBuffer* body) {
  const long long deadline = SteadyNowMs() + static_cast<long long>(deadline_s_) * 1000;
  unsigned char head[kProtoHeadSize];
  ReadBefore(head, kProtoHeadSize, deadline);
  int size = 0;
  if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(head, &size) || size > max_body_) throw kProtoViolation;
  body->ReleaseBuffer();
  // The buffer grows as the bytes arrive, so a head that announces a large
  // body commits no memory until the body is really sent.
  constexpr int kChunk = 65536;
  int got = 0;
  while (got < size) {
    // A body of 100,000 bytes takes two rounds, 65,536 and then 34,464.
    int n = std::min(kChunk, size - got);
    body->GetBuffer(got + n);
    ReadBefore(body->data + got, n, deadline);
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
