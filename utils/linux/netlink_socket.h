// rtnetlink sockets over libmnl: table dumps, acknowledged requests and change events.
#pragma once

#include "utils/linux/netlink.h"

#include <cstdint>
#include <vector>

struct mnl_socket;

namespace Netlink {

// Where dumps come from. The socket is the real one; tests hand recorded replies.
class IDumpSource {
public:
    virtual ~IDumpSource() = default;
    // Sends a dump request (RTM_GETROUTE, RTM_GETNEIGH, RTM_GETLINK, RTM_GETADDR) and
    // collects the reply messages. False with errno set on failure.
    virtual bool dump(uint16_t type, uint8_t family, std::vector<uint8_t>& replies) = 0;
};

// One NETLINK_ROUTE socket. Not shared between threads.
class Socket : public IDumpSource {
public:
    Socket();
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Opens and binds the socket, subscribed to the RTMGRP_* groups given. False with errno set.
    bool open(unsigned groups = 0);
    bool isOpen() const { return nl_ != nullptr; }
    int fd() const;

    bool dump(uint16_t type, uint8_t family, std::vector<uint8_t>& replies) override;

    // Sends one request message (NLM_F_ACK is added) and waits for its acknowledgement.
    // Returns 0 or the positive errno the kernel (or the socket) reported.
    int request(std::vector<uint8_t> message);

    // Reads the notifications queued now, waiting up to timeoutMs (-1: no limit) for the
    // first one. Returns the number of events added; -1 with errno set on failure.
    // A receive-buffer overrun adds one Overrun event.
    int receiveEvents(std::vector<Event>& out, int timeoutMs);

private:
    bool sendAll(const std::vector<uint8_t>& message);
    uint32_t nextSeq();

    mnl_socket* nl_ = nullptr;
    uint32_t portid_ = 0;
    uint32_t seq_ = 0;
};

// Opens a socket for one dump when none is given.
class DefaultDumpSource : public IDumpSource {
public:
    bool dump(uint16_t type, uint8_t family, std::vector<uint8_t>& replies) override;
};

// Typed dumps. False when the dump fails; records that do not parse are skipped.
bool dumpRoutes(IDumpSource& src, uint8_t family, std::vector<Route>& out);
bool dumpNeighbours(IDumpSource& src, uint8_t family, std::vector<Neighbour>& out);
bool dumpLinks(IDumpSource& src, std::vector<Link>& out);
bool dumpAddresses(IDumpSource& src, uint8_t family, std::vector<InterfaceAddress>& out);

// The main-table IPv4 default route with the lowest metric (the first such in dump order
// on a tie). False when there is none.
bool findDefaultRoute(const std::vector<Route>& routes, uint8_t family, Route& out);

// Waits for link, address and route notifications on its own socket; wait() can be ended
// from another thread with interrupt(). Used by monitors on their own threads.
// The kernel removes a downed link's IPv4 routes without a route notification: treat a
// link event (and Overrun) as a reason to dump the routes again.
class EventMonitor {
public:
    EventMonitor();
    ~EventMonitor();
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;

    // Subscribes to the given RTMGRP_* groups (link, IPv4 address and IPv4 route by default).
    bool open(unsigned groups = kDefaultGroups);
    // Blocks until events arrive, interrupt() is called or timeoutMs passes (-1: no limit).
    // Returns the number of events added, 0 on timeout or interrupt, -1 on failure.
    int wait(std::vector<Event>& out, int timeoutMs = -1);
    // Wakes a waiting wait(); the next wait() returns at once too. Safe from any thread.
    void interrupt();
    bool interrupted() const;

    static const unsigned kDefaultGroups;

private:
    Socket socket_;
    int wakeFd_ = -1;
};

}  // namespace Netlink
