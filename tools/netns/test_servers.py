#!/usr/bin/env python3
"""Test servers for the namespace harness: HTTP file servers, a DNS server, UDP and TCP echo servers.

Run inside the server namespace. Every name under ".test" resolves to --answer; other names get
NXDOMAIN. Development tool only.
"""
import argparse
import functools
import http.server
import resource
import selectors
import socket
import socketserver
import struct
import threading


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections open between requests

    def log_message(self, fmt, *args):
        pass


class ThreadingHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def dns_answer(query, answer_addr):
    """The response to one DNS query, or None when it is not a query we can read."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    pos, labels = 12, []
    while pos < len(query):
        n = query[pos]
        if n == 0 or n > 63:
            break
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    if pos + 5 > len(query) or query[pos] != 0:
        return None
    qtype, qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
    question = query[12:pos + 5]
    name = ".".join(labels).lower()
    known = name.endswith(".test") or name == "test"
    rcode = 0 if known else 3
    answers = b""
    if known and qtype == 1 and qclass == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(answer_addr)
    header = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
    return header + question + answers


def serve_dns(bind, answer_addr):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((bind, 53))
    while True:
        data, peer = sock.recvfrom(2048)
        reply = dns_answer(data, answer_addr)
        if reply:
            sock.sendto(reply, peer)


def serve_echo(bind, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((bind, port))
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(data, peer)


def tcp_listener(bind, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((bind, port))
    listener.listen(4096)
    listener.setblocking(False)
    return listener


def serve_tcp_echo(listener):
    """Echoes every connection's bytes back; one thread holds many thousands of idle connections."""
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)

    def drop(conn):
        sel.unregister(conn)
        conn.close()

    while True:
        for key, events in sel.select():
            conn = key.fileobj
            if conn is listener:
                while True:
                    try:
                        accepted, _ = listener.accept()
                    except OSError:  # none left, or out of descriptors: the backlog keeps it
                        break
                    accepted.setblocking(False)
                    sel.register(accepted, selectors.EVENT_READ, b"")
                continue
            pending = key.data
            if events & selectors.EVENT_READ and not pending:
                try:
                    pending = conn.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    pending = b""
                if not pending:
                    drop(conn)
                    continue
            try:
                pending = pending[conn.send(pending):]
            except BlockingIOError:
                pass
            except OSError:
                drop(conn)
                continue
            # Reads wait while an answer is still going out.
            sel.modify(conn, selectors.EVENT_WRITE if pending else selectors.EVENT_READ, pending)


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bind", required=True)
    p.add_argument("--root", required=True, help="folder served over HTTP")
    p.add_argument("--http-port", type=int, action="append", default=[])
    p.add_argument("--echo-port", type=int, default=7, help="UDP and TCP echo")
    p.add_argument("--answer", required=True, help="address every .test name resolves to")
    a = p.parse_args()
    raise_descriptor_limit()
    threads = [threading.Thread(target=serve_dns, args=(a.bind, a.answer), daemon=True),
               threading.Thread(target=serve_echo, args=(a.bind, a.echo_port), daemon=True),
               threading.Thread(target=serve_tcp_echo, args=(tcp_listener(a.bind, a.echo_port),), daemon=True)]
    handler = functools.partial(QuietHandler, directory=a.root)
    for port in a.http_port:
        server = ThreadingHTTPServer((a.bind, port), handler)
        threads.append(threading.Thread(target=server.serve_forever, daemon=True))
    for t in threads:
        t.start()
    print("test servers ready", flush=True)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
