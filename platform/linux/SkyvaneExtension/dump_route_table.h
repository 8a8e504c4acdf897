// The host routing table (main table, IPv4 and IPv6): the number of default routes, and a
// diagnostic dump of the table to the log.
#pragma once

namespace Netlink {
class IDumpSource;
}

// Routes whose destination is the all-zero address (any prefix length, so the tunnel's
// 0.0.0.0/1 counts); 0 when the table cannot be read.
unsigned countIpv4AndIpv6DefaultRoutes();
unsigned countIpv4AndIpv6DefaultRoutes(Netlink::IDumpSource& source);

void dump_route_table();
void dump_route_table(Netlink::IDumpSource& source);
