// The agent's control socket protocol, shared by the agent and the application: frames of a
// 32-bit big-endian length (1 to 65,536) and a UTF-8 JSON object; requests, answers and events.
#pragma once

#include <jsoncpp/json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ControlProtocol {

constexpr size_t kMaxFrame = 65536;
constexpr const char* kErrorDomain = "com.velmora.skyvane.control";

// Operations.
constexpr const char* kOpStart = "vpn.start";          // "options": {"kelvoConfig": ..., "LogLevel": ...} or none
constexpr const char* kOpStop = "vpn.stop";
constexpr const char* kOpMessage = "vpn.message";      // "data": text; answer "data": text or null
constexpr const char* kOpSleep = "vpn.sleep";
constexpr const char* kOpWake = "vpn.wake";
constexpr const char* kOpStatus = "vpn.status";        // answer "status"
constexpr const char* kOpSubscribe = "vpn.subscribe";  // answer "status"; then status events
constexpr const char* kOpRegister = "xpc.register";    // answer "value": true
constexpr const char* kOpGetListeningPort = "xpc.getListeningPort";  // answer "value": text
constexpr const char* kOpValueForKey = "xpc.valueForKey";  // "key": text; answer "value": text

// Codes of this domain. kEnding: the agent has stopped its tunnel and its process is ending; a
// start sent again once its connection has closed reaches the next agent.
enum ErrorCode : int { kBadRequest = 1, kUnknownOperation = 2, kRefused = 3, kInternal = 4, kEnding = 5 };

// The frame for one JSON object (compact text). Empty when the text would exceed kMaxFrame.
std::vector<uint8_t> encodeFrame(const Json::Value& message);
std::vector<uint8_t> encodeFrameText(const std::string& text);

// Reassembles frames from a byte stream.
class FrameReader {
public:
    enum class Result { NeedMore, Frame, BadLength };
    void append(const uint8_t* data, size_t length);
    // Takes the next complete frame's text. BadLength (length 0 or above kMaxFrame) is final:
    // the stream cannot be resynchronised and the connection must be closed.
    Result next(std::string& text);
    size_t buffered() const { return buffer_.size() - offset_; }

private:
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
    bool broken_ = false;
};

// Parses a frame's text into a JSON object; false with `error` set for anything else.
bool parseMessage(const std::string& text, Json::Value& out, std::string& error);

// A request: an object with an integer "id" (signed 64-bit) and a text "op". False with `error`
// set otherwise; id is filled when present and in range, so the answer can name it.
bool validateRequest(const Json::Value& request, int64_t& id, std::string& op, std::string& error);

Json::Value makeRequest(int64_t id, const std::string& op);
Json::Value makeAnswer(int64_t id);  // {"id":N,"ok":true}
Json::Value makeError(int64_t id, const std::string& domain, int code, const Json::Value& info = Json::Value());
Json::Value makeStatusEvent(const std::string& status);

// The socket path for a mach service name: <runtime folder>/<name>.sock.
std::string socketPathFor(const std::string& serviceName);

}  // namespace ControlProtocol
