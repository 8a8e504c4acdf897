/*
 * Checks that the NetworkError and NetworkStatus constructors fill their fields, what clear()
 * resets and what it keeps, and how assigning an error to a status replaces only the error part.
 * In the listed cases, noError() stays true when only an HTTP code or HTTP parameter is set, and
 * turns false once the code or the net code is nonzero.
 */
#include "utils/network_status.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkError, ConstructorsSetTheirFields) {
  std::string json = "{\"e\":1}";
  // Each row pairs a constructed error with the value every getter must return. The two-int
  // overload takes an HTTP code and a parameter, the three-argument one takes a code, a net code
  // and a message, and a null message reads back as an empty string.
  struct Case {
    NetworkError e;
    int code, httpcode, netcode, httpparameter;
    std::string message, json;
    bool noError;
  } cases[] = {
      {NetworkError(), 0, 0, 0, 0, "", "", true},
      {NetworkError(404, 9), 0, 404, 0, 9, "", "", true},
      {NetworkError(5, 7, "text"), 5, 0, 7, 0, "text", "", false},
      {NetworkError(5, 7, nullptr), 5, 0, 7, 0, "", "", false},
      {NetworkError(0, 0, 404, 0), 0, 0, 404, 0, "", "", false},
      {NetworkError(0, 404, 0, 0), 0, 404, 0, 0, "", "", true},
      {NetworkError(1, 2, 3, 4, json), 1, 2, 3, 4, "", json, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.e.code());
    EXPECT_EQ(c.httpcode, c.e.httpcode());
    EXPECT_EQ(c.netcode, c.e.netcode());
    EXPECT_EQ(c.httpparameter, c.e.httpparameter());
    EXPECT_EQ(c.message, c.e.message());
    EXPECT_EQ(c.json, c.e.jsonMessage());
    EXPECT_EQ(c.noError, c.e.noError());
  }
}

TEST(NetworkError, ClearKeepsJsonMessage) {
  std::string json = "{}";
  NetworkError e(1, 2, 3, 4, json);
  // clear() zeroes the codes and restores noError(), but the JSON message survives.
  e.clear();
  EXPECT_TRUE(e.noError());
  EXPECT_EQ(0, e.httpcode());
  EXPECT_EQ(0, e.httpparameter());
  EXPECT_EQ("{}", e.jsonMessage());
}

TEST(NetworkStatus, FieldsClearAndAssignment) {
  std::vector<uint8_t> headers = {1, 2, 3};
  std::string ip = "192.0.2.1", json = "{\"x\":2}";
  NetworkStatus s(1, 200, 3, 4, 99, headers, ip, json);
  EXPECT_EQ(200, s.error().httpcode());
  EXPECT_EQ(99u, s.getElapsedTime());
  EXPECT_EQ(headers, s.getHeaders());
  EXPECT_EQ(ip, s.getRemoteIp());

  // Clearing a status resets the error and the elapsed time, but keeps the headers, the remote IP
  // and the error's JSON message.
  s.clear();
  EXPECT_TRUE(s.error().noError());
  EXPECT_EQ(0u, s.getElapsedTime());
  EXPECT_EQ(headers, s.getHeaders());
  EXPECT_EQ(ip, s.getRemoteIp());
  EXPECT_EQ(json, s.error().jsonMessage());

  s.setElapsedTime(7);
  // Assigning a bare NetworkError replaces the whole error, JSON message included, but leaves the
  // elapsed time set just before it alone.
  s = NetworkError(8, 9, "late");
  EXPECT_EQ(8, s.error().code());
  EXPECT_EQ("late", s.error().message());
  EXPECT_EQ("", s.error().jsonMessage());
  EXPECT_EQ(7u, s.getElapsedTime());
  std::string other = "198.51.100.2";
  s.setRemoteIp(other);
  EXPECT_EQ(other, s.getRemoteIp());

  // The shorter overloads take an HTTP code, a parameter and an elapsed time, or a code, a net
  // code, a message and an elapsed time.
  NetworkStatus a(404, 1, 5);
  EXPECT_EQ(404, a.error().httpcode());
  EXPECT_EQ(5u, a.getElapsedTime());
  NetworkStatus b(2, 3, "m", 6);
  EXPECT_EQ("m", b.error().message());
  EXPECT_EQ(6u, b.getElapsedTime());
  NetworkStatus d(1, 2, 3, 4, 10, headers);
  EXPECT_EQ(headers, d.getHeaders());
  EXPECT_TRUE(NetworkStatus().error().noError());
}

} // namespace
