// oxilbus::locate against the omniORB reference listener and small peers of
// the test's own: each answer gives its status, and the wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ListenerProcess.h"
#include "TestPeers.h"
#include "bus/BusLocate.h"

namespace {

using bustest::Answer;
using bustest::SeenRequest;
using oxilbus::LocateStatus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A url that does not parse fails the test but still yields a default endpoint, so the caller
// never reads an empty optional.
oxilbus::BusEndpoint endpointOf(const std::string& url) {
  const auto parsed = oxilbus::parseBusEndpoint(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return parsed.value_or(oxilbus::BusEndpoint{});
}

// The key must match octet for octet: another case or one extra NUL octet (%00) already makes the
// object unknown. The address is reported even then, since the peer did answer.
TEST(LocateTest, TheListenerTellsItsObjectFromAWrongKey) {
  bustest::ListenerProcess listener(bustest::freeLoopbackPort());
  ASSERT_TRUE(listener.ready());
  const std::string at = "127.0.0.1:" + std::to_string(listener.port());
  const struct {
    std::string key;
    LocateStatus status;
  } cases[] = {
      {"YolBus", LocateStatus::kObjectHere},
      {"WrongKey", LocateStatus::kUnknownObject},
      {"yolbus", LocateStatus::kUnknownObject},
      {"YolBus%00", LocateStatus::kUnknownObject},
  };
  for (const auto& c : cases) {
    const std::string url = "corbaloc::" + at + "/" + c.key;
    const oxilbus::LocateResult result = oxilbus::locate(endpointOf(url), milliseconds(3000));
    EXPECT_EQ(result.status, c.status) << url << ": " << result.detail;
    EXPECT_EQ(result.address, at) << url;
  }
  // Asking for the object must not call it, so no message line may follow the ready line that the
  // constructor consumed.
  EXPECT_FALSE(listener.nextLine(milliseconds(200)).has_value()) << "no operation ran";
}

// Each row scripts one peer and names the status and the exact detail text that its answer must
// lead to.
TEST(LocateTest, EachKindOfPeerGivesItsStatus) {
  const struct {
    const char* name;
    std::function<Answer(const SeenRequest&)> answer;
    LocateStatus status;
    const char* detail;
  } cases[] = {
      {"here",
       [](const SeenRequest& r) {
         return Answer{bustest::giopLocateReply(r.id, 1, r.littleEndian)};
       },
       LocateStatus::kObjectHere, ""},
      {"unknown, other byte order",
       [](const SeenRequest& r) {
         // Flag and body are both in the order opposite to the request's, so locate has to decode
         // by the reply's own flag.
         return Answer{bustest::giopLocateReply(r.id, 0, !r.littleEndian)};
       },
       LocateStatus::kUnknownObject, ""},
      {"forwards",
       [](const SeenRequest& r) {
         return Answer{bustest::giopLocateReply(r.id, 3, r.littleEndian)};
       },
       LocateStatus::kForwarded, ""},
      {"answers a plain reply",
       [](const SeenRequest& r) { return Answer{bustest::giopReply(r.id, 0, r.littleEndian)}; },
       LocateStatus::kBadAnswer, "another GIOP message than a locate reply"},
      {"closes",
       [](const SeenRequest&) {
         // No octets are sent; the connection just ends after the request was read.
         return Answer{{}, true};
       },
       LocateStatus::kBadAnswer, "the connection closed"},
      {"says nothing", [](const SeenRequest&) { return Answer{}; }, LocateStatus::kNoAnswer, ""},
  };
  for (const auto& c : cases) {
    bustest::ScriptedPeer peer(c.answer);
    ASSERT_NE(peer.port(), 0);
    // The row that says nothing uses up this whole wait; the others answer at once.
    const oxilbus::LocateResult result =
        oxilbus::locate(endpointOf(peer.endpoint()), milliseconds(500));
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.detail;
    EXPECT_EQ(result.detail, c.detail) << c.name;
    // One request per peer shows that a bad answer or a silence is not tried again.
    EXPECT_EQ(peer.requests(), 1) << c.name;
  }
}

// A refusal lets the next address answer; a peer that is down is passed by;
// nothing at all is kUnreachable.
TEST(LocateTest, AddressesAreTriedInOrderUntilOneAnswers) {
  // Type 6 is GIOP's MessageError, a bare header without a body.
  bustest::ScriptedPeer refuses([](const SeenRequest&) { return Answer{bustest::giopBare(6)}; });
  bustest::ScriptedPeer here([](const SeenRequest& r) {
    return Answer{bustest::giopLocateReply(r.id, 1, r.littleEndian)};
  });
  // Nothing is expected to listen on port 1, so this address stands for a peer that is down.
  const std::string down = ":127.0.0.1:1";
  const oxilbus::LocateResult result = oxilbus::locate(
      endpointOf("corbaloc:" + down + "," + refuses.address() + "," + here.address() + "/YolBus"),
      milliseconds(2000));
  EXPECT_EQ(result.status, LocateStatus::kObjectHere) << result.detail;
  EXPECT_EQ(result.address, here.address().substr(1));
  // The count proves that the refusing peer was really asked before the next one answered.
  EXPECT_EQ(refuses.requests(), 1);

  const oxilbus::LocateResult nowhere =
      oxilbus::locate(endpointOf("corbaloc:" + down + "/YolBus"), milliseconds(2000));
  EXPECT_EQ(nowhere.status, LocateStatus::kUnreachable);
  EXPECT_EQ(nowhere.address, "");
}

TEST(LocateTest, ThePeersThatSwallowOrSitStillCannotHoldItPastItsWait) {
  bustest::BlackHolePeer hole;
  ASSERT_NE(hole.port(), 0);
  bustest::SilentPeer silent;
  // The first peer leaves the connect itself hanging, the second lets it succeed but never
  // replies, so the wait has to cover both phases.
  for (const std::uint16_t port : {hole.port(), silent.port()}) {
    const std::string url = "corbaloc::127.0.0.1:" + std::to_string(port) + "/YolBus";
    const Clock::time_point start = Clock::now();
    const oxilbus::LocateResult result = oxilbus::locate(endpointOf(url), milliseconds(300));
    // The limit leaves 600 ms above the 300 ms wait for scheduling delays.
    EXPECT_LT(Clock::now() - start, milliseconds(900)) << url;
    EXPECT_NE(result.status, LocateStatus::kObjectHere) << url;
  }
}

}  // namespace
