// The probe of the data-path check: one DNS query for a public name, sent from an ordinary UDP
// socket so that it leaves through the tunnel like any program's traffic. Fire and forget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DatapathProbe {

constexpr const char* kProbeHost = "one.one.one.one";
constexpr const char* kProbeResolver = "1.1.1.1";

// The query message: a recursive A query for host with the given id; empty when host cannot be
// encoded.
std::vector<uint8_t> buildQuery(const std::string& host, uint16_t id);
// Sends the query to resolver port 53 without waiting for an answer; false when it was not sent.
bool send(const std::string& host = kProbeHost, const std::string& resolver = kProbeResolver);

} // namespace DatapathProbe
