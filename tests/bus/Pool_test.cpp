// Calls from several threads to one address: each overlapping call gets a
// connection of its own, up to the bound, and the at-most-once rule holds
// on every connection while they serve side by side and while they break.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Channel.h"
#include "ListenerProcess.h"
#include "PlainLine.h"
#include "TestArguments.h"
#include "TestPeers.h"

namespace {

using bustest::Answer;
using bustest::SeenRequest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace code = oxilbus::invokeresult;

class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("YOL_BUS_ENDPOINT"); }
  static void useEndpoint(const std::string& url) { ::setenv("YOL_BUS_ENDPOINT", url.c_str(), 1); }
};

Answer ok(const SeenRequest& r) { return Answer{bustest::giopReply(r.id, 0, r.littleEndian)}; }

// Requests the peer holds until the test lets them go (or a few seconds
// pass), counting how many it holds at once.
class Gate {
 public:
  Answer hold(const SeenRequest& r) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++held_;
    most_ = std::max(most_, held_);
    if (held_ >= until_) open_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
    --held_;
    return ok(r);
  }
  // Requests go on by themselves once `count` are held at once, and from
  // then on.
  void openAt(int count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    until_ = count;
  }
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits (up to 5 s) until `count` requests are held at once.
  bool awaitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_ >= count; });
  }
  int most() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int most_ = 0;
  int until_ = 1 << 30;
  bool open_ = false;
};

// `count` threads, each making `call(thread)` once; their results.
template <typename Call>
std::vector<long> onThreads(int count, Call call) {
  std::vector<long> results(count, code::kOk);
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back([&, t] { results[t] = call(t); });
  for (std::thread& t : threads) t.join();
  return results;
}

// Calls that overlap run at once, each on its own connection: the peer holds
// every request until all four are in, which calls taking turns never are.
TEST_F(PoolTest, OverlappingCallsEachGetAConnection) {
  Gate gate;
  gate.openAt(4);
  bustest::ScriptedPeer peer([&gate](const SeenRequest& r) { return gate.hold(r); });
  useEndpoint(peer.endpoint());
  const std::vector<long> results =
      onThreads(4, [](int t) { return bustest::invokeMessage(t, "side by side", 10); });
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], code::kOk) << t;
  EXPECT_EQ(gate.most(), 4);
  EXPECT_EQ(peer.connections(), 4);
  // Later calls reuse them: no connection more.
  gate.open();
  EXPECT_EQ(bustest::invokeMessage(9, "again", 2), code::kOk);
  EXPECT_EQ(peer.connections(), 4);
}

// New connections for overlapping calls go to the address the endpoint
// kept, not through its list again: its first address, which turns every
// request away unrun, sees none of them.
TEST_F(PoolTest, OverlappingCallsOpenTheirConnectionsToTheKeptAddress) {
  bustest::ScriptedPeer first([](const SeenRequest&) {
    return Answer{bustest::giopBare(5), true};
  });
  // The first request is answered at once, the next four once all are in.
  Gate gate;
  gate.openAt(4);
  bustest::ScriptedPeer second([&gate](const SeenRequest& r) {
    return r.connection == 0 && r.index == 0 ? ok(r) : gate.hold(r);
  });
  useEndpoint("corbaloc:" + first.address() + "," + second.address() + "/YolBus");
  ASSERT_EQ(bustest::invokeMessage(0, "finds the second", 5), code::kOk);
  ASSERT_EQ(first.connections(), 1);
  const std::vector<long> results =
      onThreads(4, [](int t) { return bustest::invokeMessage(t, "kept", 5); });
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], code::kOk) << t;
  EXPECT_EQ(gate.most(), 4);
  EXPECT_EQ(first.connections(), 1) << "a call went through the list again";
  EXPECT_EQ(second.connections(), 4);
}

// Beyond the bound, calls wait for a connection to come free and then use
// it; no call opens one more.
TEST_F(PoolTest, CallsBeyondTheBoundWaitForAConnection) {
  constexpr int kBound = static_cast<int>(oxilbus::kMaxConnectionsPerAddress);
  Gate gate;
  bustest::ScriptedPeer peer([&gate](const SeenRequest& r) { return gate.hold(r); });
  useEndpoint(peer.endpoint());
  std::vector<long> results;
  std::thread callers([&] {
    results = onThreads(kBound + 3, [](int t) { return bustest::invokeMessage(t, "many", 10); });
  });
  ASSERT_TRUE(gate.awaitHeld(kBound));
  std::this_thread::sleep_for(milliseconds(200));  // the others, if they wrongly connected
  EXPECT_EQ(gate.most(), kBound);
  EXPECT_EQ(peer.connections(), kBound);
  gate.open();
  callers.join();
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], code::kOk) << t;
  EXPECT_EQ(peer.connections(), kBound);
  EXPECT_EQ(peer.requests(), kBound + 3);
}

// A caller that finds every connection in use waits no longer than its own
// bound: the held ones time out at theirs, the waiting ones at theirs.
TEST_F(PoolTest, CallersWaitingForAConnectionAreBounded) {
  bustest::SilentPeer silent;
  useEndpoint("corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/YolBus");
  const int callers = static_cast<int>(oxilbus::kMaxConnectionsPerAddress) + 4;
  const Clock::time_point start = Clock::now();
  const std::vector<long> results =
      onThreads(callers, [](int t) { return bustest::invokeMessage(t, "nobody answers", 1); });
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], code::kTimeout) << t;
}

// The reference listener gets each of many messages from many threads once:
// none lost, none twice.
TEST_F(PoolTest, EveryMessageArrivesExactlyOnce) {
  bustest::ListenerProcess listener(bustest::freeLoopbackPort(), /*json=*/false);
  ASSERT_TRUE(listener.ready());
  useEndpoint(listener.endpoint());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  const std::vector<long> results = onThreads(kThreads, [](int t) {
    long worst = code::kOk;
    for (int i = 0; i < kEach; ++i) {
      const long result = bustest::invokeMessage(t, std::to_string(t * 1000 + i), 5);
      if (result != code::kOk) worst = result;
    }
    return worst;
  });
  for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], code::kOk) << t;
  std::map<std::string, int> seen;
  int lines = 0;
  while (lines < kThreads * kEach) {
    const std::optional<std::string> line = listener.nextLine();
    if (!line) break;
    ++lines;
    const std::optional<bustest::PlainMessage> message = bustest::parsePlainMessage(*line);
    ASSERT_TRUE(message.has_value()) << *line;
    ++seen[message->text];
  }
  // Anything past the expected count is a message that came twice.
  EXPECT_FALSE(listener.nextLine(milliseconds(300)).has_value());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& [text, times] : seen) EXPECT_EQ(times, 1) << text;
}

// What a peer does with one request, picked at random.
enum class Fault { kAnswer, kAnswerThenClose, kReadThenClose, kReadThenReset, kRefuseUnrun };

Answer faultAnswer(Fault fault, const SeenRequest& r) {
  switch (fault) {
    case Fault::kAnswer:
      return ok(r);
    case Fault::kAnswerThenClose:
      return Answer{bustest::giopReply(r.id, 0, r.littleEndian), true};
    case Fault::kReadThenClose:
      return Answer{{}, true};
    case Fault::kReadThenReset:
      return Answer{{}, true, true};
    case Fault::kRefuseUnrun:
      // CloseConnection: the peer says it did not run it.
      return Answer{bustest::giopBare(5), true};
  }
  return ok(r);
}

// The marker a test text carries, found in the request's octets.
std::string markerIn(const std::string& message) {
  const std::size_t start = message.find("<m");
  const std::size_t end = message.find('>', start);
  return start == std::string::npos || end == std::string::npos
             ? std::string()
             : message.substr(start, end + 1 - start);
}

// Connections that break at random while several threads send: no request
// runs twice, and every call that says it was delivered ran once.
TEST_F(PoolTest, NoMessageRunsTwiceWhileConnectionsBreakAtRandom) {
  std::mutex mutex;
  std::mt19937 random(20270104);
  std::map<std::string, int> runs;
  bustest::ScriptedPeer peer([&](const SeenRequest& r) {
    const std::lock_guard<std::mutex> lock(mutex);
    const int roll = static_cast<int>(random() % 100);
    const Fault fault = roll < 55   ? Fault::kAnswer
                        : roll < 65 ? Fault::kAnswerThenClose
                        : roll < 77 ? Fault::kReadThenClose
                        : roll < 89 ? Fault::kReadThenReset
                                    : Fault::kRefuseUnrun;
    if (fault != Fault::kRefuseUnrun) ++runs[markerIn(r.message)];
    return faultAnswer(fault, r);
  });
  useEndpoint(peer.endpoint());
  constexpr int kThreads = 6;
  constexpr int kEach = 60;
  std::vector<std::vector<long>> results(kThreads);
  onThreads(kThreads, [&results](int t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string marker = "<m" + std::to_string(t) + "." + std::to_string(i) + ">";
      results[t].push_back(bustest::invokeMessage(t, marker, 5));
    }
    return code::kOk;
  });
  const std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(runs.count(""), 0u) << "a request without its marker";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string marker = "<m" + std::to_string(t) + "." + std::to_string(i) + ">";
      const auto found = runs.find(marker);
      const int ran = found == runs.end() ? 0 : found->second;
      const long result = results[t][i];
      EXPECT_LE(ran, 1) << marker << " result " << result;
      if (result == code::kOk) {
        EXPECT_EQ(ran, 1) << marker;
      }
      EXPECT_TRUE(result == code::kOk || result == code::kConnectionLost)
          << marker << " result " << result;
    }
  }
  EXPECT_GT(peer.connections(), kThreads) << "connections did break and were replaced";
}

}  // namespace
