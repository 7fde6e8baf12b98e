// Endpoints with several addresses, host names with several addresses, the
// bound on kept connections, and fork: YolCdr::invoke as the bus objects
// build it, so that a test can stand in for the resolver.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Address.h"
#include "ListenerProcess.h"
#include "OpenDescriptors.h"
#include "PlainLine.h"
#include "Registry.h"
#include "TestArguments.h"
#include "TestPeers.h"
#include "bus/YolCdr.h"

namespace {

using bustest::Answer;
using bustest::SeenRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class FailoverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("YOL_BUS_ENDPOINT");
    oxilbus::setResolverForTests(nullptr);
  }
  static void useEndpoint(const std::string& url) { ::setenv("YOL_BUS_ENDPOINT", url.c_str(), 1); }

  static long send(int code, const std::string& text, int seconds = 2) {
    return bustest::invokeMessage(code, text, seconds);
  }
};

// The count is read while the CallScope is alive, as the registry is reached through it.
std::size_t idleConnections() {
  const oxilbus::CallScope scope;
  return scope.registry()->idleOpenConnections();
}

// Repeats the request's id and byte order with reply status 0. The id has to match: invoke takes a
// reply to another request as malformed.
Answer ok(const SeenRequest& r) { return Answer{bustest::giopReply(r.id, 0, r.littleEndian)}; }

// The texts a listener printed, until none comes for a moment.
std::vector<std::string> textsOf(bustest::ListenerProcess& listener) {
  std::vector<std::string> texts;
  // The 300 ms start anew for each line, and a line that is no plain message is skipped without
  // ending the loop.
  while (const std::optional<std::string> line = listener.nextLine(milliseconds(300))) {
    if (const auto message = bustest::parsePlainMessage(*line)) texts.push_back(message->text);
  }
  return texts;
}

// The leading ':' is corbaloc's short form of "iiop:", so the result can follow a comma in an
// address list.
std::string addressOf(const bustest::ListenerProcess& listener) {
  return ":127.0.0.1:" + std::to_string(listener.port());
}

// Every message arrives exactly once, at a live listener: the first address
// while it answers, the second once it is gone, the first again once the
// second's connection breaks.
TEST_F(FailoverTest, TwoListenersWithTheFirstStoppedBeforeAndBetweenSends) {
  // Only the number is picked here. Nothing listens on the port until `first` is started, so the
  // first send finds it refusing and goes on to the second address.
  const std::uint16_t firstPort = bustest::freeLoopbackPort();
  auto second = std::make_unique<bustest::ListenerProcess>(bustest::freeLoopbackPort(), false);
  ASSERT_TRUE(second->ready());
  const std::string list =
      "corbaloc::127.0.0.1:" + std::to_string(firstPort) + "," + addressOf(*second) + "/YolBus";
  useEndpoint(list);
  EXPECT_EQ(send(1, "first down before any send"), oxilbus::invokeresult::kOk);

  auto first = std::make_unique<bustest::ListenerProcess>(firstPort, false);
  ASSERT_TRUE(first->ready());
  // The first listener is up by now, but the connection to the second is still open and is used
  // before the list is gone through again.
  EXPECT_EQ(send(2, "kept on the second"), oxilbus::invokeresult::kOk);
  EXPECT_EQ(textsOf(*second),
            (std::vector<std::string>{"first down before any send", "kept on the second"}));

  // A fresh spelling of the list starts at its first address.
  useEndpoint("corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(firstPort) + "," +
              addressOf(*second) + "/YolBus");
  EXPECT_EQ(send(3, "to the first"), oxilbus::invokeresult::kOk);
  first.reset();  // stopped between sends
  // The connection to the first broke when its process ended, so this message has to move on to
  // the second address.
  EXPECT_EQ(send(4, "first stopped"), oxilbus::invokeresult::kOk);
  EXPECT_EQ(send(5, "still the second"), oxilbus::invokeresult::kOk);
  second.reset();
  first = std::make_unique<bustest::ListenerProcess>(firstPort, false);
  ASSERT_TRUE(first->ready());
  // Now the second's connection is the broken one, and the search has to come round to the first
  // address, where a new process listens on the old port.
  EXPECT_EQ(send(6, "the first again"), oxilbus::invokeresult::kOk);
  // The restarted listener is a new process with output of its own, so "to the first", sent to its
  // predecessor, is not expected here.
  EXPECT_EQ(textsOf(*first), std::vector<std::string>{"the first again"});
}

// What the first of two addresses does with the request decides whether the
// second sees it: only a request that surely did not run goes on.
TEST_F(FailoverTest, OnlyARequestThatSurelyDidNotRunGoesToTheNextAddress) {
  struct Row {
    const char* name;
    std::function<Answer(const SeenRequest&)> first;
    long result;
    int atSecond;
  };
  const Row rows[] = {
      {"answers", ok, oxilbus::invokeresult::kOk, 0},
      {"reads it and closes",
       [](const SeenRequest&) {
         return Answer{{}, true};
       },
       oxilbus::invokeresult::kConnectionLost, 0},
      // Its TCP acknowledged the request before the reset: it may have run.
      {"reads it and resets",
       [](const SeenRequest&) {
         return Answer{{}, true, true};
       },
       oxilbus::invokeresult::kConnectionLost, 0},
      {"answers with an exception without its body",
       [](const SeenRequest& r) { return Answer{bustest::giopReply(r.id, 2, r.littleEndian)}; },
       oxilbus::invokeresult::kMalformedReply, 0},
      {"never answers", [](const SeenRequest&) { return Answer{}; },
       oxilbus::invokeresult::kTimeout, 0},
      {"says it is closing",
       [](const SeenRequest&) {
         return Answer{bustest::giopBare(5), true};
       },
       oxilbus::invokeresult::kOk, 1},
      {"cannot read it", [](const SeenRequest&) { return Answer{bustest::giopBare(6)}; },
       oxilbus::invokeresult::kOk, 1},
      {"forwards it",
       [](const SeenRequest& r) { return Answer{bustest::giopReply(r.id, 3, r.littleEndian)}; },
       oxilbus::invokeresult::kOk, 1},
  };
  for (const Row& row : rows) {
    bustest::ScriptedPeer first(row.first);
    bustest::ScriptedPeer second(ok);
    useEndpoint("corbaloc:" + first.address() + "," + second.address() + "/YolBus");
    EXPECT_EQ(send(1, row.name, 1), row.result) << row.name;
    EXPECT_EQ(first.requests(), 1) << row.name;
    EXPECT_EQ(second.requests(), row.atSecond) << row.name;
  }
}

TEST_F(FailoverTest, ABlackHoledFirstAddressLeavesTimeForTheNext) {
  bustest::BlackHolePeer hole;
  ASSERT_NE(hole.port(), 0);
  bustest::ScriptedPeer live(ok);
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(hole.port()) + "," + live.address() +
              "/YolBus");
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(send(1, "past the hole", 2), oxilbus::invokeresult::kOk);
  const auto first = Clock::now() - start;
  // Half of the 2 s for the hole, the rest for the live address.
  EXPECT_GE(first, milliseconds(900));
  // The upper bound is far above the 2 s allowed, so that a slow machine does not fail the test.
  EXPECT_LT(first, milliseconds(6000));
  // The live address's connection is kept: no more waiting at the hole.
  const Clock::time_point again = Clock::now();
  EXPECT_EQ(send(2, "straight there", 2), oxilbus::invokeresult::kOk);
  // Another try at the hole would cost about a second, as the first send showed, so 500 ms tells
  // the two cases apart.
  EXPECT_LT(Clock::now() - again, milliseconds(500));
  EXPECT_EQ(live.requests(), 2);
}

// A host name's addresses, as the resolver gives them.
std::vector<oxilbus::Address> g_resolved;
// The port is ignored because the addresses in g_resolved already carry theirs. Any host but
// "bus.test" gets an empty list, which stands for a name that cannot be resolved.
std::vector<oxilbus::Address> testResolver(const std::string& host, std::uint16_t) {
  return host == "bus.test" ? g_resolved : std::vector<oxilbus::Address>{};
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. A failed lookup is recorded and a default address handed back.
oxilbus::Address numeric(const std::string& host, std::uint16_t port) {
  const std::vector<oxilbus::Address> found = oxilbus::resolve(host, port);
  EXPECT_EQ(found.size(), 1u) << host;
  return found.empty() ? oxilbus::Address() : found[0];
}

TEST_F(FailoverTest, EveryAddressOfAHostNameIsTriedWithinTheDeadline) {
  bustest::ScriptedPeer live(ok);
  // The URL gives one port for all of the host's addresses, so the hole below must take the live
  // peer's port, and that has to be known first.
  ASSERT_NE(live.port(), 0);
  // The same port on another loopback address, black-holed.
  bustest::BlackHolePeer hole("127.0.0.2", live.port());
  ASSERT_NE(hole.port(), 0);
  // The hole comes first, so the live peer is reached only if the time spent on the hole leaves
  // some of the deadline over.
  g_resolved = {numeric("127.0.0.2", live.port()), numeric("127.0.0.1", live.port())};
  oxilbus::setResolverForTests(&testResolver);
  useEndpoint("corbaloc::bus.test:" + std::to_string(live.port()) + "/YolBus");
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(send(1, "past the hole", 2), oxilbus::invokeresult::kOk);
  EXPECT_LT(Clock::now() - start, milliseconds(6000));
  EXPECT_EQ(live.requests(), 1);

  useEndpoint("corbaloc::no.such.test:" + std::to_string(live.port()) + "/YolBus");
  // With no address to try, the result is the same as for a peer that cannot be reached.
  EXPECT_EQ(send(2, "nowhere"), oxilbus::invokeresult::kConnectFailed);
}

TEST_F(FailoverTest, SpellingsOfOneAddressShareOneConnection) {
  bustest::ScriptedPeer peer(ok);
  const std::string port = std::to_string(peer.port());
  // All of these are 127.0.0.1. With fewer than four parts the last one fills the remaining bytes,
  // as in "127.1"; 0x marks hexadecimal and a leading 0 octal, so 0177 is 127; 2130706433 is 127 *
  // 2^24 + 1. The bracketed ones are IPv6 forms with the IPv4 address mapped into them.
  const std::vector<std::string> hosts = {"127.0.0.1",
                                          "127.1",
                                          "127.0.1",
                                          "2130706433",
                                          "0x7f000001",
                                          "0x7f.1",
                                          "0177.1",
                                          "127.00.0.1",
                                          "127.0.00.1",
                                          "127.0.0.01",
                                          "127.000.0.1",
                                          "127.0.000.1",
                                          "127.0.0.001",
                                          "0x7f.0.0.1",
                                          "0x7F.0.0.1",
                                          "0177.0.0.1",
                                          "127.0x0.0.1",
                                          "127.0.0x0.1",
                                          "127.0.0.0x1",
                                          "127.00.00.01",
                                          "[::ffff:127.0.0.1]",
                                          "[::FFFF:127.0.0.1]",
                                          "[0::ffff:127.0.0.1]",
                                          "[0:0:0:0:0:ffff:7f00:1]",
                                          "0x0007f.1"};
  const std::vector<std::string> prefixes = {":", "iiop:", ":1.0@", ":1.1@", ":1.2@", "iiop:1.2@"};
  // Taken once the peer is set up, so that what it opened to listen is not counted as growth.
  const int before = testsupport::openDescriptors();
  int sent = 0;
  for (const std::string& prefix : prefixes) {
    for (const std::string& host : hosts) {
      // The object key belongs to the request, not to the connection, so a different key must not
      // open another one.
      for (const char* key : {"YolBus", "Other"}) {
        const std::string url = "corbaloc:" + prefix + host + ":" + port + "/" + key;
        useEndpoint(url);
        ASSERT_EQ(send(sent, "spelling"), oxilbus::invokeresult::kOk) << url;
        ++sent;
      }
    }
  }
  // 6 prefixes, 25 hosts and 2 keys make 300 calls; the check keeps the lists from shrinking
  // unnoticed.
  ASSERT_GE(sent, 300);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_LE(testsupport::openDescriptors(),
            before + static_cast<int>(oxilbus::kMaxIdleConnections));
}

TEST_F(FailoverTest, AtMostAFewIdleConnectionsStayOpenTheLeastRecentlyUsedGoFirst) {
  std::vector<std::unique_ptr<bustest::ScriptedPeer>> peers;
  for (int i = 1; i <= 6; ++i) {
    peers.push_back(std::make_unique<bustest::ScriptedPeer>(ok, "127.0.0." + std::to_string(i)));
    ASSERT_NE(peers.back()->port(), 0);
  }
  for (const auto& peer : peers) {
    useEndpoint(peer->endpoint());
    ASSERT_EQ(send(1, "one each"), oxilbus::invokeresult::kOk) << peer->endpoint();
  }
  // Each of the six calls has finished, so its connection is idle; those above the limit must
  // already be closed.
  EXPECT_EQ(idleConnections(), oxilbus::kMaxIdleConnections);
  useEndpoint(peers[5]->endpoint());
  EXPECT_EQ(send(2, "recent"), oxilbus::invokeresult::kOk);
  // connections() counts what the peer has accepted so far, not what is open now: 1 after two
  // calls means the connection was reused.
  EXPECT_EQ(peers[5]->connections(), 1) << "the most recent connection was kept";
  useEndpoint(peers[0]->endpoint());
  EXPECT_EQ(send(3, "oldest"), oxilbus::invokeresult::kOk);
  // Peer 0 was used first and not since, so its connection was the first to go and this call had
  // to open a second.
  EXPECT_EQ(peers[0]->connections(), 2) << "the oldest connection was closed";
}

// A fork while another thread waits inside a call: the child's own calls go
// out at once on connections of its own, and the parent's connection goes
// on as if nothing happened.
TEST_F(FailoverTest, ForkDuringACallGivesTheChildFreshConnections) {
  bustest::ScriptedPeer peer([](const SeenRequest& r) {
    // Only the first request on the first connection is held back; the child's calls and the
    // parent's later one are answered at once.
    if (r.connection == 0 && r.index == 0) std::this_thread::sleep_for(milliseconds(800));
    return ok(r);
  });
  useEndpoint(peer.endpoint());
  long inFlight = -100;
  std::thread caller([&inFlight] { inFlight = send(1, "slow reply", 5); });
  // Waits up to about a second for the request to reach the peer, so that the fork surely falls
  // inside the call.
  for (int i = 0; i < 500 && peer.requests() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(peer.requests(), 1);

  // The child gets a copy of the memory but only the forking thread. The thread that is waiting
  // for the reply does not exist there, so the child must not wait for it to give up the
  // connection.
  const pid_t child = ::fork();
  if (child == 0) {
    const Clock::time_point start = Clock::now();
    const bool sent = send(10, "from the child", 5) == oxilbus::invokeresult::kOk &&
                      send(11, "again from the child", 5) == oxilbus::invokeresult::kOk;
    // Well below the 5 s timeout of each call, so a child that waited for the parent's turn is
    // told apart from one that went straight out.
    const bool quick = Clock::now() - start < milliseconds(2500);
    // _Exit skips exit handlers and static destructors, which belong to the parent's test run. The
    // status carries the outcome, as a gtest failure recorded in the child would not reach the
    // parent.
    std::_Exit(!sent ? 1 : !quick ? 2 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a call failed, 2: a call waited for the parent's turn";
  // The thread writes inFlight, so it is read only after the join.
  caller.join();
  EXPECT_EQ(inFlight, oxilbus::invokeresult::kOk);
  EXPECT_EQ(send(2, "parent again"), oxilbus::invokeresult::kOk);
  EXPECT_EQ(peer.connections(), 2) << "the child's one, and the parent's still in use";
  // The slow call, the child's two and the parent's last one: none was lost or sent twice.
  EXPECT_EQ(peer.requests(), 4);
}

}  // namespace
