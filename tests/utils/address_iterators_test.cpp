// labels: asan
#include "utils/address_iterators.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Tests the wrappers over getaddrinfo and getifaddrs as ranges usable in a range-for.
// IteratorAddrinfo resolves in its constructor and yields each addrinfo of the result; a failed
// lookup throws std::runtime_error naming the node and the resolver's status text, and the list is
// freed even when the loop body throws. IteratorIfaddrs yields interface entries, and its iterator
// passes over entries whose ifa_addr is null. Its iterator can be built straight from a node
// pointer, so a hand-linked ifaddrs chain tests the skipping without the host's interfaces.
TEST(IteratorAddrinfo, WalksTheResultList) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  IteratorAddrinfo list("127.0.0.1", "80", &hints);
  int count = 0;
  for (const addrinfo& ai : list) {
    ASSERT_EQ(AF_INET, ai.ai_family);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sin->sin_addr.s_addr);
    EXPECT_EQ(htons(80), sin->sin_port);
    ++count;
  }
  EXPECT_EQ(1, count);

  // Null service and null hints are both accepted; only a non-empty result is required for the
  // IPv6 loopback.
  IteratorAddrinfo noHints("::1", nullptr, nullptr);
  EXPECT_TRUE(noHints.begin() != noHints.end());
}

TEST(IteratorAddrinfo, FailureNamesTheNodeAndTheResolverText) {
  // A label over 63 characters is refused by the resolver without a query.
  const std::string node = std::string(64, 'x') + ".test";
  try {
    IteratorAddrinfo list(node.c_str(), nullptr, nullptr);
    FAIL() << "resolved " << node;
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // The message must start with this prefix at position 0, and some status text must follow it.
    const std::string head = "getaddrinfo failed for node " + node + ", status = ";
    ASSERT_EQ(0u, text.find(head)) << text;
    EXPECT_FALSE(text.substr(head.size()).empty());
  }
}

TEST(IteratorAddrinfo, ListIsReleasedWhenTheWalkThrows) {
  // Under the address sanitizer a leaked list fails the run.
  EXPECT_THROW(
      {
        IteratorAddrinfo list("127.0.0.1", nullptr, nullptr);
        for (const addrinfo& ai : list) {
          (void)ai;
          // Leaving the loop by an exception unwinds through the list's destructor, which must
          // release the resolver result.
          throw std::logic_error("stop");
        }
      },
      std::logic_error);
}

TEST(IteratorIfaddrs, ListsTheLoopbackAddress) {
  IteratorIfaddrs list;
  bool loopback = false;
  for (const ifaddrs& entry : list) {
    ASSERT_NE(nullptr, entry.ifa_addr);
    if (entry.ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
      loopback = true;
  }
  EXPECT_TRUE(loopback);
}

TEST(IteratorIfaddrs, SkipsEntriesWithoutAnAddress) {
  sockaddr_in a{}, b{};
  a.sin_family = b.sin_family = AF_INET;
  ifaddrs e3{}, e2{}, e1{}, e0{};
  char n0[] = "none0", n1[] = "a", n2[] = "none2", n3[] = "b";
  // The chain is e0, e1, e2, e3 in order; e0 and e2 have a null ifa_addr, so a walk from e0 must
  // yield only e1 ("a") and e3 ("b").
  e0 = {&e1, n0, 0, nullptr, nullptr, {nullptr}, nullptr};
  e1 = {&e2, n1, 0, reinterpret_cast<sockaddr*>(&a), nullptr, {nullptr}, nullptr};
  e2 = {&e3, n2, 0, nullptr, nullptr, {nullptr}, nullptr};
  e3 = {nullptr, n3, 0, reinterpret_cast<sockaddr*>(&b), nullptr, {nullptr}, nullptr};
  std::vector<std::string> names;
  // nullptr stands for the end of the chain, so a default end iterator is never needed.
  for (IteratorIfaddrs::iterator it(&e0), end(nullptr); it != end; ++it)
    names.push_back((*it).ifa_name);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);

  // An empty list, or one without any address, is walked zero times.
  EXPECT_FALSE(IteratorIfaddrs::iterator(nullptr) != IteratorIfaddrs::iterator(nullptr));
  // Cutting the chain after e2 leaves one entry with no address; skipping it reaches nullptr, so
  // the iterator already equals end.
  e2.ifa_next = nullptr;
  EXPECT_FALSE(IteratorIfaddrs::iterator(&e2) != IteratorIfaddrs::iterator(nullptr));
}

} // namespace
