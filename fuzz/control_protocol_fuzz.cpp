// The agent's control socket input: a byte stream from a peer, cut into frames, each parsed as a
// request and, for tunnel starts, turned into start options.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/system/control_protocol.h"
#include "platform/linux/system/control_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ControlProtocol::FrameReader reader;
    // Fed in two pieces, so reassembly across reads is exercised too.
    size_t half = size / 2;
    reader.append(data, half);
    std::string text;
    while (reader.next(text) == ControlProtocol::FrameReader::Result::Frame) {
    }
    reader.append(data + half, size - half);
    while (reader.next(text) == ControlProtocol::FrameReader::Result::Frame) {
        Json::Value request;
        std::string error;
        int64_t id = 0;
        std::string op;
        if (!ControlProtocol::parseMessage(text, request, error)) continue;
        if (!ControlProtocol::validateRequest(request, id, op, error)) continue;
        TunnelStartOptions options;
        ControlService::optionsFromRequest(request, options, error);
        ControlProtocol::encodeFrame(ControlProtocol::makeAnswer(id));
    }
    // The whole input as one frame's text.
    Json::Value value;
    std::string error;
    ControlProtocol::parseMessage(std::string(reinterpret_cast<const char*>(data), size), value, error);
    return 0;
}
