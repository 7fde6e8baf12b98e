// SQLite freshness end to end: this test process is a long-lived host that
// looks up through the built library, while other processes (the project's
// writer, the sqlite3 shell) commit. The next lookup after a commit returns
// answers the new value, in both journal modes and across checkpoints of
// every kind; a store renamed over, copied over or deleted is followed within
// the identity check's bound (a wide margin here).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SettingsFixture.h"
#include "yolconfig/YolConfig.h"

extern char** environ;

namespace {

using testsupport::SettingsFixture;
using testsupport::StoreKind;

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << args[0];
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " " << args.back();
}

int agentIdOfAlarm() {
  std::uint16_t agentId = 0;
  std::uint16_t moduleId = 0;
  if (get_svcinfo_new("alarm", &agentId, &moduleId) != 0) return -1;
  return agentId;
}

// Lookups until one answers `expected`, for at most a second.
bool answersSoon(int expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (agentIdOfAlarm() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

testsupport::FixtureTree treeWithAgentId(const std::string& id) {
  testsupport::FixtureTree tree = testsupport::sampleTree();
  for (auto& group : tree) {
    for (auto& [name, value] : group.entries) {
      if (group.path == "/oxil/agents/ag1/" && name == "agentid") value = id;
    }
  }
  return tree;
}

// Lookups on two threads, started together right after another process's
// commit whose reload takes long (a large store, loaded whole since the
// commit passed the change log's horizon): both answer the commit, the one
// that waits for the other's reload included.
TEST(FreshnessTest, LookupsStartedTogetherAfterACommitAllAnswerIt) {
  testsupport::FixtureTree tree = testsupport::sampleTree();
  for (int i = 0; i < 60000; ++i) {
    tree.push_back({"/filler/g" + std::to_string(i) + "/", {{"moduleid", std::to_string(i)}}});
  }
  SettingsFixture store(tree, StoreKind::kSqlite);
  store.activate();
  ASSERT_EQ(agentIdOfAlarm(), 12);
  for (int value = 13; value < 16; ++value) {
    run({"sqlite3", "-bail", store.location(),
         "BEGIN; UPDATE tbl_setting_para SET value = value || '' WHERE name = 'moduleid'; "
         "UPDATE tbl_setting_para SET value = '" +
             std::to_string(value) +
             "' WHERE name = 'agentid' AND group_id = "
             "(SELECT id FROM tbl_setting_group WHERE name = '/oxil/agents/ag1/'); COMMIT;"});
    std::atomic<int> ready{0};
    int answers[2] = {0, 0};
    std::thread lookups[2];
    for (int i = 0; i < 2; ++i) {
      lookups[i] = std::thread([&, i] {
        ++ready;
        while (ready.load() < 2) {
        }
        answers[i] = agentIdOfAlarm();
      });
    }
    for (std::thread& t : lookups) t.join();
    EXPECT_EQ(answers[0], value);
    EXPECT_EQ(answers[1], value);
  }
}

// Lookups on several threads, in a loop, while another process commits
// one change after another (checkpoints among them in WAL mode): none
// answers a value older than the last commit that had returned before it
// began.
TEST(FreshnessTest, ThreadsLookingUpWhileAnotherProcessCommitsNeverGoBack) {
  for (const std::string mode : {"WAL", "DELETE"}) {
    SettingsFixture store(testsupport::sampleTree(), StoreKind::kSqlite);
    store.exec("PRAGMA journal_mode = " + mode);
    store.activate();
    ASSERT_EQ(agentIdOfAlarm(), 12) << mode;
    std::atomic<int> returned{12};
    std::atomic<bool> done{false};
    std::atomic<int> older{0};
    std::atomic<int> failed{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!done.load()) {
          const int before = returned.load();
          const int got = agentIdOfAlarm();
          if (got < 0) {
            failed.fetch_add(1);
          } else if (got < before) {
            older.fetch_add(1);
          }
          lookups.fetch_add(1);
        }
      });
    }
    for (int value = 13; value < 43; ++value) {
      if (mode == "WAL" && value % 10 == 0) {
        run({"sqlite3", "-bail", store.location(), "PRAGMA wal_checkpoint(TRUNCATE)"});
      }
      run({FRESHNESS_WRITER, store.location(), "/oxil/agents/ag1/", "agentid",
           std::to_string(value)});
      returned.store(value);
    }
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(older.load(), 0) << mode << ": of " << lookups.load() << " lookups";
    EXPECT_EQ(failed.load(), 0) << mode;
    EXPECT_EQ(agentIdOfAlarm(), 42) << mode;
  }
}

TEST(FreshnessTest, TheNextLookupAfterACommitAnswersIt) {
  for (const std::string mode : {"DELETE", "WAL"}) {
    SettingsFixture store(testsupport::sampleTree(), StoreKind::kSqlite);
    store.exec("PRAGMA journal_mode = " + mode);
    store.activate();
    ASSERT_EQ(agentIdOfAlarm(), 12) << mode;
    const struct {
      const char* writer;
      const char* checkpoint;  // before the commit; none in rollback mode
    } steps[] = {{"writer", nullptr}, {"shell", nullptr},    {"writer", "PASSIVE"},
                 {"shell", "FULL"},   {"writer", "RESTART"}, {"shell", "TRUNCATE"},
                 {"writer", "FULL"},  {"shell", "PASSIVE"},  {"writer", "TRUNCATE"},
                 {"shell", "RESTART"}};
    int value = 12;
    for (const auto& step : steps) {
      ++value;
      const std::string where = mode + " " + step.writer + " " +
                                (step.checkpoint ? step.checkpoint : "") + " " +
                                std::to_string(value);
      if (step.checkpoint != nullptr) {
        run({"sqlite3", "-bail", store.location(),
             std::string("PRAGMA wal_checkpoint(") + step.checkpoint + ")"});
      }
      // A lookup between checkpoint and commit, so that the cache's mark is
      // taken after the checkpoint.
      EXPECT_EQ(agentIdOfAlarm(), value - 1) << where;
      if (std::string(step.writer) == "writer") {
        run({FRESHNESS_WRITER, store.location(), "/oxil/agents/ag1/", "agentid",
             std::to_string(value)});
      } else {
        run({"sqlite3", "-bail", store.location(),
             "UPDATE tbl_setting_para SET value = '" + std::to_string(value) +
                 "' WHERE name = 'agentid' AND group_id = "
                 "(SELECT id FROM tbl_setting_group WHERE name = '/oxil/agents/ag1/')"});
      }
      EXPECT_EQ(agentIdOfAlarm(), value) << where;
    }
  }
}

TEST(FreshnessTest, AStoreRenamedOverCopiedOverOrDeletedIsFollowed) {
  for (const std::string mode : {"DELETE", "WAL"}) {
    SettingsFixture store(testsupport::sampleTree(), StoreKind::kSqlite);
    store.exec("PRAGMA journal_mode = " + mode);
    store.activate();
    ASSERT_EQ(agentIdOfAlarm(), 12) << mode;

    SettingsFixture renamed(treeWithAgentId("44"), StoreKind::kSqlite);
    std::filesystem::rename(renamed.location(), store.location());
    EXPECT_TRUE(answersSoon(44)) << mode << " renamed over";

    // The same writes with another value: the same change counter, so only
    // the file's size or times tell.
    SettingsFixture restored(treeWithAgentId("45"), StoreKind::kSqlite);
    std::filesystem::copy_file(restored.location(), store.location(),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(answersSoon(45)) << mode << " copied over";

    std::filesystem::remove(store.location());
    EXPECT_TRUE(answersSoon(-1)) << mode << " deleted";
  }
}

}  // namespace
