#!/usr/bin/python3
"""Interoperability of our secure channel with dissononce, an independent Noise
implementation: its initiator against our responder, then its responder
against our initiator, over 127.0.0.1. Both sides' handshake hash, static keys
and five-digit code must agree, and bulk data must come back intact.

usage: noise_interop.py SECURE_ECHO LABELS_HEADER
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

ECHO, LABELS = sys.argv[1], sys.argv[2]
SAS_LABEL = re.search(r'SAS_LABEL = "([^"]+)"', open(LABELS).read()).group(1).encode()
BULK = os.urandom(5 * 1024 * 1024 + 123)


def recv_exact(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return bytes(out)


def send_frame(sock, body):
    sock.sendall(struct.pack("<H", len(body)) + body)


def recv_frame(sock):
    head = recv_exact(sock, 2)
    if head is None:
        return None
    (n,) = struct.unpack("<H", head)
    return recv_exact(sock, n)


def blake3(data):
    out = subprocess.run(["b3sum", "--no-names", "-"], input=data, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def handshake(sock, initiator, static_private):
    dh = X25519DH()
    keypair = dh.generate_keypair(PrivateKey(static_private))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(XXHandshakePattern(), initiator, b"", s=keypair)
    result = None
    for step in range(3):
        if (step % 2 == 0) == initiator:
            buf = bytearray()
            result = hs.write_message(b"", buf)
            send_frame(sock, bytes(buf))
        else:
            msg = recv_frame(sock)
            assert msg, "peer closed during the handshake"
            result = hs.read_message(msg, bytearray())
    assert result is not None
    send_cs, recv_cs = result if initiator else (result[1], result[0])
    hh = hs.symmetricstate.get_handshake_hash()
    return keypair.public.data, hs.rs.data, hh, send_cs, recv_cs


def exchange_bulk(sock, send_cs, recv_cs):
    def sender():
        for i in range(0, len(BULK), 65519):
            send_frame(sock, send_cs.encrypt_with_ad(b"", BULK[i:i + 65519]))
        sock.shutdown(socket.SHUT_WR)

    t = threading.Thread(target=sender)
    t.start()
    got = bytearray()
    while True:
        ct = recv_frame(sock)
        if ct is None:
            break
        got += recv_cs.decrypt_with_ad(b"", ct)
    t.join()
    assert bytes(got) == BULK, "echoed data differs (%d of %d bytes)" % (len(got), len(BULK))


def check(proc, sock, our_private, their_private, initiator):
    our_public, remote_static, hh, send_cs, recv_cs = handshake(sock, initiator, our_private)
    lines = {}
    for _ in range(3):
        key, _, value = proc.stdout.readline().decode().strip().partition(": ")
        lines[key] = value
    sas_hash = blake3(SAS_LABEL + hh)
    code = "%05d" % (int.from_bytes(sas_hash[:4], "little") % 100000)
    their_public = X25519DH().generate_keypair(PrivateKey(their_private)).public.data
    print("side: %s" % ("dissononce initiator" if initiator else "dissononce responder"))
    print("  noise handshake hash: %s" % hh.hex())
    print("  ours:   handshake_hash %s code %s" % (sas_hash.hex(), code))
    print("  theirs: handshake_hash %s code %s" % (lines.get("handshake_hash"), lines.get("code")))
    assert lines.get("remote_static") == our_public.hex(), lines
    assert remote_static == their_public, "remote static key differs"
    assert lines.get("handshake_hash") == sas_hash.hex(), lines
    assert lines.get("code") == code, lines
    exchange_bulk(sock, send_cs, recv_cs)
    sock.close()
    assert proc.wait(timeout=30) == 0


def our_responder():
    k_echo, k_py = os.urandom(32), os.urandom(32)
    proc = subprocess.Popen([ECHO, "--listen", "0", "--key", k_echo.hex()], stdout=subprocess.PIPE)
    port = int(proc.stdout.readline().decode().split(": ")[1])
    sock = socket.create_connection(("127.0.0.1", port))
    check(proc, sock, k_py, k_echo, initiator=True)


def our_initiator():
    k_echo, k_py = os.urandom(32), os.urandom(32)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    proc = subprocess.Popen([ECHO, "--connect", "127.0.0.1:%d" % port, "--key", k_echo.hex()],
                            stdout=subprocess.PIPE)
    sock, _ = listener.accept()
    listener.close()
    check(proc, sock, k_py, k_echo, initiator=False)


def handshake_failure():
    # A peer that sends a zero-length handshake message: exit status 1 and the error's full text.
    proc = subprocess.Popen([ECHO, "--listen", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = int(proc.stdout.readline().decode().split(": ")[1])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"\x00\x00")
    err = proc.stderr.read().decode().strip()
    assert proc.wait(timeout=30) == 1
    assert err == "peer sent a frame of 0 bytes, which is not a valid Noise message", err
    sock.close()


if __name__ == "__main__":
    our_responder()
    our_initiator()
    handshake_failure()
    print("interop ok")
