#!/usr/bin/env python3
"""A small SSH protocol 1.5 server for the tests, written from the protocol
description: version exchange, SMSG_PUBLIC_KEY, the session key, password and
RSA authentication, the pty and shell requests, and port-forward channels
(MSG_PORT_OPEN) to targets with CHANNEL_DATA both ways, INPUT_EOF and
OUTPUT_CLOSED. One thread per connection; each connection is a non-blocking
loop that always reads, so neither side's writes can stall the other.

Faults for the client's error paths: --fault crc (a wrong CRC on
SMSG_PUBLIC_KEY), --fault length (a length field over the limit), --fault
double-eof (INPUT_EOF sent twice when a target ends).
"""

import argparse
import array
import hashlib
import os
import select
import socket
import struct
import sys
import threading
import warnings

from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, modes

with warnings.catch_warnings():  # both ciphers are deprecated, and wanted here
    warnings.simplefilter("ignore")
    try:  # newer releases keep the old block ciphers apart
        from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish, TripleDES
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish, TripleDES

# Message types.
DISCONNECT, SMSG_PUBLIC_KEY, CMSG_SESSION_KEY, CMSG_USER = 1, 2, 3, 4
CMSG_AUTH_RSA, SMSG_AUTH_RSA_CHALLENGE, CMSG_AUTH_RSA_RESPONSE, CMSG_AUTH_PASSWORD = 6, 7, 8, 9
CMSG_REQUEST_PTY, CMSG_EXEC_SHELL, SMSG_SUCCESS, SMSG_FAILURE = 10, 12, 14, 15
OPEN_CONFIRMATION, OPEN_FAILURE, CHANNEL_DATA, INPUT_EOF, OUTPUT_CLOSED = 21, 22, 23, 24, 25
SMSG_STDOUT_DATA, SMSG_STDERR_DATA, PORT_OPEN, MSG_IGNORE, MSG_DEBUG = 17, 18, 29, 32, 36
REFUSED_OPEN = 77  # the channel number of the server's own open, which the client refuses

CIPHER_NUMBERS = {"des": 2, "3des": 3, "blowfish": 6}
AUTH_RSA, AUTH_PASSWORD = 2, 3
MAX_LENGTH = 262144
ZERO_IV = bytes(8)


def log(*args):
    print(*args, flush=True)


def crc32_fast(data, _table=[]):
    """Reflected CRC-32, polynomial 0xEDB88320, starting at 0, not inverted."""
    if not _table:
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ (0xEDB88320 if c & 1 else 0)
            _table.append(c)
    crc = 0
    for b in data:
        crc = _table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def mpint(n):
    return struct.pack(">H", n.bit_length()) + n.to_bytes((n.bit_length() + 7) // 8, "big")


def string(b):
    return struct.pack(">I", len(b)) + b


def public_key_form(key):
    nums = key.public_key().public_numbers()
    return struct.pack(">I", nums.n.bit_length()) + mpint(nums.e) + mpint(nums.n)


def rsa_decrypt(key, number):
    k = (key.key_size + 7) // 8
    return key.decrypt(number.to_bytes(k, "big"), padding.PKCS1v15())


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short message")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def byte(self):
        return self.take(1)[0]

    def string(self):
        return self.take(self.u32())

    def mpint(self):
        bits = struct.unpack(">H", self.take(2))[0]
        return int.from_bytes(self.take((bits + 7) // 8), "big")


def des_cbc(key, encrypt):
    c = Cipher(TripleDES(key * 3), modes.CBC(ZERO_IV))
    return c.encryptor() if encrypt else c.decryptor()


class Chain:
    """Runs data through a list of streaming contexts, with optional 32-bit
    word swaps around them (the Blowfish variant)."""

    def __init__(self, passes, swap=False):
        self.passes, self.swap = passes, swap

    def run(self, data):
        if self.swap:
            data = swapped(data)
        for p in self.passes:
            data = p.update(data)
        return swapped(data) if self.swap else data


def swapped(data):
    a = array.array("I", data)
    a.byteswap()
    return a.tobytes()


def make_cipher(number, key, encrypt):
    if number == 3:
        k1, k2, k3 = key[0:8], key[8:16], key[16:24]
        if encrypt:
            return Chain([des_cbc(k1, True), des_cbc(k2, False), des_cbc(k3, True)])
        return Chain([des_cbc(k3, False), des_cbc(k2, True), des_cbc(k1, False)])
    if number == 6:
        c = Cipher(Blowfish(key[:32]), modes.CBC(ZERO_IV))
        return Chain([c.encryptor() if encrypt else c.decryptor()], swap=True)
    if number == 2:
        return Chain([des_cbc(key[:8], encrypt)])
    raise ValueError("cipher %d" % number)


class Channel:
    def __init__(self, sock, client_number):
        self.sock, self.client = sock, client_number
        self.out = bytearray()
        self.sent_eof = self.got_eof = self.sent_closed = self.got_closed = False
        self.read_done = False


class Connection:
    def __init__(self, sock, peer, opts, host_key, server_key):
        self.sock, self.peer, self.opts = sock, peer, opts
        self.host_key, self.server_key = host_key, server_key
        self.inbuf, self.outbuf = bytearray(), bytearray()
        self.enc = self.dec = None
        self.channels = {}
        self.next_channel = 100

    # ---- packets

    def packet(self, mtype, payload=b"", crc_fault=False):
        length = len(payload) + 5
        pad = 8 - length % 8
        padding_bytes = os.urandom(pad) if self.enc else bytes(pad)
        body = padding_bytes + bytes([mtype]) + payload
        crc = crc32_fast(body) ^ (1 if crc_fault else 0)
        body += struct.pack(">I", crc)
        if self.enc:
            body = self.enc.run(body)
        return struct.pack(">I", length) + body

    def send(self, mtype, payload=b""):
        self.outbuf += self.packet(mtype, payload)
        self.flush(block=self.blocking)

    def flush(self, block):
        while self.outbuf:
            try:
                n = self.sock.send(self.outbuf)
            except BlockingIOError:
                if not block:
                    return
                select.select([], [self.sock], [])
                continue
            del self.outbuf[:n]

    def fill(self):
        data = self.sock.recv(262144)
        if not data:
            raise EOFError("client closed")
        self.inbuf += data

    def take_packet(self):
        """One complete packet from inbuf, or None."""
        if len(self.inbuf) < 4:
            return None
        length = struct.unpack(">I", self.inbuf[:4])[0]
        if length < 5 or length > MAX_LENGTH:
            raise ValueError("bad length %d" % length)
        total = 4 + 8 - length % 8 + length
        if len(self.inbuf) < total:
            return None
        body = bytes(self.inbuf[4:total])
        del self.inbuf[:total]
        if self.dec:
            body = self.dec.run(body)
        if crc32_fast(body[:-4]) != struct.unpack(">I", body[-4:])[0]:
            raise ValueError("bad CRC")
        pad = 8 - length % 8
        return body[pad], Reader(body[pad + 1:-4])

    def read_packet(self):
        while True:
            p = self.take_packet()
            if p is not None:
                if p[0] == MSG_IGNORE:
                    continue
                return p
            self.fill()

    # ---- set-up

    def run(self):
        self.blocking = True
        ident = "SSH-%s-ZlvTestServer\n" % self.opts.version
        self.sock.sendall(ident.encode())
        line = b""
        while not line.endswith(b"\n"):
            c = self.sock.recv(1)
            if not c:
                return
            line += c
        log("client version", line.decode(errors="replace").strip())
        if self.opts.version != "1.5":
            self.sock.recv(1)
            return
        self.key_exchange()
        if not self.authenticate():
            log("authentication refused")
            self.read_packet()  # the client gives up and closes
            return
        log("authenticated", self.user)
        self.prepare()
        self.interactive()

    def key_exchange(self):
        cookie = os.urandom(8)
        mask = sum(1 << CIPHER_NUMBERS[c] for c in self.opts.ciphers.split(",") if c) | self.opts.extra_cipher_mask
        auths = (1 << AUTH_RSA) | (1 << AUTH_PASSWORD)
        payload = (cookie + public_key_form(self.server_key) + public_key_form(self.host_key) +
                   struct.pack(">III", 0, mask, auths))
        if self.opts.fault == "length":
            self.sock.sendall(struct.pack(">I", MAX_LENGTH + 1) + bytes(64))
        else:
            self.sock.sendall(self.packet(SMSG_PUBLIC_KEY, payload, crc_fault=self.opts.fault == "crc"))
        mtype, r = self.read_packet()
        if mtype != CMSG_SESSION_KEY:
            raise ValueError("expected the session key, got %d" % mtype)
        cipher = r.byte()
        if r.take(8) != cookie:
            raise ValueError("cookie differs")
        number = r.mpint()
        r.u32()
        if not (mask >> cipher) & 1:
            raise ValueError("cipher %d was not offered" % cipher)
        host_n = self.host_key.public_key().public_numbers().n
        server_n = self.server_key.public_key().public_numbers().n
        session_id = hashlib.md5(n_bytes(host_n) + n_bytes(server_n) + cookie).digest()
        larger, smaller = (self.host_key, self.server_key) if host_n > server_n else (self.server_key, self.host_key)
        inner = int.from_bytes(rsa_decrypt(larger, number), "big")
        mixed = rsa_decrypt(smaller, inner).rjust(32, b"\0")
        key = bytes(a ^ b for a, b in zip(mixed[:16], session_id)) + mixed[16:]
        self.session_id = session_id
        self.enc = make_cipher(cipher, key, True)
        self.dec = make_cipher(cipher, key, False)
        log("cipher", cipher)
        self.send(SMSG_SUCCESS)

    def authenticate(self):
        mtype, r = self.read_packet()
        if mtype != CMSG_USER:
            raise ValueError("expected the user, got %d" % mtype)
        self.user = r.string().decode()
        if self.opts.no_auth:
            self.send(SMSG_SUCCESS)
            return True
        self.send(SMSG_FAILURE)
        mtype, r = self.read_packet()
        if mtype == CMSG_AUTH_PASSWORD:
            ok = self.opts.password is not None and r.string() == self.opts.password.encode()
            log("password", "accepted" if ok else "refused")
        elif mtype == CMSG_AUTH_RSA:
            ok = self.rsa_challenge(r.mpint())
        else:
            raise ValueError("unexpected authentication message %d" % mtype)
        self.send(SMSG_SUCCESS if ok else SMSG_FAILURE)
        return ok

    def rsa_challenge(self, n):
        e = self.opts.authorized.get(n)
        if e is None:
            log("rsa key not authorized")
            return False
        challenge = os.urandom(32)
        public = rsa.RSAPublicNumbers(e, n).public_key()
        encrypted = public.encrypt(challenge, padding.PKCS1v15())
        self.send(SMSG_AUTH_RSA_CHALLENGE, mpint(int.from_bytes(encrypted, "big")))
        mtype, r = self.read_packet()
        if mtype != CMSG_AUTH_RSA_RESPONSE:
            raise ValueError("expected the RSA response, got %d" % mtype)
        ok = r.take(16) == hashlib.md5(challenge + self.session_id).digest()
        log("rsa", "accepted" if ok else "refused")
        return ok

    def prepare(self):
        while True:
            mtype, r = self.read_packet()
            if mtype == CMSG_REQUEST_PTY:
                term = r.string()
                rows, cols, _, _ = r.u32(), r.u32(), r.u32(), r.u32()
                log("pty", term.decode(), rows, cols)
                self.send(SMSG_SUCCESS)
            elif mtype == CMSG_EXEC_SHELL:
                log("shell")
                # What a shell and a server may send that a tunnel has no use for.
                self.send(SMSG_STDOUT_DATA, string(b"Welcome\r\n"))
                self.send(SMSG_STDERR_DATA, string(b"no mail\r\n"))
                self.send(MSG_DEBUG, string(b"debug text"))
                self.send(MSG_IGNORE, string(b"padding"))
                self.send(PORT_OPEN, struct.pack(">I", REFUSED_OPEN) + string(b"127.0.0.1") + struct.pack(">I", 1))
                return
            else:
                raise ValueError("unexpected message %d before the shell" % mtype)

    # ---- channels

    def interactive(self):
        self.sock.setblocking(False)
        self.blocking = False
        while True:
            # Packets that arrived with the last set-up message come first.
            while True:
                p = self.take_packet()
                if p is None:
                    break
                self.handle(*p)
            rl, wl = [self.sock], [self.sock] if self.outbuf else []
            for ch in self.channels.values():
                # Client data is read only while the way to the client drains.
                if not ch.read_done and len(self.outbuf) < (1 << 22):
                    rl.append(ch.sock)
                if ch.out:
                    wl.append(ch.sock)
            readable, writable, _ = select.select(rl, wl, [])
            if self.sock in writable:
                self.flush(block=False)
            for ch in list(self.channels.values()):
                if ch.sock in writable:
                    self.channel_write(ch)
                if ch.sock in readable:
                    self.channel_read(ch)
            if self.sock in readable:
                self.fill()

    def handle(self, mtype, r):
        if mtype == PORT_OPEN:
            client_number = r.u32()
            host = r.string().decode()
            port = r.u32()
            try:
                s = socket.create_connection((host, port), timeout=10)
            except OSError as e:
                log("open", host, port, "refused:", e)
                self.send(OPEN_FAILURE, struct.pack(">I", client_number))
                return
            s.setblocking(False)
            number = self.next_channel
            self.next_channel += 1
            self.channels[number] = Channel(s, client_number)
            log("open", host, port, "as", number)
            self.send(OPEN_CONFIRMATION, struct.pack(">II", client_number, number))
            return
        if mtype in (CHANNEL_DATA, INPUT_EOF, OUTPUT_CLOSED):
            ch = self.channels.get(r.u32())
            if ch is None:
                raise ValueError("message %d for an unknown channel" % mtype)
            if mtype == CHANNEL_DATA:
                if ch.got_eof:
                    raise ValueError("data after INPUT_EOF")
                ch.out += r.string()
                self.channel_write(ch)
            elif mtype == INPUT_EOF:
                if ch.got_eof:
                    raise ValueError("a second INPUT_EOF")
                ch.got_eof = True
                self.channel_write(ch)
            else:
                if ch.got_closed:
                    raise ValueError("a second OUTPUT_CLOSED")
                ch.got_closed = True
                ch.read_done = True
                self.finish(ch)
            return
        if mtype == OPEN_FAILURE:
            log("client refused open", r.u32())
            return
        if mtype == DISCONNECT:
            log("client disconnected")
            raise EOFError("disconnect")
        raise ValueError("unexpected message %d" % mtype)

    def channel_write(self, ch):
        if ch.out:
            try:
                n = ch.sock.send(ch.out)
                del ch.out[:n]
            except BlockingIOError:
                pass
            except OSError:
                ch.out.clear()
        if ch.got_eof and not ch.out and not ch.sent_closed:
            try:
                ch.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            ch.sent_closed = True
            self.send(OUTPUT_CLOSED, struct.pack(">I", ch.client))
            self.finish(ch)

    def channel_read(self, ch):
        try:
            data = ch.sock.recv(32768)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            self.send(CHANNEL_DATA, struct.pack(">I", ch.client) + string(data))
            return
        ch.read_done = True
        if not ch.sent_eof:
            ch.sent_eof = True
            self.send(INPUT_EOF, struct.pack(">I", ch.client))
            if self.opts.fault == "double-eof":
                self.send(INPUT_EOF, struct.pack(">I", ch.client))
        self.finish(ch)

    def finish(self, ch):
        if ch.sent_eof and ch.got_eof and ch.sent_closed and ch.got_closed:
            ch.sock.close()
            for k, v in list(self.channels.items()):
                if v is ch:
                    del self.channels[k]
                    log("closed", k)


def n_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def serve(conn, peer, opts, host_key, server_key):
    log("connection from", peer[0])
    c = Connection(conn, peer, opts, host_key, server_key)
    try:
        c.run()
    except (EOFError, ConnectionError) as e:
        log("connection ended:", e)
    except Exception as e:  # noqa: BLE001 - a test peer reports and goes on
        log("connection failed:", repr(e))
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True, help="address:port")
    ap.add_argument("--version", default="1.5")
    ap.add_argument("--ciphers", default="3des,blowfish,des")
    ap.add_argument("--extra-cipher-mask", type=int, default=0)
    ap.add_argument("--password")
    ap.add_argument("--authorized", help="file of authorized keys, one 'e n' (decimal) a line")
    ap.add_argument("--no-auth", action="store_true")
    ap.add_argument("--fault", choices=["crc", "length", "double-eof"])
    ap.add_argument("--server-key-bits", type=int, default=1024)
    ap.add_argument("--host-key-out", help="writes the host key's public form (hex) here")
    opts = ap.parse_args()
    opts.authorized_file, opts.authorized = opts.authorized, {}
    if opts.authorized_file:
        with open(opts.authorized_file) as f:
            for line in f:
                if line.strip():
                    e, n = line.split()
                    opts.authorized[int(n)] = int(e)
    host_key = rsa.generate_private_key(public_exponent=65537, key_size=1536)
    server_key = rsa.generate_private_key(public_exponent=65537, key_size=opts.server_key_bits)
    if opts.host_key_out:
        with open(opts.host_key_out, "w") as f:
            f.write(public_key_form(host_key).hex())
    addr, port = opts.listen.rsplit(":", 1)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, int(port)))
    ls.listen(64)
    log("listening on", opts.listen)
    while True:
        conn, peer = ls.accept()
        threading.Thread(target=serve, args=(conn, peer, opts, host_key, server_key), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
