// labels: asan
#include <gtest/gtest.h>

#include "platform/linux/system/control_protocol.h"

using namespace ControlProtocol;

// Encodes a request and checks the frame: a four-byte big-endian length, then JSON with no spaces
// and the keys in the order id, op.
TEST(ControlProtocol, FrameIsBigEndianLengthAndCompactJson) {
    Json::Value v = makeRequest(7, "vpn.status");
    std::vector<uint8_t> frame = encodeFrame(v);
    ASSERT_GE(frame.size(), 4u);
    // Rebuilds the length from the most significant byte down. Here the payload is 26 bytes, so
    // the header reads 00 00 00 1a.
    uint32_t n = (frame[0] << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
    EXPECT_EQ(n, frame.size() - 4);
    std::string text(frame.begin() + 4, frame.end());
    EXPECT_EQ(text, R"({"id":7,"op":"vpn.status"})");
}

// Feeding two joined frames one byte at a time checks that the reader keeps partial headers and
// payloads across appends. Each frame must come out exactly once, when its last byte arrives.
TEST(ControlProtocol, ReaderReassemblesSplitAndJoinedFrames) {
    std::vector<uint8_t> a = encodeFrameText(R"({"a":1})");
    std::vector<uint8_t> b = encodeFrameText(R"({"b":2})");
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    FrameReader reader;
    std::string text;
    std::vector<std::string> got;
    for (uint8_t byte : stream) {  // one byte at a time
        // Drains every complete frame after each append, the same loop a caller would use on real
        // reads.
        reader.append(&byte, 1);
        while (reader.next(text) == FrameReader::Result::Frame) got.push_back(text);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], R"({"a":1})");
    EXPECT_EQ(got[1], R"({"b":2})");
    // An empty buffer afterwards shows that the reader took exactly the bytes of both frames, no
    // more.
    EXPECT_EQ(reader.buffered(), 0u);
}

// Only the header is sent. Lengths from 1 to 65536 wait for their payload, while 0 and anything
// above 65536 are refused at once.
TEST(ControlProtocol, LengthLimits) {
    struct Case {
        uint32_t length;
        FrameReader::Result expected;
    } cases[] = {{0, FrameReader::Result::BadLength},
                 {1, FrameReader::Result::NeedMore},
                 {65536, FrameReader::Result::NeedMore},
                 {65537, FrameReader::Result::BadLength},
                 {0xffffffffu, FrameReader::Result::BadLength}};
    for (const Case& c : cases) {
        FrameReader reader;
        // The length is written big-endian, so 65537 becomes 00 01 00 01.
        uint8_t header[4] = {uint8_t(c.length >> 24), uint8_t(c.length >> 16), uint8_t(c.length >> 8),
                             uint8_t(c.length)};
        reader.append(header, 4);
        std::string text;
        EXPECT_EQ(reader.next(text), c.expected) << c.length;
        if (c.expected == FrameReader::Result::BadLength) {
            // Broken for good: later bytes do not resynchronise it.
            std::vector<uint8_t> good = encodeFrameText("{}");
            reader.append(good.data(), good.size());
            EXPECT_EQ(reader.next(text), FrameReader::Result::BadLength);
        }
    }
    // The encoder keeps the same bound. A 65536-byte payload gives 65540 bytes with its header,
    // and a payload that is empty or too long gives an empty vector instead of a frame.
    EXPECT_TRUE(encodeFrameText(std::string(65536, 'x')).size() == 65540u);
    EXPECT_TRUE(encodeFrameText(std::string(65537, 'x')).empty());
    EXPECT_TRUE(encodeFrameText("").empty());
}

// Each case records whether the text parses, whether it is a valid request, and the id left
// behind. Ids must be integer literals within int64, so 1.5 and 2e0 are refused. Duplicate keys,
// trailing text and top levels that are not objects fail the parse.
TEST(ControlProtocol, RequestValidation) {
    struct Case {
        const char* text;
        bool parses;
        bool valid;
        int64_t id;
    } cases[] = {
        {R"({"id":3,"op":"vpn.stop"})", true, true, 3},
        {R"({"id":3})", true, false, 3},
        {R"({"id":"3","op":"vpn.stop"})", true, false, 0},
        {R"({"id":1.5,"op":"vpn.stop"})", true, false, 0},
        {R"({"op":"vpn.stop"})", true, false, 0},
        {R"({"id":4,"op":5})", true, false, 4},
        {R"({"id":9223372036854775807,"op":"vpn.status"})", true, true, INT64_MAX},
        {R"({"id":-9223372036854775808,"op":"vpn.status"})", true, true, INT64_MIN},
        {R"({"id":9223372036854775808,"op":"vpn.status"})", true, false, 0},
        {R"({"id":18446744073709551615,"op":"vpn.status"})", true, false, 0},
        {R"({"id":-9223372036854775809,"op":"vpn.status"})", true, false, 0},
        {R"({"id":-18446744073709551617,"op":"vpn.status"})", true, false, 0},
        {R"({"id":-1e300,"op":"vpn.status"})", true, false, 0},
        {R"({"id":2e0,"op":"vpn.status"})", true, false, 0},
        {R"([1,2])", false, false, 0},
        {R"("text")", false, false, 0},
        {R"({"id":1,"op":"x"} trailing)", false, false, 0},
        {"\xff\xfe", false, false, 0},
        {R"({"id":1,"op":"a","id":2})", false, false, 0},
    };
    for (const Case& c : cases) {
        Json::Value v;
        std::string error;
        bool parsed = parseMessage(c.text, v, error);
        EXPECT_EQ(parsed, c.parses) << c.text;
        if (!parsed) {
            // A failed parse must always explain itself in error.
            EXPECT_FALSE(error.empty());
            continue;
        }
        // The id starts at -1, so the check below proves that validateRequest always writes it. It
        // writes 0 when the id is missing, not an integer or outside int64, and the value itself
        // when the id is good even if op is bad.
        int64_t id = -1;
        std::string op;
        EXPECT_EQ(validateRequest(v, id, op, error), c.valid) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
    }
}

// 100000 open brackets must be refused by the parser rather than followed to that depth.
TEST(ControlProtocol, DeeplyNestedInputIsRefused) {
    std::string deep(100000, '[');
    Json::Value v;
    std::string error;
    EXPECT_FALSE(parseMessage(deep, v, error));
}

// An answer echoes the id with ok true. An error has ok false and an error object holding domain,
// code and info.
TEST(ControlProtocol, AnswersAndEvents) {
    Json::Value ok = makeAnswer(9);
    EXPECT_EQ(ok["id"].asInt64(), 9);
    EXPECT_TRUE(ok["ok"].asBool());
    Json::Value info(Json::objectValue);
    info["Error reason"] = "No Configuration";
    Json::Value err = makeError(9, "com.velmora.skyvane.agent.extension", 1, info);
    EXPECT_FALSE(err["ok"].asBool());
    EXPECT_EQ(err["error"]["domain"].asString(), "com.velmora.skyvane.agent.extension");
    EXPECT_EQ(err["error"]["code"].asInt(), 1);
    EXPECT_EQ(err["error"]["info"]["Error reason"].asString(), "No Configuration");
    // Without an info argument, info is still an empty object, not null.
    EXPECT_TRUE(makeError(1, "d", 2)["error"]["info"].isObject());
    Json::Value ev = makeStatusEvent("connected");
    EXPECT_EQ(ev["event"].asString(), "status");
    EXPECT_EQ(ev["status"].asString(), "connected");
}
