// labels: asan
// URL parsing and rebuilding.
#include "utils/url.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// One expected parse: the numeric scheme, each URL part, and the text that
// getFullyQualified(false) rebuilds.
struct ParseCase {
    std::string text;
    int32_t scheme;
    std::string user, password, host;
    uint16_t port;
    std::string path, query;
    std::string rebuilt;  // getFullyQualified(false)
};

}  // namespace

// These cases show scheme numbers 1 to 4 for http, https, amqp and amqps, and default ports 80,
// 443 and 5672 when none is given. The query keeps its leading '?' and any later '?'. The rebuilt
// URL writes the port unless it is 0.
TEST(UrlTest, ParsesAndRebuilds) {
    const std::vector<ParseCase> cases = {
        {"http://h/a?b=1", 1, "", "", "h", 80, "/a", "?b=1", "http://h:80/a?b=1"},
        {"amqps://u:p@broker:5700/vh", 4, "u", "p", "broker", 5700, "/vh", "", "amqps://u:p@broker:5700/vh"},
        {"https://example.org", 2, "", "", "example.org", 443, "", "", "https://example.org:443"},
        {"amqp://guest@mq/", 3, "guest", "", "mq", 5672, "/", "", "amqp://guest@mq:5672/"},
        {"http://:pw@h", 1, "", "pw", "h", 80, "", "", "http://:pw@h:80"},
        // No "/": the "?" stays in the host.
        {"http://h?x=1", 1, "", "", "h?x=1", 80, "", "", "http://h?x=1:80"},
        // The "@" is searched over the whole rest, path included.
        {"http://h/p@q", 1, "h/p", "", "q", 80, "", "", "http://h/p@q:80"},
        {"http://:8080/", 1, "", "", "", 8080, "/", "", "http://:8080/"},
        // Low 16 bits of the port.
        {"http://h:70000/x", 1, "", "", "h", 4464, "/x", "", "http://h:4464/x"},
        {"http://h:0/x", 1, "", "", "h", 0, "/x", "", "http://h/x"},
        {"https://h/a/b?c=1?d=2", 2, "", "", "h", 443, "/a/b", "?c=1?d=2", "https://h:443/a/b?c=1?d=2"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The constructor parses at once and throws on bad input, as the later tests show.
        Url u(c.text);
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.password, c.password);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.query, c.query);
        EXPECT_EQ(u.getFullyQualified(false), c.rebuilt);
    }
}

TEST(UrlTest, NoUserInfoLeavesUserAndPasswordOut) {
    Url u("amqps://u:p@broker:5700/vh");
    // Both calls drop the user and password together with the '@'.
    EXPECT_EQ(u.getFullyQualifiedWithNoUserInfo(), "amqps://broker:5700/vh");
    EXPECT_EQ(u.getFullyQualified(true), "amqps://broker:5700/vh");
}

// Scheme matching is case-sensitive. The thrown message quotes the scheme text, while the logged
// line does not, and format characters pass through as plain text. Each refusal logs exactly one
// line under Url.
TEST(UrlTest, RefusesBadInput) {
    auto capture = LogCapture::install(LL_TRACE);
    capture->clear();
    struct BadCase {
        std::string text;
        bool unknownScheme;
        std::string message;
        std::string logged;
    };
    const std::vector<BadCase> cases = {
        {"example.org/path", false, "No protocol specified.", "URLParse: No protocol specified."},
        {"", false, "No protocol specified.", "URLParse: No protocol specified."},
        {"HTTP://h/", true, "Unsupported scheme \"HTTP\".", "URLParse: Unsupported scheme."},
        {"ftp://h/", true, "Unsupported scheme \"ftp\".", "URLParse: Unsupported scheme."},
        {"://h/", true, "Unsupported scheme \"\".", "URLParse: Unsupported scheme."},
        {"%s%n://h/", true, "Unsupported scheme \"%s%n\".", "URLParse: Unsupported scheme."},
        {"http:///x", false, "No host specified.", "URLParse: No host specified."},
        {"http://", false, "No host specified.", "URLParse: No host specified."},
        {"http://u:p@/x", false, "No host specified.", "URLParse: No host specified."},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        capture->clear();
        try {
            Url u(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Url::UnknownScheme& e) {
            EXPECT_TRUE(c.unknownScheme);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const Url::InvalidUrl& e) {
            EXPECT_FALSE(c.unknownScheme);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(capture->texts("Url"), std::vector<std::string>{c.logged});
    }
}

TEST(UrlTest, PortThatIsNotANumberThrowsFromTheConversion) {
    // The port text goes through a conversion whose exceptions reach the caller unchanged:
    // invalid_argument for non-digits or an empty port, out_of_range for a value too large.
    EXPECT_THROW(Url("http://[::1]:8080/"), std::invalid_argument);  // host "[" then ":1]:8080"
    EXPECT_THROW(Url("http://h:/x"), std::invalid_argument);
    EXPECT_THROW(Url("http://h:99999999999999/x"), std::out_of_range);
}

TEST(UrlTest, RebuildingWithoutAKnownSchemeThrows) {
    // A default Url has scheme and port 0, and rebuilding it throws UnknownScheme; a scheme
    // outside the known values throws a Url::Exception.
    Url empty;
    EXPECT_EQ(empty.scheme, 0);
    EXPECT_EQ(empty.port, 0);
    try {
        empty.getFullyQualified(false);
        FAIL() << "expected UnknownScheme";
    } catch (const Url::UnknownScheme& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown scheme");
    }
    Url odd("http://h/");
    odd.scheme = 9;
    EXPECT_THROW(odd.getFullyQualifiedWithNoUserInfo(), Url::Exception);
}
