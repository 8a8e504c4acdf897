/*
 * Builds a recursive A query for one name with the mDNS message classes and sends it once, from a
 * fresh non-blocking UDP socket, to port 53 of the resolver. buildQuery yields the encoded bytes
 * or nothing. send draws a random id, addresses the resolver, sends and closes the socket at once,
 * so no answer is ever read.
 */
#include "products/travo/datapath_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "utils/log.h"
#include "utils/mdns.h"

static LogSource logger("t_travo", nullptr);

namespace DatapathProbe {

std::vector<uint8_t> buildQuery(const std::string& host, uint16_t id) {
    if (!MdnsResourceRecord::isEncodableName(host) || host.empty())
        return {};
    MdnsMessage message;
    message.setId(id);
    // 0x0100 sets only the RD bit, asking the resolver to recurse.
    message.setFlags(0x0100);  // recursion desired
    try {
        message.attach(new MdnsResourceRecord(host, MdnsResourceRecord::RR_A, MdnsResourceRecord::RC_IN),
                       MdnsMessage::QUESTION);
    } catch (const MdnsResourceRecord::Exception&) {
        return {};
    }
    // 512 bytes is the classic DNS-over-UDP limit; encode advances offset past the bytes written,
    // and the vector is cut to that.
    std::vector<uint8_t> out(512);
    size_t offset = 0;
    if (!message.encode(reinterpret_cast<char*>(out.data()), out.size(), offset))
        return {};
    out.resize(offset);
    return out;
}

bool send(const std::string& host, const std::string& resolver) {
    std::random_device rd;
    const std::vector<uint8_t> query = buildQuery(host, static_cast<uint16_t>(rd()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    if (query.empty() || inet_pton(AF_INET, resolver.c_str(), &to.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t n = ::sendto(fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                               sizeof(to));
    // errno is read before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(query.size())) {
        TLOG(logger, LL_DEBUG, "data-path probe not sent: " << std::strerror(err));
        return false;
    }
    return true;
}

} // namespace DatapathProbe
