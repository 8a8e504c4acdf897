#!/usr/bin/env python3
"""The client side of bench/many_flows.sh, run inside the client namespace as root.

Opens COUNT TCP connections to a TCP echo server from fixed local ports, holds them idle, sends one
line on each and counts the answers; closes them at once (half with FIN, half with RST), opens a
second burst from the same local ports right away, echoes on it and closes it at a gentler pace;
the agent must then hold no more sockets than before but those of the released ports it keeps
for their quarantine (one per flow of both bursts at most). Around each step it samples the agent process and the kernel:
  agent heap      RssAnon (and VmRSS) of /proc/PID/status
  agent sockets   descriptors of the agent that are sockets (/proc/PID/fd)
  kernel          slab caches of /proc/slabinfo and UDP buffer pages of /proc/net/sockstat (both
                  host-wide), RcvbufErrors of this namespace (/proc/net/snmp), the drops at the
                  queue of the agent's tunnel device
Prints the figures; exits 1 when a connection went unanswered, RcvbufErrors grew, the agent died
or it held more sockets after the close than its quarantine explains.
"""
import argparse
import errno
import os
import resource
import selectors
import socket
import struct
import sys
import time
from collections import Counter

SOCKET_SLABS = ("UDP", "sock_inode_cache", "filp", "dentry")
TUN_DEV = "skyvane0"
# Sockets the agent may hold for a moment beside its flows and its pool of prepared ones.
SOCKET_SLACK = 8


def read_kib(pid, fields):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in fields:
                out[name] = int(rest.split()[0])
    return out


def socket_fds(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def proc_table(path, prefix):
    """The 'prefix: names' / 'prefix: values' pair of /proc/net/snmp as a dict."""
    with open(path) as f:
        rows = [line.split() for line in f if line.startswith(prefix + ":")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def sockstat():
    out = {}
    with open("/proc/net/sockstat") as f:
        for line in f:
            name, _, rest = line.partition(":")
            words = rest.split()
            out[name] = dict(zip(words[0::2], map(int, words[1::2])))
    return out


def slabs():
    """name -> (active objects, object size) for the caches a socket takes."""
    out = {}
    with open("/proc/slabinfo") as f:
        for line in f:
            words = line.split()
            if words and words[0] in SOCKET_SLABS:
                out[words[0]] = (int(words[1]), int(words[3]))
    return out


def tun_drops(dev):
    try:
        with open(f"/sys/class/net/{dev}/statistics/tx_dropped") as f:
            return int(f.read())
    except OSError:
        return 0


def meminfo_kib(name):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


class Sample:
    def __init__(self, pid):
        self.status = read_kib(pid, ("VmRSS", "RssAnon"))
        self.sockets = socket_fds(pid)
        self.udp = proc_table("/proc/net/snmp", "Udp")
        self.sockstat = sockstat()
        self.slabs = slabs()
        self.slab_kib = meminfo_kib("Slab")
        self.tun_drops = tun_drops(TUN_DEV)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def open_burst(addr, port, local_ports, window, timeout):
    """Connects from each local port, at most `window` under way; returns (sockets, errors)."""
    sel = selectors.DefaultSelector()
    conns = [None] * len(local_ports)
    errors = Counter()
    pending = {}
    retry = []
    nxt = 0
    while nxt < len(local_ports) or pending or retry:
        now = time.monotonic()
        while len(pending) < window and (retry or nxt < len(local_ports)):
            if retry and retry[0][1] <= now:
                i, _, deadline = retry.pop(0)
            elif nxt < len(local_ports):
                i, deadline = nxt, now + timeout
                nxt += 1
            else:
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setblocking(False)
            try:
                s.bind(("0.0.0.0", local_ports[i]))
                rc = s.connect_ex((addr, port))
            except OSError as e:
                rc = e.errno
            if rc == errno.EADDRNOTAVAIL and now < deadline:
                # The port's earlier connection is still in TIME_WAIT: try again shortly.
                s.close()
                retry.append((i, now + 0.2, deadline))
                continue
            if rc not in (0, errno.EINPROGRESS):
                errors[errno.errorcode.get(rc, str(rc))] += 1
                s.close()
                continue
            sel.register(s, selectors.EVENT_WRITE, (i, deadline))
            pending[s.fileno()] = s
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            i, _ = key.data
            sel.unregister(s)
            del pending[s.fileno()]
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                errors[errno.errorcode.get(err, str(err))] += 1
                s.close()
            else:
                conns[i] = s
        now = time.monotonic()
        for fd, s in list(pending.items()):
            if sel.get_key(s).data[1] < now:
                sel.unregister(s)
                del pending[fd]
                errors["timeout"] += 1
                s.close()
    sel.close()
    return conns, errors


def echo_all(conns, timeout):
    """Sends one line on each open connection; the number answered with the same line."""
    sel = selectors.DefaultSelector()
    for i, s in enumerate(conns):
        if s is None:
            continue
        line = b"flow %d\n" % i
        try:
            s.send(line)
        except OSError:
            continue
        sel.register(s, selectors.EVENT_READ, [line, b""])
    answered = 0
    deadline = time.monotonic() + timeout
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            want, got = key.data
            try:
                data = key.fileobj.recv(256)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            key.data[1] = got = got + data
            if not data or len(got) >= len(want):
                sel.unregister(key.fileobj)
                answered += got == want
    sel.close()
    return answered


def close_all(conns, batch):
    """Closes every connection, odd ones with RST, `batch` at a time: a reset is never sent
    again, so one lost at the tunnel device's queue leaves its flow to the idle collection."""
    for i, s in enumerate(conns):
        if s is None:
            continue
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        if i % batch == batch - 1:
            time.sleep(0.02)


def wait_sockets(pid, target, seconds):
    """Waits until the agent holds at most `target` sockets; returns what it holds."""
    end = time.monotonic() + seconds
    n = socket_fds(pid)
    while n > target and time.monotonic() < end and alive(pid):
        time.sleep(0.5)
        n = socket_fds(pid)
    return n


def kib(n):
    return f"{n:,} KiB"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server", required=True)
    p.add_argument("--port", type=int, default=7)
    p.add_argument("--agent-pid", type=int, required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--first-port", type=int, default=20000, help="first local port of the client")
    p.add_argument("--window", type=int, default=256, help="connections under way at once")
    p.add_argument("--idle", type=float, default=20, help="seconds the connections stay idle")
    p.add_argument("--close-batch", type=int, default=200, help="connections closed at once, 20 ms apart")
    p.add_argument("--settle", type=float, default=60,
                   help="seconds the agent gets to release the flows' sockets after a close")
    p.add_argument("--timeout", type=float, default=60, help="seconds for each connect and each echo round")
    a = p.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (a.count + 1024, a.count + 1024))
    pid = a.agent_pid
    local_ports = list(range(a.first_port, a.first_port + a.count))
    ok = True

    base = Sample(pid)
    t0 = time.monotonic()
    conns, errors = open_burst(a.server, a.port, local_ports, a.window, a.timeout)
    opened = sum(s is not None for s in conns)
    open_secs = time.monotonic() - t0
    time.sleep(a.idle)
    held = Sample(pid)
    answered = echo_all(conns, a.timeout)
    after_echo = Sample(pid)
    agent_up = alive(pid)

    # All at once, as a program that ends does; the second burst reuses the ports while the agent
    # may still hold the old flows (closing, or their reset lost). Ports closed with FIN sit in
    # TIME_WAIT until tcp_tw_reuse lets them go, a second later.
    close_all(conns, len(conns))
    conns = None
    time.sleep(1.5)
    closed = Sample(pid)
    conns2, errors2 = open_burst(a.server, a.port, local_ports, a.window, a.timeout)
    opened2 = sum(s is not None for s in conns2)
    answered2 = echo_all(conns2, a.timeout)
    reopened = Sample(pid)
    close_all(conns2, a.close_batch)
    conns2 = None
    # A released port keeps its placeholder for a quarantine far longer than the bench.
    quarantine = 2 * a.count
    left = wait_sockets(pid, base.sockets + quarantine + SOCKET_SLACK, a.settle)
    end = Sample(pid)
    agent_up = agent_up and alive(pid)

    n = max(opened, 1)
    rss = held.status["VmRSS"] - base.status["VmRSS"]
    anon = held.status["RssAnon"] - base.status["RssAnon"]
    held_sockets = held.sockets - base.sockets
    udp_active, udp_size = held.slabs["UDP"][0] - base.slabs["UDP"][0], held.slabs["UDP"][1]
    others = {name: held.slabs[name][1] for name in SOCKET_SLABS[1:]}
    per_socket = udp_size + sum(others.values())
    udp_mem = held.sockstat["UDP"]["mem"] - base.sockstat["UDP"]["mem"]
    slab_kib = held.slab_kib - base.slab_kib
    rcvbuf = end.udp["RcvbufErrors"] - base.udp["RcvbufErrors"]

    print(f"\nMany flows: {a.count:,} TCP connections through the agent to {a.server}:{a.port}")
    print(f"  opened              {opened:,} in {open_secs:.1f} s ({opened / open_secs:,.0f} per s)"
          + (f"; failed {dict(errors)}" if errors else ""))
    print(f"  answered            {answered:,} of {opened:,} after {a.idle:g} s idle")
    print(f"  agent heap          RssAnon +{kib(anon)} = {anon * 1024 / n:,.0f} bytes per flow"
          f" (VmRSS +{kib(rss)}; /proc/PID/status, before the burst and with all open)")
    print(f"  agent sockets       +{held_sockets:,} with all open (one placeholder per flow)")
    print(f"  kernel per flow     placeholder socket {per_socket:,} bytes of slab objects: UDP {udp_size}"
          + "".join(f" + {k} {v}" for k, v in others.items())
          + f" (UDP cache grew by {udp_active:,} objects = {udp_active * udp_size / n:,.0f} bytes per flow);"
          f" UDP buffer memory {udp_mem:+d} pages (sockstat, host-wide)")
    print(f"  kernel, host-wide   Slab +{kib(slab_kib)} = {slab_kib * 1024 / n:,.0f} bytes per connection"
          " (both TCP ends, the placeholder socket, and whatever else the host did meanwhile)")
    print(f"  RcvbufErrors        {rcvbuf} during the bench, {end.udp['RcvbufErrors']} in the namespace"
          " (/proc/net/snmp Udp, must stay 0)")
    print(f"  second burst        {opened2:,} opened from the same local ports 1.5 s after the first"
          f" closed at once (agent sockets then {closed.sockets - base.sockets:+,}), {answered2:,} answered"
          + (f"; failed {dict(errors2)}" if errors2 else ""))
    print(f"  after close         agent sockets {left - base.sockets:+d} against before the bench"
          f" (closed {a.close_batch} at a time; released ports held for their quarantine, at most {quarantine:,});"
          f" RssAnon {kib(end.status['RssAnon'] - base.status['RssAnon'])} above")
    print(f"  {TUN_DEV} drops     at its queue: opening {held.tun_drops - base.tun_drops:,},"
          f" echo {after_echo.tun_drops - held.tun_drops:,}, close at once {closed.tun_drops - after_echo.tun_drops:,},"
          f" second burst {reopened.tun_drops - closed.tun_drops:,}, its close {end.tun_drops - reopened.tun_drops:,}")
    print(f"  agent               {'running' if agent_up else 'GONE'}")

    for fault, bad in (("connections unanswered", answered < a.count or answered2 < a.count),
                       ("RcvbufErrors grew", rcvbuf != 0),
                       ("the agent died", not agent_up),
                       ("placeholder sockets left after close", left > base.sockets + quarantine + SOCKET_SLACK)):
        if bad:
            print(f"many_flows: FAULT: {fault}", file=sys.stderr)
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
