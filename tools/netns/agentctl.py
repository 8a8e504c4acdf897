#!/usr/bin/env python3
"""Development client of the agent: its control socket, its local IPC port, and small probes.

  agentctl.py control SOCKET start CONFIG.json [--log-level LEVEL]
  agentctl.py control SOCKET stop | status
  agentctl.py control SOCKET watch SECONDS [--until STATUS]
  agentctl.py tray [--port 47111] [--connect] [--seconds N] [--until WORD]
  agentctl.py dns NAME SERVER
  agentctl.py udp ADDR PORT TEXT

The control socket speaks frames of a 32-bit big-endian length and a JSON object. The local IPC
port speaks "msel" frames: signature, type and payload length as 32-bit little-endian words.
Exit status 0 on success, 1 when the answer is a failure or what was awaited did not come.
"""
import json
import socket
import struct
import sys
import time

MAX_FRAME = 65536


class Control:
    def __init__(self, path, timeout=30):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.next_id = 1
        self.events = []

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("control socket closed")
            data += chunk
        return data

    def read(self):
        (length,) = struct.unpack("!I", self._read_exact(4))
        if length < 1 or length > MAX_FRAME:
            raise ValueError("bad frame length %d" % length)
        return json.loads(self._read_exact(length).decode("utf-8"))

    def request(self, op, params=None):
        msg = dict(params or {})
        msg["id"] = self.next_id
        msg["op"] = op
        self.next_id += 1
        body = json.dumps(msg).encode("utf-8")
        self.sock.sendall(struct.pack("!I", len(body)) + body)
        while True:
            answer = self.read()
            if "event" in answer:
                self.events.append(answer)
                continue
            if answer.get("id") == msg["id"]:
                return answer


def control_main(args):
    path, op = args[0], args[1]
    ctl = Control(path)
    if op == "start":
        with open(args[2]) as f:
            config = f.read()
        level = args[args.index("--log-level") + 1] if "--log-level" in args else "debug"
        answer = ctl.request("vpn.start", {"options": {"kelvoConfig": config,
                                                       "LogLevel": json.dumps({"logLevel": level})}})
    elif op in ("stop", "status"):
        answer = ctl.request("vpn." + op)
    elif op == "watch":
        seconds = float(args[2])
        until = args[args.index("--until") + 1] if "--until" in args else None
        answer = ctl.request("vpn.subscribe")
        print("status:", answer.get("status"), flush=True)
        if until and answer.get("status") == until:
            return 0
        deadline = time.time() + seconds
        while time.time() < deadline:
            ctl.sock.settimeout(max(0.1, deadline - time.time()))
            try:
                event = ctl.events.pop(0) if ctl.events else ctl.read()
            except (socket.timeout, TimeoutError):
                break
            print("status:", event.get("status"), flush=True)
            if until and event.get("status") == until:
                return 0
        return 1 if until else 0
    else:
        print("unknown control operation", op, file=sys.stderr)
        return 2
    print(json.dumps(answer, sort_keys=True), flush=True)
    return 0 if answer.get("ok") else 1


def tray_main(args):
    port = int(args[args.index("--port") + 1]) if "--port" in args else 47111
    seconds = float(args[args.index("--seconds") + 1]) if "--seconds" in args else 5
    until = args[args.index("--until") + 1] if "--until" in args else None
    sock = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    if "--connect" in args:
        sock.sendall(struct.pack("<4sii", b"msel", 5, 0))  # CONNECT_CLIENT
    deadline = time.time() + seconds
    buf = b""
    while time.time() < deadline:
        sock.settimeout(max(0.1, deadline - time.time()))
        try:
            chunk = sock.recv(4096)
        except (socket.timeout, TimeoutError):
            break
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 12:
            sig, kind, length = struct.unpack("<4sii", buf[:12])
            if sig != b"msel" or length < 0 or length > MAX_FRAME:
                print("bad IPC frame", file=sys.stderr)
                return 1
            if len(buf) < 12 + length:
                break
            payload, buf = buf[12:12 + length], buf[12 + length:]
            if kind == 3 and length >= 4:  # EXECUTE_TRAY_COMMAND
                (n,) = struct.unpack("<I", payload[:4])
                word = payload[4:4 + n].decode("utf-8", "replace")
                print("tray:", word, flush=True)
                # Answered as the application does (TRAY_COMMAND_RESPONSE): the agent ends a
                # connection that stays silent.
                answer = ("OK : " + word).encode("utf-8")
                body = struct.pack("<I", len(answer)) + answer
                sock.sendall(struct.pack("<4sii", b"msel", 7, len(body)) + body)
                if until and word == until:
                    return 0
            elif kind == 8 and length >= 4:  # REPORT_CURRENT_STATE
                print("state:", struct.unpack("<I", payload[:4])[0], flush=True)
    return 1 if until else 0


def dns_main(args):
    name, server = args[0], args[1]
    query = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        query += bytes([len(label)]) + label.encode("ascii")
    query += b"\x00" + struct.pack("!HH", 1, 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    for _ in range(3):
        sock.sendto(query, (server, 53))
        try:
            data, _ = sock.recvfrom(2048)
        except (socket.timeout, TimeoutError):
            continue
        ancount = struct.unpack("!H", data[6:8])[0]
        if data[:2] != query[:2] or ancount == 0 or len(data) < 4:
            print("%s: no answer (rcode %d)" % (name, data[3] & 0x0F))
            return 1
        print("%s has address %s" % (name, socket.inet_ntoa(data[-4:])))
        return 0
    print("%s: no reply from %s" % (name, server))
    return 1


def udp_main(args):
    addr, port, text = args[0], int(args[1]), args[2].encode("utf-8")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    for _ in range(3):
        sock.sendto(text, (addr, port))
        try:
            data, _ = sock.recvfrom(65535)
        except (socket.timeout, TimeoutError):
            continue
        print(data.decode("utf-8", "replace"))
        return 0 if data == text else 1
    print("no echo from %s:%d" % (addr, port))
    return 1


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, args = sys.argv[1], sys.argv[2:]
    try:
        if cmd == "control" and len(args) >= 2:
            return control_main(args)
        if cmd == "tray":
            return tray_main(args)
        if cmd == "dns" and len(args) == 2:
            return dns_main(args)
        if cmd == "udp" and len(args) == 3:
            return udp_main(args)
    except (OSError, ValueError, ConnectionError) as e:
        print("agentctl: %s" % e, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
