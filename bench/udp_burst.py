#!/usr/bin/env python3
"""A UDP burst for the end-to-end bench.

  udp_burst.py serve BIND PORT
      answers each request "burst COUNT SIZE" with COUNT datagrams of SIZE bytes, back to back
  udp_burst.py request SERVER PORT COUNT SIZE [--sport PORT]
      asks for a burst and prints how many datagrams arrived (distinct, whole) before 1 s of quiet
"""
import socket
import struct
import sys
import time


def serve(bind, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    sock.bind((bind, port))
    print("ready", flush=True)
    while True:
        data, peer = sock.recvfrom(2048)
        words = data.split()
        if len(words) != 3 or words[0] != b"burst":
            continue
        count, size = int(words[1]), max(8, min(int(words[2]), 1472))
        filler = b"b" * (size - 8)
        for i in range(count):
            sock.sendto(struct.pack("!Q", i) + filler, peer)


def request(server, port, count, size, sport):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        # As root the program's own buffer takes the whole burst: only losses before it count.
        sock.setsockopt(socket.SOL_SOCKET, 33, 32 << 20)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    sock.bind(("0.0.0.0", sport))
    sock.sendto(b"burst %d %d" % (count, size), (server, port))
    seen = set()
    sock.settimeout(5.0)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            data = sock.recv(4096)
        except socket.timeout:
            break
        if len(data) == size:
            seen.add(struct.unpack("!Q", data[:8])[0])
        sock.settimeout(1.0)
    print(len(seen))


def main(argv):
    if len(argv) >= 3 and argv[0] == "serve":
        serve(argv[1], int(argv[2]))
    elif len(argv) >= 5 and argv[0] == "request":
        sport = int(argv[argv.index("--sport") + 1]) if "--sport" in argv else 0
        request(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), sport)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
