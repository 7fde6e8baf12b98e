// ts_yolMsg as a host calls it, through the public header and the built
// library, against the omniORB reference listener.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ListenerProcess.h"
#include "PlainLine.h"
#include "TestPeers.h"
#include "yolconfig/YolConfig.h"

namespace {

using bustest::ListenerProcess;

// ts_yolMsg takes its endpoint from the environment, which the whole process shares. TearDown
// clears it even after a failed ASSERT, so no test inherits the endpoint of another.
class MessageTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("YOL_BUS_ENDPOINT"); }
  static void useEndpoint(const std::string& url) { ::setenv("YOL_BUS_ENDPOINT", url.c_str(), 1); }
};

// The listener's next message, read back from its plain line (which keeps
// every octet of the text, where JSON shows text as UTF-8).
std::optional<bustest::PlainMessage> nextMessage(ListenerProcess& listener) {
  // The listener's ready line is already gone, so this is the first message not yet read; a line
  // of another form gives nothing, as does a timeout.
  const std::optional<std::string> line = listener.nextLine();
  if (!line) return std::nullopt;
  return bustest::parsePlainMessage(*line);
}

// A listener with plain output.
struct PlainListener : ListenerProcess {
  PlainListener() : ListenerProcess(bustest::freeLoopbackPort(), /*json=*/false) {}
  explicit PlainListener(std::uint16_t port) : ListenerProcess(port, /*json=*/false) {}
};

// Octets 1 to 255; 0 is left out because the text travels as a C string, which would end there.
std::string allNonNulOctets() {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  return all;
}

// Each message is read back before the next is sent, so a mismatch belongs to the row named in the
// failure.
TEST_F(MessageTest, CodesAndTextsArriveExactly) {
  PlainListener listener;
  ASSERT_TRUE(listener.ready());
  useEndpoint(listener.endpoint());
  struct Row {
    int code;
    std::string text;
  };
  std::string longText;
  // The repeating alphabet makes a lost or swapped piece of the long text show up in the
  // comparison.
  for (int i = 0; i < 100000; ++i) longText.push_back(static_cast<char>('a' + i % 26));
  const Row rows[] = {{0, "zero"},
                      {-1, "minus one"},
                      {INT_MIN, "smallest"},
                      {INT_MAX, "largest"},
                      {5, ""},
                      {6, longText},
                      {7, allNonNulOctets()},
                      {8, "quote \" backslash \\ tab \t end"}};
  for (const Row& row : rows) {
    ts_yolMsg(row.code, row.text.c_str());
    const std::optional<bustest::PlainMessage> got = nextMessage(listener);
    ASSERT_TRUE(got.has_value()) << "code " << row.code;
    EXPECT_EQ(got->code, row.code);
    EXPECT_EQ(got->text, row.text) << "code " << row.code;
    // The record is the same for each row: it depends on neither code nor text.
    EXPECT_EQ(got->record, "1,0,66,1,0,5,0") << "code " << row.code;
  }
}

// The second message serves as the proof: if the null text had sent anything, that would be read
// first. This needs no waiting for a silence.
TEST_F(MessageTest, ANullTextSendsNothing) {
  PlainListener listener;
  ASSERT_TRUE(listener.ready());
  useEndpoint(listener.endpoint());
  ts_yolMsg(1, nullptr);
  ts_yolMsg(2, "after");
  const std::optional<bustest::PlainMessage> got = nextMessage(listener);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, 2);
  EXPECT_EQ(got->text, "after");
}

// Three ways to have no listener: a port that was just released, no endpoint at all, and one that
// does not parse. The test passes by coming back from each call.
TEST_F(MessageTest, ReturnsWhenNoOneListens) {
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(bustest::freeLoopbackPort()) + "/YolBus");
  ts_yolMsg(1, "into the void");
  ::unsetenv("YOL_BUS_ENDPOINT");
  ts_yolMsg(2, "nowhere configured");
  useEndpoint("not a corbaloc");
  ts_yolMsg(3, "nowhere sensible");
}

TEST_F(MessageTest, ReturnsWhenTheListenerNeverAnswers) {
  bustest::SilentPeer silent;
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/YolBus");
  ts_yolMsg(1, "unanswered");  // returns once its 5 s are up
  // The connection still sits in the accept queue, which shows that the call did connect and did
  // not give up earlier.
  EXPECT_TRUE(silent.connectionPending());
}

TEST_F(MessageTest, AListenerRestartedBetweenTwoCallsGetsTheSecond) {
  // Both listeners use this one port, so the endpoint set below stays valid across the restart.
  const std::uint16_t port = bustest::freeLoopbackPort();
  auto first = std::make_unique<PlainListener>(port);
  ASSERT_TRUE(first->ready());
  useEndpoint(first->endpoint());
  ts_yolMsg(1, "to the first");
  std::optional<bustest::PlainMessage> got = nextMessage(*first);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "to the first");
  // This waits for the first process to end, so the port is released before the second one binds
  // it.
  first.reset();

  PlainListener second(port);
  ASSERT_TRUE(second.ready());
  // The endpoint is not set again: the call must reach the new process whatever the first call
  // left behind.
  ts_yolMsg(2, "to the second");
  got = nextMessage(second);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->code, 2);
  EXPECT_EQ(got->text, "to the second");
}

TEST_F(MessageTest, ConcurrentSendersAllArriveWhole) {
  PlainListener listener;
  ASSERT_TRUE(listener.ready());
  useEndpoint(listener.endpoint());
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Codes are unique while kEach stays at or below 100: thread 3, message 4 gives 304.
        const int code = t * 100 + i;
        ts_yolMsg(code, ("message " + std::to_string(code)).c_str());
      }
    });
  }
  for (std::thread& s : senders) s.join();
  std::set<int> codes;
  for (int n = 0; n < kThreads * kEach; ++n) {
    const std::optional<bustest::PlainMessage> got = nextMessage(listener);
    ASSERT_TRUE(got.has_value()) << "after " << n << " messages";
    // Arrival order between threads is open, so each text is checked against the code that came
    // with it.
    EXPECT_EQ(got->text, "message " + std::to_string(got->code));
    codes.insert(got->code);
  }
  // 80 different codes out of 80 messages mean that none was lost or doubled.
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
