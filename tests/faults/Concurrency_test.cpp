// Many threads run every entry point at once against a real SQLite store and
// a running listener, while another process keeps changing the store between
// two trees. Every listing must be one of the two trees whole, every lookup
// one tree's answer, and every message must arrive exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ListenerProcess.h"
#include "RecordText.h"
#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 100;

std::string describe(const std::list<ServiceTypeInfo>& records) {
  return testsupport::describeRecords(records);
}

// The second state: other ids for the alarm service, one service more.
testsupport::FixtureTree otherTree() {
  testsupport::FixtureTree tree = testsupport::sampleTree();
  for (auto& group : tree) {
    for (auto& [name, value] : group.entries) {
      if (group.path == "/oxil/agents/ag1/" && name == "agentid") value = "77";
      if (group.path == "/oxil/sac/services/alarm/" && name == "moduleid") value = "4";
    }
  }
  tree.push_back({"/oxil/sac/services/extra/", {{"svctype", "x"}, {"svcagent", "ag3"}}});
  return tree;
}

// Another process that switches the store between the two trees until it is
// stopped, or after a bounded number of switches.
class StoreChanger {
 public:
  explicit StoreChanger(testsupport::SettingsFixture& store) {
    pid_ = fork();
    if (pid_ == 0) {
      const testsupport::FixtureTree trees[] = {otherTree(), testsupport::sampleTree()};
      for (int i = 0; i < 20000; ++i) {
        try {
          store.rewrite(trees[i % 2]);
        } catch (...) {
          // A busy moment; the next switch tries again.
        }
        usleep(500);
      }
      _exit(0);
    }
  }
  ~StoreChanger() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

TEST(ConcurrencyTest, AllEntryPointsAtOnceWhileAnotherProcessChangesTheStore) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.exec("PRAGMA journal_mode = WAL");
  store.activate();

  // What each state lists, read alone first.
  std::set<std::string> states;
  {
    std::list<ServiceTypeInfo> records;
    ASSERT_EQ(get_svcinfo(&records), 0);
    states.insert(describe(records));
    testsupport::SettingsFixture other(otherTree());
    other.activate();
    records.clear();
    ASSERT_EQ(get_svcinfo(&records), 0);
    states.insert(describe(records));
    store.activate();
  }
  ASSERT_EQ(states.size(), 2u);
  const std::set<std::pair<int, int>> lookups = {{12, 3}, {77, 4}};

  StoreChanger changer(store);
  ASSERT_TRUE(changer.started());
  bustest::ListenerProcess listener(bustest::freeLoopbackPort());
  ASSERT_TRUE(listener.ready());
  setenv("YOL_BUS_ENDPOINT", listener.endpoint().c_str(), 1);

  YolConfig* const accessor = YolConfig::instance();
  ASSERT_NE(accessor, nullptr);
  std::atomic<int> waiting{kThreads};
  std::atomic<int> badListings{0}, failedListings{0}, badLookups{0}, failedLookups{0},
      badAccessors{0}, firstStateListings{0}, lookupsOfTheChange{0};
  std::vector<int> sent;
  std::mutex sentMutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % 4) {
          case 0:
            if (YolConfig::instance() != accessor) ++badAccessors;
            break;
          case 1: {
            std::list<ServiceTypeInfo> records;
            if (get_svcinfo(&records) != 0) {
              ++failedListings;
            } else if (states.count(describe(records)) == 0) {
              ++badListings;
            } else if (describe(records) == *states.begin()) {
              ++firstStateListings;
            }
            break;
          }
          case 2: {
            std::uint16_t agentId = 0;
            std::uint16_t moduleId = 0;
            if (get_svcinfo_new("alarm", &agentId, &moduleId) != 0) {
              ++failedLookups;
            } else if (lookups.count({agentId, moduleId}) == 0) {
              ++badLookups;
            } else if (agentId == 77) {
              ++lookupsOfTheChange;
            }
            break;
          }
          default: {
            const int code = t * 1000 + round;
            ts_yolMsg(code, ("thread " + std::to_string(t)).c_str());
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(code);
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  unsetenv("YOL_BUS_ENDPOINT");

  EXPECT_EQ(badAccessors.load(), 0);
  EXPECT_EQ(badListings.load(), 0) << "a listing mixed two states";
  EXPECT_EQ(badLookups.load(), 0) << "a lookup mixed two states";
  // With WAL readers never wait for the writer, so nothing may fail either.
  EXPECT_EQ(failedListings.load(), 0);
  EXPECT_EQ(failedLookups.load(), 0);

  std::map<int, int> arrived;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::optional<std::string> line = listener.nextLine();
    if (!line) break;
    const nlohmann::json json = nlohmann::json::parse(*line);
    if (json.value("event", "") == "message") ++arrived[json.at("code").get<int>()];
  }
  std::map<int, int> expected;
  for (int code : sent) expected[code] = 1;
  EXPECT_EQ(arrived, expected) << sent.size() << " messages sent";
  std::printf(
      "%d threads x %d rounds: %zu messages; %d of %d listings in one state, %d of %d lookups "
      "in the changed one\n",
      kThreads, kRounds, sent.size(), firstStateListings.load(), kThreads * kRounds / 4,
      lookupsOfTheChange.load(), kThreads * kRounds / 4);
}

}  // namespace
