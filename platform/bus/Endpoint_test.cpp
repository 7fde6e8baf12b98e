#include "Endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Good {
  const char* url;
  const char* host;
  std::uint16_t port;
  std::string key;
};

TEST(EndpointTest, ReadsTheAddressForms) {
  const Good cases[] = {
      {"corbaloc::127.0.0.1:2810/YolBus", "127.0.0.1", 2810, "YolBus"},
      {"corbaloc:iiop:127.0.0.1:2810/YolBus", "127.0.0.1", 2810, "YolBus"},
      {"corbaloc::1.2@bus-host.example:7/Key", "bus-host.example", 7, "Key"},
      {"corbaloc::localhost/YolBus", "localhost", 2809, "YolBus"},
      {"corbaloc::[::1]:65535/YolBus", "::1", 65535, "YolBus"},
      {"corbaloc::[::1]/YolBus", "::1", 2809, "YolBus"},
      {"corbaloc::h:1/a%2Fb%00c/d", "h", 1, std::string("a/b\0c/d", 7)},
  };
  for (const Good& c : cases) {
    const auto endpoint = oxilbus::parseCorbaloc(c.url);
    ASSERT_TRUE(endpoint.has_value()) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->objectKey, c.key) << c.url;
  }
}

TEST(EndpointTest, RefusesEverythingElse) {
  const char* const cases[] = {
      "",
      "corbaloc:",
      "corbaname::127.0.0.1:2810/YolBus",
      "CORBALOC::127.0.0.1:2810/YolBus",
      "corbaloc:rir:/NameService",
      "corbaloc:ssliop:127.0.0.1:2810/YolBus",
      "corbaloc::127.0.0.1:2810",          // no key
      "corbaloc::127.0.0.1:2810/",         // empty key
      "corbaloc:::2810/YolBus",            // no host
      "corbaloc::127.0.0.1:/YolBus",       // empty port
      "corbaloc::127.0.0.1:0/YolBus",      // port 0
      "corbaloc::127.0.0.1:65536/YolBus",  // port too large
      "corbaloc::127.0.0.1:99999999/YolBus",
      "corbaloc::127.0.0.1:28x0/YolBus",
      "corbaloc::127.0.0.1:-1/YolBus",
      "corbaloc::a,:b:1/YolBus",  // several addresses
      "corbaloc::h:1,:g:2/YolBus",
      "corbaloc::ho st:1/YolBus",
      "corbaloc::h;rm -rf:1/YolBus",
      "corbaloc::2.0@h:1/YolBus",
      "corbaloc::[::1/YolBus",
      "corbaloc::[]:1/YolBus",
      "corbaloc::[::1]x/YolBus",
      "corbaloc::[::1]:/YolBus",
      "corbaloc::[fe80::1%eth0]:1/YolBus",
      "corbaloc::h:1/bad%2",
      "corbaloc::h:1/bad%zz",
      "corbaloc::h:1/with space",
      "corbaloc::h:1/\x80",
  };
  for (const char* url : cases) {
    EXPECT_FALSE(oxilbus::parseCorbaloc(url).has_value()) << url;
  }
}

}  // namespace
