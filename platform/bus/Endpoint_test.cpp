/*
 * Runs the endpoint parser over two tables, one of URLs it must read and one of URLs it must
 * refuse. Accepted URLs are compared by their full address list and key, refused ones by a
 * fragment of the reason. Each refusal must also show the expected form and hold no control
 * octets, whatever its cause. A new syntax rule is covered by adding a row to the table it belongs
 * to.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/BusEndpoint.h"

namespace {

using oxilbus::BusAddress;

// What one accepted URL must give. `key` is a std::string because a key can hold a NUL octet,
// which a C string would end at.
struct Good {
  const char* url;
  std::vector<BusAddress> addresses;
  std::string key;
};

// Flattens a list to one line, so that a mismatch prints both lists readably and one comparison
// covers hosts, ports, order and count. {"::1", 2809} gives "[::1]:2809 "; the brackets are put
// around names as well.
std::string describe(const std::vector<BusAddress>& addresses) {
  std::string out;
  for (const BusAddress& a : addresses) out += "[" + a.host + "]:" + std::to_string(a.port) + " ";
  return out;
}

TEST(EndpointTest, ReadsTheAddressForms) {
  // Rows without a port expect 2809. The key a%2Fb%00c/d decodes to seven octets, and the explicit
  // length 7 carries the expected value past its NUL; without it the string would stop after
  // "a/b".
  const Good cases[] = {
      {"corbaloc::127.0.0.1:2810/YolBus", {{"127.0.0.1", 2810}}, "YolBus"},
      {"corbaloc:iiop:127.0.0.1:2810/YolBus", {{"127.0.0.1", 2810}}, "YolBus"},
      {"corbaloc::1.2@bus-host.example:7/Key", {{"bus-host.example", 7}}, "Key"},
      {"corbaloc:iiop:1.0@h/Key", {{"h", 2809}}, "Key"},
      {"corbaloc::localhost/YolBus", {{"localhost", 2809}}, "YolBus"},
      {"corbaloc::[::1]:65535/YolBus", {{"::1", 65535}}, "YolBus"},
      {"corbaloc::[::1]/YolBus", {{"::1", 2809}}, "YolBus"},
      {"corbaloc::h:1/a%2Fb%00c/d", {{"h", 1}}, std::string("a/b\0c/d", 7)},
      // Lists: every address keeps its place, its own prefix and its port.
      {"corbaloc::h1:2809,:h2:2810/YolBus", {{"h1", 2809}, {"h2", 2810}}, "YolBus"},
      {"corbaloc::a,:b:1/YolBus", {{"a", 2809}, {"b", 1}}, "YolBus"},
      {"corbaloc:iiop:1.2@a:5,:[::1]:6,iiop:c/K", {{"a", 5}, {"::1", 6}, {"c", 2809}}, "K"},
      {"corbaloc::h:1,:h:1/YolBus", {{"h", 1}, {"h", 1}}, "YolBus"},
  };
  for (const Good& c : cases) {
    std::string reason;
    const auto endpoint = oxilbus::parseBusEndpoint(c.url, &reason);
    // ASSERT, not EXPECT: the lines below dereference the endpoint, which must not happen when it
    // is empty.
    ASSERT_TRUE(endpoint.has_value()) << c.url << ": " << reason;
    EXPECT_EQ(describe(endpoint->addresses), describe(c.addresses)) << c.url;
    EXPECT_EQ(endpoint->objectKey, c.key) << c.url;
  }
}

// A refused URL and a fragment of its reason. A fragment keeps the rows independent of the rest of
// the wording, yet shows that the right check refused the URL.
struct Bad {
  const char* url;
  const char* reasonPart;  // what the reason must name
};

TEST(EndpointTest, RefusesEverythingElseAndSaysWhy) {
  // Several rows pin the order of the checks: "corbaloc:" alone lacks a key before its address
  // list counts as empty, and a bare ::1 has no host before its colons are counted. Rows with two
  // addresses check that the number in the reason is that of the bad one.
  const Bad cases[] = {
      {"", "is empty"},
      {"corbaloc:", "has no \"/KEY\""},
      {"corbaname::127.0.0.1:2810/YolBus", "does not start with \"corbaloc:\""},
      {"CORBALOC::127.0.0.1:2810/YolBus", "does not start with \"corbaloc:\""},
      {"127.0.0.1:38123", "does not start with \"corbaloc:\""},
      {"garbage", "does not start with \"corbaloc:\""},
      {"corbaloc:rir:/NameService", "address 1 \"rir:\""},
      {"corbaloc:ssliop:127.0.0.1:2810/YolBus", "does not start with ':' or \"iiop:\""},
      {"corbaloc::127.0.0.1:2810", "has no \"/KEY\""},
      {"corbaloc::127.0.0.1:2810/", "object key after '/' is empty"},
      {"corbaloc:::2810/YolBus", "has no host"},
      // A bare IPv6 address: the reason shows the bracket form.
      {"corbaloc:::1/YolBus", "has no host (an IPv6 address goes in brackets: [::1]:2809)"},
      {"corbaloc::::1:2809/YolBus", "has no host (an IPv6 address goes in brackets"},
      {"corbaloc::fe80::1:2809/YolBus",
       "has \"fe80::1:2809\", a bare IPv6 address or a stray ':' (an IPv6 address goes in "
       "brackets"},
      {"corbaloc::h:1:2/YolBus", "a bare IPv6 address or a stray ':'"},
      {"corbaloc::127.0.0.1:/YolBus", "has port \"\""},
      {"corbaloc::127.0.0.1:0/YolBus", "has port \"0\""},
      {"corbaloc::127.0.0.1:65536/YolBus", "has port \"65536\""},
      {"corbaloc::127.0.0.1:99999999/YolBus", "has port"},
      {"corbaloc::127.0.0.1:28x0/YolBus", "has port \"28x0\""},
      {"corbaloc::127.0.0.1:-1/YolBus", "has port \"-1\""},
      {"corbaloc::h:1,g:2/YolBus", "address 2 \"g:2\""},  // each address needs its prefix
      {"corbaloc::h:1,/YolBus", "address 2 \"\" of the bus endpoint is empty"},
      {"corbaloc:,:h:1/YolBus", "address 1 \"\" of the bus endpoint is empty"},
      {"corbaloc::h:1,rir:/YolBus", "address 2 \"rir:\""},
      {"corbaloc::h:1,:g:x/YolBus", "address 2 \":g:x\" of the bus endpoint has port \"x\""},
      {"corbaloc::ho st:1/YolBus", "has a bad host \"ho st\""},
      {"corbaloc::h;rm -rf:1/YolBus", "has a bad host"},
      {"corbaloc::2.0@h:1/YolBus", "GIOP version \"2.0\""},
      {"corbaloc::[::1/YolBus", "without its ']'"},
      {"corbaloc::[]:1/YolBus", "empty IPv6 address"},
      {"corbaloc::[::1]x/YolBus", "\"x\" after its IPv6 address"},
      {"corbaloc::[::1]:/YolBus", "has port \"\""},
      {"corbaloc::[fe80::1%eth0]:1/YolBus", "bad IPv6 address"},
      {"corbaloc::h:1/bad%2", "'%' not followed by two hex digits"},
      {"corbaloc::h:1/bad%zz", "'%' not followed by two hex digits"},
      {"corbaloc::h:1/with space", "blank, control or 8-bit octet"},
      {"corbaloc::h:1/\x80", "blank, control or 8-bit octet"},
      {"corbaloc::h\x1b]0;x\x07:1/K", "\\x1b"},  // reasons carry no raw control octets
  };
  for (const Bad& c : cases) {
    // Fresh for each row, so a reason left from the row before cannot satisfy the checks.
    std::string reason;
    EXPECT_FALSE(oxilbus::parseBusEndpoint(c.url, &reason).has_value()) << c.url;
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.url << ": " << reason;
    // The form is added in one place for all refusals, so each row can ask for it.
    EXPECT_NE(reason.find(std::string("expected ") + oxilbus::kBusEndpointForm), std::string::npos)
        << c.url << ": " << reason;
    // The URL itself is quoted in many reasons, so this holds only while the quoting escapes what
    // the row put in, such as the ESC and BEL in the last one.
    for (char ch : reason) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.url << ": " << reason;
    }
  }
  // Leaves out the second argument: a refusal must work with nowhere to write its reason.
  EXPECT_FALSE(oxilbus::parseBusEndpoint("garbage").has_value()) << "the reason is optional";
}

}  // namespace
