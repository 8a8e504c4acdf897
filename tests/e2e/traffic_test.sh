#!/usr/bin/env bash
: <<'LABELS'
// labels: root slow
LABELS
# Real traffic from a program in the client namespace through the agent and the test gateway:
# HTTP downloads checked byte for byte on an encrypted port (80) and a clear port (443), DNS,
# UDP echo and ICMP echo. The gateway's log shows that each flow went through it. Then control
# peers that never read their answers: the tunnel's ping and the user's status and stop go on.
source "$(dirname "$0")/e2e_common.sh"
e2e_begin --verbose

expect_ok "HTTP download on port 80 matches byte for byte" http_download_matches 80
expect_ok "HTTP download on port 443 matches byte for byte" http_download_matches 443
expect_ok "DNS query answered" in_client python3 "$SESSION_CTL" dns www.velmora.test "$HARNESS_SERVER_ADDR"
expect_ok "UDP echo" in_client python3 "$SESSION_CTL" udp "$HARNESS_SERVER_ADDR" 7 "udp through the tunnel"
expect_ok "ICMP echo" in_client ping -c 3 -i 0.2 -W 2 "$HARNESS_SERVER_ADDR"

gw="$SESSION_DIR/gateway.log"
expect_ok "port 80 flow encrypted at the gateway" grep -q "TCP flow .* to $HARNESS_SERVER_ADDR:80 encrypted" "$gw"
expect_ok "port 443 flow in clear at the gateway" grep -q "TCP flow .* to $HARNESS_SERVER_ADDR:443 in clear" "$gw"
expect_ok "DNS flow at the gateway" grep -q "UDP flow .* to $HARNESS_SERVER_ADDR:53 " "$gw"
expect_ok "UDP echo flow at the gateway" grep -q "UDP flow .* to $HARNESS_SERVER_ADDR:7 " "$gw"
expect_ok "ICMP flow at the gateway" grep -q "ICMP flow .* to $HARNESS_SERVER_ADDR:" "$gw"
expect_ok "no digest failures in the agent" bash -c '! cat "$0"/*.log* | grep -q "Digests are not equal"' "$SESSION_AGENT_LOG_DIR"

# 16 connections each send 3,000 vpn.start and never read, while a ping runs through the tunnel;
# the user's connection (subscribed, as the application's) asks for the status, then a second
# flood comes and it stops the tunnel.
flood_leaves_the_tunnel_alone() {
    python3 - "$SESSION_SOCKET" "$HARNESS_NS_CLIENT" "$HARNESS_SERVER_ADDR" "$SESSION_CTL" <<'PY'
import json, socket, struct, subprocess, sys, threading, time
path, ns, addr, ctl = sys.argv[1:5]
sys.path.insert(0, ctl.rsplit("/", 1)[0])
from agentctl import Control

burst = b"".join(struct.pack("!I", len(b)) + b for b in
                 (json.dumps({"id": i, "op": "vpn.start"}).encode() for i in range(1, 3001)))

held = []  # open to the end: a closed requester's starts are not carried out

def flood():
    def send(s):
        try:
            s.sendall(burst)
        except OSError:
            pass
    for _ in range(16):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        held.append(s)
        threading.Thread(target=send, args=(s,), daemon=True).start()

def timed(user, op):
    began = time.monotonic()
    answer = user.request(op)
    took = time.monotonic() - began
    print("%s answered in %.3f s: %s" % (op, took, json.dumps(answer, sort_keys=True)))
    return answer.get("ok") and took < 1.0

user = Control(path, timeout=10)
user.request("vpn.subscribe")
flood()
count = 40
ping = subprocess.Popen(["ip", "netns", "exec", ns, "ping", "-n", "-c", str(count), "-i", "0.05", "-W", "2", addr],
                        stdout=subprocess.PIPE, text=True)
time.sleep(0.5)
ok = timed(user, "vpn.status")
out = ping.communicate()[0]
rtts = sorted(float(l.split("time=")[1].split()[0]) for l in out.splitlines() if "time=" in l)
rtts += [float("inf")] * (count - len(rtts))  # a lost echo counts as endless
p95 = rtts[int(0.95 * count) - 1]
print("ping p95 %.1f ms (%d of %d answered)" % (p95, count - rtts.count(float("inf")), count))
ok = p95 < 100 and ok
flood()
ok = timed(user, "vpn.stop") and ok
sys.exit(0 if ok else 1)
PY
}
what="a flood of peers that do not read: ping p95 under 100 ms, status and stop within 1 s"
if flood_leaves_the_tunnel_alone; then echo "ok: $what"; else e2e_fail "$what"; fi

session_stop_agent
expect_ok "vpn.stop leaves no agent routes" bash -c '[ -z "$(ip -n "$0" route show proto "$E2E_ROUTE_PROTO")" ]' "$HARNESS_NS_CLIENT"
