#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""A vpcd card that misbehaves on purpose, for rw-emulator --vpcd.

usage: fake_card.py PORT MODE

It connects to 127.0.0.1:PORT, gives vicc's ATR and then answers the first
command APDU as MODE says:
  echo      the APDU's header and 90 00 (as a sound card)
  mute      nothing at all
  length    a length field of 0x0106 (larger than any short APDU)
  short     a length of 10 and three bytes, then nothing
  closed    a length of 10 and three bytes, then it closes the connection
  garbage   one byte that is no response (no SW1 SW2)
Every message goes out in one write. It exits when the reader closes, and
prints "refused" when the reader closes before asking for the ATR.
"""
import socket
import struct
import sys
import time

ATR = bytes.fromhex("3B 95 13 81 01 80 73 FF 01 00 0B")
port, mode = int(sys.argv[1]), sys.argv[2]
card = socket.create_connection(("127.0.0.1", port))


def read(n):
    data = b""
    while len(data) < n:
        more = card.recv(n - len(data))
        if not more:
            return None
        data += more
    return data


def send(raw):
    card.sendall(raw)


asked = False
while True:
    head = read(2)
    if head is None:
        print("refused" if not asked else "closed by the reader", flush=True)
        sys.exit(0)
    message = read(struct.unpack(">H", head)[0])
    if message is None:
        sys.exit(0)
    if message == b"\x04":
        asked = True
        send(struct.pack(">H", len(ATR)) + ATR)
    elif len(message) == 1:
        continue
    elif mode == "echo":
        send(struct.pack(">H", 6) + message[:4] + b"\x90\x00")
    elif mode == "mute":
        continue
    elif mode == "length":
        send(b"\x01\x06\x90\x00")
    elif mode == "short":
        send(b"\x00\x0a\x01\x02\x03")
    elif mode == "closed":
        send(b"\x00\x0a\x01\x02\x03")
        card.close()
        sys.exit(0)
    elif mode == "garbage":
        send(b"\x00\x01\x90")
    time.sleep(0.01)
