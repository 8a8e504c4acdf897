/*
 * Frames and parses the control socket's JSON messages, each sent as a 4-byte big-endian length
 * followed by that many bytes of compact JSON text. FrameReader collects incoming bytes and hands
 * out whole frames one at a time, and a zero or oversized length breaks it for the rest of the
 * stream. A request carries an integer id and a string op. An answer echoes the id with ok true,
 * or with ok false and an error object, and a status event carries no id.
 */
#include "platform/linux/system/control_protocol.h"

#include <memory>
#include <sstream>

#include "utils/linux/locations.h"

namespace ControlProtocol {

std::vector<uint8_t> encodeFrameText(const std::string& text) {
    std::vector<uint8_t> frame;
    // Empty text and text longer than kMaxFrame both give an empty vector, which means no frame;
    // FrameReader would refuse a length of 0 too.
    if (text.empty() || text.size() > kMaxFrame) return frame;
    uint32_t n = static_cast<uint32_t>(text.size());
    frame.reserve(4 + text.size());
    // Big-endian length: 300 bytes gives 00 00 01 2C.
    frame.push_back(static_cast<uint8_t>(n >> 24));
    frame.push_back(static_cast<uint8_t>(n >> 16));
    frame.push_back(static_cast<uint8_t>(n >> 8));
    frame.push_back(static_cast<uint8_t>(n));
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

std::vector<uint8_t> encodeFrame(const Json::Value& message) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return encodeFrameText(Json::writeString(builder, message));
}

void FrameReader::append(const uint8_t* data, size_t length) {
    // Compacts only once everything read has been consumed, so a partial frame keeps its offset;
    // otherwise the buffer keeps growing until next has consumed it all.
    if (offset_ > 0 && offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + length);
}

FrameReader::Result FrameReader::next(std::string& text) {
    // Once broken, the reader stays broken: the framing is lost and later bytes cannot be
    // resynchronised.
    if (broken_) return Result::BadLength;
    size_t available = buffer_.size() - offset_;
    if (available < 4) return Result::NeedMore;
    const uint8_t* p = buffer_.data() + offset_;
    uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    if (n == 0 || n > kMaxFrame) {
        broken_ = true;
        return Result::BadLength;
    }
    // Waits for the whole body without consuming anything, so the header is read again on the next
    // call.
    if (available - 4 < n) return Result::NeedMore;
    text.assign(reinterpret_cast<const char*>(p + 4), n);
    offset_ += 4 + n;
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
    }
    return Result::Frame;
}

bool parseMessage(const std::string& text, Json::Value& out, std::string& error) {
    Json::CharReaderBuilder builder;
    // Strict mode rejects comments, duplicate keys and trailing text, and stackLimit caps nesting
    // at 64.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            error = "not JSON: " + errors;
            return false;
        }
    } catch (const std::exception& e) {  // jsoncpp throws past its nesting limit
        error = std::string("not JSON: ") + e.what();
        return false;
    }
    if (!value.isObject()) {
        error = "not a JSON object";
        return false;
    }
    out = std::move(value);
    return true;
}

bool validateRequest(const Json::Value& request, int64_t& id, std::string& op, std::string& error) {
    id = 0;
    if (!request.isObject()) {
        error = "request is not an object";
        return false;
    }
    const Json::Value& idValue = request["id"];
    if (!idValue.isIntegral()) {
        error = "request has no integer id";
        return false;
    }
    // Only an integer the parser kept as one: numbers beyond the 64-bit ranges are read as reals,
    // and a real at -2^63 would pass isInt64.
    const bool integer = idValue.type() == Json::intValue || idValue.type() == Json::uintValue;
    // For example, 9223372036854775808 (2^63) is read as a real and refused, even though
    // isIntegral holds for it.
    if (!integer || !idValue.isInt64()) {
        error = "request id out of range";
        return false;
    }
    id = idValue.asInt64();
    const Json::Value& opValue = request["op"];
    if (!opValue.isString()) {
        error = "request has no op";
        return false;
    }
    op = opValue.asString();
    return true;
}

Json::Value makeRequest(int64_t id, const std::string& op) {
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(id);
    v["op"] = op;
    return v;
}

Json::Value makeAnswer(int64_t id) {
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(id);
    v["ok"] = true;
    return v;
}

Json::Value makeError(int64_t id, const std::string& domain, int code, const Json::Value& info) {
    Json::Value v(Json::objectValue);
    v["id"] = Json::Int64(id);
    v["ok"] = false;
    Json::Value e(Json::objectValue);
    e["domain"] = domain;
    e["code"] = code;
    // A non-object info is replaced by {}, so error.info is always an object.
    e["info"] = info.isObject() ? info : Json::Value(Json::objectValue);
    v["error"] = e;
    return v;
}

Json::Value makeStatusEvent(const std::string& status) {
    Json::Value v(Json::objectValue);
    v["event"] = "status";
    v["status"] = status;
    return v;
}

std::string socketPathFor(const std::string& serviceName) {
    // The name is joined straight onto runtimeFolder's text with no separator added.
    return Locations::runtimeFolder() + serviceName + ".sock";
}

}  // namespace ControlProtocol
