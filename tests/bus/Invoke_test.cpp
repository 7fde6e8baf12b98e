// YolCdr::invoke's documented results, against the omniORB reference
// listener and against small peers of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ListenerProcess.h"
#include "TestArguments.h"
#include "TestPeers.h"
#include "bus/LastInvoke.h"
#include "bus/YolCdr.h"

namespace {

using bustest::Answer;
using bustest::SeenRequest;

class InvokeTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("YOL_BUS_ENDPOINT"); }
  static void useEndpoint(const std::string& url) { ::setenv("YOL_BUS_ENDPOINT", url.c_str(), 1); }

  // op<operation>(code, text) with a reply timeout of `seconds`.
  static long send(int code, const std::string& text, int operation = 83031, int seconds = 1) {
    bustest::LongArgument codeArgument(code);
    bustest::StringArgument textArgument(text);
    std::list<OxilCdr::Argument*> args{&codeArgument, &textArgument};
    return sendArgs(args, operation, seconds);
  }
  static long sendArgs(std::list<OxilCdr::Argument*>& args, int operation = 83031,
                       int seconds = 1) {
    YolInvokeParam param;
    param.param6 = seconds;
    Oxilcommon::OutParamSeq out;
    int flags = 1;
    return YolCdr::invoke(param, operation, args, out, flags);
  }
};

TEST_F(InvokeTest, WithoutAnEndpointNothingIsTried) {
  ::unsetenv("YOL_BUS_ENDPOINT");
  EXPECT_EQ(send(1, "x"), oxilbus::invokeresult::kNoEndpoint);
  useEndpoint("");
  EXPECT_EQ(send(1, "x"), oxilbus::invokeresult::kNoEndpoint);
}

TEST_F(InvokeTest, AMalformedEndpointIsRefused) {
  for (const char* url : {"127.0.0.1:2809", "corbaloc::127.0.0.1:2809", "corbaloc::h:0/YolBus",
                          "corbaloc:rir:/YolBus", "corbaloc::a:1,b:2/YolBus"}) {
    useEndpoint(url);
    EXPECT_EQ(send(1, "x"), oxilbus::invokeresult::kBadEndpoint) << url;
  }
}

TEST_F(InvokeTest, NoListenerIsAConnectionFailure) {
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(bustest::freeLoopbackPort()) + "/YolBus");
  EXPECT_EQ(send(1, "x"), oxilbus::invokeresult::kConnectFailed);
}

TEST_F(InvokeTest, APeerThatNeverAnswersTimesOut) {
  bustest::SilentPeer silent;
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/YolBus");
  // 0 and below mean the shortest timeout, not none and not an endless one.
  for (int seconds : {1, 0}) {
    EXPECT_EQ(send(1, "x", 83031, seconds), oxilbus::invokeresult::kTimeout) << seconds;
  }
}

TEST_F(InvokeTest, CallersWaitingForTheirTurnAreBoundedToo) {
  bustest::SilentPeer silent;
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/YolBus");
  // Each caller holds a connection of its own until its timeout (the wait
  // for one beyond the bound is PoolTest's).
  std::vector<long> results(4, oxilbus::invokeresult::kOk);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&results, i] { results[i] = send(1, "x"); });
  }
  for (std::thread& c : callers) c.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], oxilbus::invokeresult::kTimeout) << "caller " << i;
  }
}

TEST_F(InvokeTest, AFailingArgumentSendsNothing) {
  bustest::SilentPeer silent;
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/YolBus");
  bustest::LongArgument code(1);
  bustest::FailingArgument failing;
  std::list<OxilCdr::Argument*> withFailure{&code, &failing};
  EXPECT_EQ(sendArgs(withFailure), oxilbus::invokeresult::kMarshalFailed);
  std::list<OxilCdr::Argument*> withNull{&code, nullptr};
  EXPECT_EQ(sendArgs(withNull), oxilbus::invokeresult::kMarshalFailed);
  EXPECT_FALSE(silent.connectionPending()) << "not even a connection was opened";
}

TEST_F(InvokeTest, TheOrbsExceptionsAreExceptionRepliesAndTheConnectionStaysUsable) {
  bustest::ListenerProcess listener(bustest::freeLoopbackPort());
  ASSERT_TRUE(listener.ready());
  useEndpoint(listener.endpoint());
  EXPECT_EQ(send(1, "no such operation", 83032), oxilbus::invokeresult::kExceptionReply);
  bustest::LongArgument code(1);
  std::list<OxilCdr::Argument*> tooFew{&code};
  EXPECT_EQ(sendArgs(tooFew), oxilbus::invokeresult::kExceptionReply)
      << "the ORB finds the text missing";
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(listener.port()) + "/NoSuchObject");
  EXPECT_EQ(send(1, "no such object"), oxilbus::invokeresult::kExceptionReply);

  useEndpoint(listener.endpoint());
  EXPECT_EQ(send(4, "fine"), oxilbus::invokeresult::kOk);
  const std::optional<std::string> line = listener.nextLine();
  ASSERT_TRUE(line.has_value());
  const nlohmann::json json = nlohmann::json::parse(*line);
  EXPECT_EQ(json["code"], 4);
  EXPECT_EQ(json["text"], "fine");
  EXPECT_EQ(json["record"], nlohmann::json::parse("[1,0,0,1,0,1,0]"));
}

// The last call on this thread tells a wrong object key from the peer's other
// exceptions, and another thread's calls leave it alone.
TEST_F(InvokeTest, TheLastCallOnThisThreadNamesAnObjectThatDoesNotExist) {
  bustest::ListenerProcess listener(bustest::freeLoopbackPort());
  ASSERT_TRUE(listener.ready());
  const std::string at = "corbaloc::127.0.0.1:" + std::to_string(listener.port());
  const struct {
    std::string url;
    int operation;
    long result;
    bool objectNotExist;
  } cases[] = {
      {at + "/WrongKey", 83031, oxilbus::invokeresult::kExceptionReply, true},
      {at + "/YolBus", 83032, oxilbus::invokeresult::kExceptionReply, false},
      {at + "/YolBus", 83031, oxilbus::invokeresult::kOk, false},
      {"corbaloc::127.0.0.1:1/WrongKey", 83031, oxilbus::invokeresult::kConnectFailed, false},
  };
  for (const auto& c : cases) {
    useEndpoint(c.url);
    EXPECT_EQ(send(1, "x", c.operation), c.result) << c.url << " op" << c.operation;
    const oxilbus::LastInvoke last = oxilbus::lastInvokeOnThisThread();
    EXPECT_EQ(last.result, c.result) << c.url << " op" << c.operation;
    EXPECT_EQ(last.objectNotExist, c.objectNotExist) << c.url << " op" << c.operation;
  }
  useEndpoint(at + "/WrongKey");
  EXPECT_EQ(send(1, "x"), oxilbus::invokeresult::kExceptionReply);
  std::thread other([&] {
    useEndpoint(at + "/YolBus");
    send(2, "from another thread");
    EXPECT_FALSE(oxilbus::lastInvokeOnThisThread().objectNotExist);
  });
  other.join();
  EXPECT_TRUE(oxilbus::lastInvokeOnThisThread().objectNotExist);
}

TEST_F(InvokeTest, AListenerRestartedBetweenTwoCallsIsReachedAgain) {
  const std::uint16_t port = bustest::freeLoopbackPort();
  auto first = std::make_unique<bustest::ListenerProcess>(port);
  ASSERT_TRUE(first->ready());
  useEndpoint(first->endpoint());
  EXPECT_EQ(send(1, "to the first"), oxilbus::invokeresult::kOk);
  first.reset();
  bustest::ListenerProcess second(port);
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(send(2, "to the second"), oxilbus::invokeresult::kOk);
  const std::optional<std::string> line = second.nextLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(nlohmann::json::parse(*line)["text"], "to the second");
}

// Each row: what a scripted peer answers to the first request, the result,
// and how many connections the follow-up request finds used (2 when the
// first answer made invoke drop the connection).
struct ScriptRow {
  const char* name;
  std::function<Answer(std::uint32_t id, bool little)> first;
  long result;
  int connectionsAfterFollowUp;
};

std::vector<std::uint8_t> withSizeField(std::vector<std::uint8_t> m, std::uint32_t size,
                                        bool little) {
  for (int i = 0; i < 4; ++i) {
    m[8 + i] = static_cast<std::uint8_t>(size >> (little ? 8 * i : 8 * (3 - i)));
  }
  return m;
}

TEST_F(InvokeTest, EachKindOfAnswerGivesItsResult) {
  using bustest::giopReply;
  const ScriptRow rows[] = {
      {"reply in our byte order",
       [](std::uint32_t id, bool l) { return Answer{giopReply(id, 0, l)}; },
       oxilbus::invokeresult::kOk, 1},
      {"reply in the other byte order",
       [](std::uint32_t id, bool l) { return Answer{giopReply(id, 0, !l)}; },
       oxilbus::invokeresult::kOk, 1},
      {"reply to another request",
       [](std::uint32_t id, bool l) { return Answer{giopReply(id + 1, 0, l)}; },
       oxilbus::invokeresult::kMalformedReply, 2},
      {"reply declaring 1 MiB",
       [](std::uint32_t id, bool l) {
         return Answer{withSizeField(giopReply(id, 0, l), 1u << 20, l)};
       },
       oxilbus::invokeresult::kMalformedReply, 2},
      {"not GIOP", [](std::uint32_t, bool) { return Answer{std::vector<std::uint8_t>(12, 'x')}; },
       oxilbus::invokeresult::kMalformedReply, 2},
      {"half a reply, then close",
       [](std::uint32_t id, bool l) {
         std::vector<std::uint8_t> r = giopReply(id, 0, l);
         r.resize(16);
         return Answer{r, true};
       },
       oxilbus::invokeresult::kConnectionLost, 2},
      {"close without a word",
       [](std::uint32_t, bool) {
         return Answer{{}, true};
       },
       oxilbus::invokeresult::kConnectionLost, 2},
      {"location forward", [](std::uint32_t id, bool l) { return Answer{giopReply(id, 3, l)}; },
       oxilbus::invokeresult::kPeerRefused, 2},
      {"message error",
       [](std::uint32_t, bool l) {
         return Answer{
             {'G', 'I', 'O', 'P', 1, 2, static_cast<std::uint8_t>(l ? 1 : 0), 6, 0, 0, 0, 0}};
       },
       oxilbus::invokeresult::kPeerRefused, 2},
  };
  for (const ScriptRow& row : rows) {
    bustest::ScriptedPeer peer([&row](const SeenRequest& r) {
      if (r.connection == 0 && r.index == 0) return row.first(r.id, r.littleEndian);
      return Answer{bustest::giopReply(r.id, 0, r.littleEndian)};
    });
    useEndpoint(peer.endpoint());
    EXPECT_EQ(send(1, "first"), row.result) << row.name;
    EXPECT_EQ(send(2, "follow-up"), oxilbus::invokeresult::kOk) << row.name;
    EXPECT_EQ(peer.connections(), row.connectionsAfterFollowUp) << row.name;
  }
}

// A peer that closes a kept connection between two calls, in order or with
// a reset: the next call finds out by the send or by the close and goes on a
// new connection. (It waits until the peer has closed: a request that meets
// the close may have been read, and is then lost rather than sent twice.)
TEST_F(InvokeTest, AConnectionThePeerClosedIsReopenedForTheNextCall) {
  for (const bool reset : {false, true}) {
    bustest::ScriptedPeer peer([reset](const SeenRequest& r) {
      return Answer{bustest::giopReply(r.id, 0, r.littleEndian), true, reset};
    });
    useEndpoint(peer.endpoint());
    EXPECT_EQ(send(1, "first"), oxilbus::invokeresult::kOk) << "reset " << reset;
    for (int i = 0; i < 500 && peer.closed() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(peer.closed(), 1) << "reset " << reset;
    EXPECT_EQ(send(2, "second"), oxilbus::invokeresult::kOk) << "reset " << reset;
    EXPECT_EQ(peer.connections(), 2) << "reset " << reset;
    EXPECT_EQ(peer.requests(), 2) << "reset " << reset;
  }
}

// At most once: a request that reached the peer whole is never sent again,
// even when the connection breaks before the reply: in order, or by a reset
// that came so soon that the peer's TCP acknowledged nothing of the request
// (on a kept connection it holds the acknowledgement back for the reply).
TEST_F(InvokeTest, ARequestThatMayHaveRunIsNeverSentAgain) {
  for (const bool reset : {false, true}) {
    bustest::ScriptedPeer peer([reset](const SeenRequest& r) {
      if (r.connection == 0 && r.index == 1) return Answer{{}, true, reset};  // read, then dropped
      return Answer{bustest::giopReply(r.id, 0, r.littleEndian)};
    });
    useEndpoint(peer.endpoint());
    EXPECT_EQ(send(1, "first"), oxilbus::invokeresult::kOk) << "reset " << reset;
    EXPECT_EQ(send(2, "second"), oxilbus::invokeresult::kConnectionLost) << "reset " << reset;
    EXPECT_EQ(peer.requests(), 2) << "the second request is not sent again; reset " << reset;
    EXPECT_EQ(send(3, "third"), oxilbus::invokeresult::kOk) << "reset " << reset;
    EXPECT_EQ(peer.connections(), 2) << "reset " << reset;
    EXPECT_EQ(peer.requests(), 3) << "reset " << reset;
  }
}

// A peer that answers CloseConnection has not run the request, so it goes
// once more, on a new connection.
TEST_F(InvokeTest, ARequestThePeerClosedOnUnrunGoesOnceMore) {
  bustest::ScriptedPeer peer([](const SeenRequest& r) {
    if (r.connection == 0 && r.index == 1) {
      const std::uint8_t order = r.littleEndian ? 1 : 0;
      return Answer{{'G', 'I', 'O', 'P', 1, 2, order, 5, 0, 0, 0, 0}, true};
    }
    return Answer{bustest::giopReply(r.id, 0, r.littleEndian)};
  });
  useEndpoint(peer.endpoint());
  EXPECT_EQ(send(1, "first"), oxilbus::invokeresult::kOk);
  EXPECT_EQ(send(2, "second"), oxilbus::invokeresult::kOk);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(peer.requests(), 3);
}

}  // namespace
