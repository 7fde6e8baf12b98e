// Stale-if-error end to end on an SQLite store: a change committed and then
// a writer's lock held past the reader's wait, so that the warm cache sees
// the change but cannot load it. Within OXIL_SETTINGS_STALE_IF_ERROR the
// lookup answers the last verified state, past it or with 0 it fails, and
// once the lock is gone the change is seen. Each case runs in a child of its
// own, since the bound is read at the cache's first use.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "ChildExpect.h"
#include "SettingsFixture.h"
#include "settingscache/CacheStatus.h"
#include "yolconfig/YolConfig.h"

namespace {

struct Ids {
  int result;
  std::uint16_t agentId;
};

Ids lookupAlarm() {
  Ids ids{0, 999};
  std::uint16_t moduleId = 0;
  ids.result = get_svcinfo_new("alarm", &ids.agentId, &moduleId);
  return ids;
}

// The longest of the lookups made from `start` for 900 ms, each of which
// answers the state before the change.
std::chrono::steady_clock::duration longestStaleLookupFrom(
    std::chrono::steady_clock::time_point start) {
  auto longest = std::chrono::steady_clock::duration::zero();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_IN_CHILD(lookupAlarm().agentId == 12);
    longest = std::max(longest, std::chrono::steady_clock::now() - begin);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return longest;
}

struct Case {
  const char* staleIfError;  // null: unset
  bool staleAnswer;          // whether the locked lookup answers the old state
};

// In the child: warm lookup, a committed change, a writer's lock, the
// locked lookup, the lock released, the change seen.
void lockedLookupIn(const std::string& file, const Case& c) {
  if (c.staleIfError) {
    setenv("OXIL_SETTINGS_STALE_IF_ERROR", c.staleIfError, 1);
  } else {
    unsetenv("OXIL_SETTINGS_STALE_IF_ERROR");
  }
  EXPECT_IN_CHILD(lookupAlarm().result == 0);
  sqlite3* writer = nullptr;
  EXPECT_IN_CHILD(sqlite3_open(file.c_str(), &writer) == SQLITE_OK);
  EXPECT_IN_CHILD(sqlite3_exec(writer,
                               "PRAGMA journal_mode=DELETE; UPDATE tbl_setting_para SET value = "
                               "'13' WHERE name = 'agentid' AND value = '12'; BEGIN EXCLUSIVE;",
                               nullptr, nullptr, nullptr) == SQLITE_OK);
  const Ids locked = lookupAlarm();
  const oxilsettingscache::LookupStatus status = oxilsettingscache::lastLookupStatus();
  if (c.staleAnswer) {
    EXPECT_IN_CHILD(locked.result == 0 && locked.agentId == 12);
    EXPECT_IN_CHILD(status.answered && status.stale);
    EXPECT_IN_CHILD(status.verifiedAgo >= std::chrono::seconds(1));
    // Within the retry interval: stale at once, without the store's wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_IN_CHILD(lookupAlarm().agentId == 12);
    EXPECT_IN_CHILD(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200));
    // Past several retry intervals too: each retry waits briefly for the
    // lock, so no lookup of this one thread waits long (50 ms, with a wide
    // margin).
    EXPECT_IN_CHILD(longestStaleLookupFrom(start) < std::chrono::milliseconds(150));
  } else {
    EXPECT_IN_CHILD(locked.result == -1 && locked.agentId == 999);
    EXPECT_IN_CHILD(!status.answered);
  }
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // The change is seen once the store answers again (at the next retry).
  Ids after = lookupAlarm();
  for (int i = 0; i < 50 && after.agentId != 13; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = lookupAlarm();
  }
  EXPECT_IN_CHILD(after.result == 0 && after.agentId == 13);
  EXPECT_IN_CHILD(!oxilsettingscache::lastLookupStatus().stale);
  std::_Exit(0);
}

// In the child: the store locked by a writer, then replaced (a copy,
// locked by the writer too, renamed over it) while the lookups answer stale:
// the reopen waits for the lock as briefly as the retries do, not the whole
// lock wait.
void replacedWhileLockedIn(const std::string& file) {
  unsetenv("OXIL_SETTINGS_STALE_IF_ERROR");
  EXPECT_IN_CHILD(lookupAlarm().result == 0);
  const std::string copy = file + ".copy";
  sqlite3* writer = nullptr;
  EXPECT_IN_CHILD(sqlite3_open(file.c_str(), &writer) == SQLITE_OK);
  EXPECT_IN_CHILD(sqlite3_exec(writer,
                               ("PRAGMA journal_mode=DELETE; VACUUM INTO '" + copy +
                                "'; UPDATE tbl_setting_para SET value = '13' WHERE name = "
                                "'agentid' AND value = '12'; BEGIN EXCLUSIVE;")
                                   .c_str(),
                               nullptr, nullptr, nullptr) == SQLITE_OK);
  EXPECT_IN_CHILD(lookupAlarm().agentId == 12);
  EXPECT_IN_CHILD(oxilsettingscache::lastLookupStatus().stale);
  sqlite3* copyWriter = nullptr;
  EXPECT_IN_CHILD(sqlite3_open(copy.c_str(), &copyWriter) == SQLITE_OK);
  EXPECT_IN_CHILD(sqlite3_exec(copyWriter, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE;", nullptr,
                               nullptr, nullptr) == SQLITE_OK);
  EXPECT_IN_CHILD(rename(copy.c_str(), file.c_str()) == 0);
  EXPECT_IN_CHILD(longestStaleLookupFrom(std::chrono::steady_clock::now()) <
                  std::chrono::milliseconds(150));
  sqlite3_exec(copyWriter, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(copyWriter);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  std::_Exit(0);
}

TEST(CacheStaleIfErrorReopenTest, AStoreReplacedDuringAnOutageIsReopenedBriefly) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) replacedWhileLockedIn(store.location());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class CacheStaleIfErrorTest : public ::testing::TestWithParam<Case> {};

TEST_P(CacheStaleIfErrorTest, ALockedStoreAnswersWithinTheBoundOnly) {
  testsupport::SettingsFixture store(testsupport::sampleTree());
  store.activate();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) lockedLookupIn(store.location(), GetParam());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (GetParam().staleIfError ? GetParam().staleIfError : "(unset)") << ": " << status;
}

// The lock wait is 2 s, so a bound of 1 s has passed when the lookup gives
// up; a malformed bound means the default.
INSTANTIATE_TEST_SUITE_P(Bounds, CacheStaleIfErrorTest,
                         ::testing::Values(Case{nullptr, true}, Case{"300", true}, Case{"1", false},
                                           Case{"0", false}, Case{"soon", true}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           const char* text = param.param.staleIfError;
                           if (text == nullptr) return std::string("unset");
                           if (text[0] < '0' || text[0] > '9') return std::string("malformed");
                           return std::string("seconds") + text;
                         });

}  // namespace
