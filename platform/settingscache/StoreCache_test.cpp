#include "settingscache/StoreCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "settingsdb/SettingDbCodes.h"

namespace OxilSetting::cache {
namespace {

// The store behind a scripted connection, and what was asked of it.
struct Backend {
  std::list<SimGroup> groups;
  std::uint64_t token = 1;
  bool replaced = false;
  int openCode = kSettingDbOk;
  int tokenCode = kSettingDbOk;
  int selectCode = kSettingDbOk;

  int opens = 0;
  int selects = 0;
  int tokenChecks = 0;
  int openReads = 0;  // read transactions not ended
  std::vector<std::string> openedLocations;
};

class ScriptedStore final : public SettingsStore {
 public:
  explicit ScriptedStore(Backend& backend) : backend_(backend) {}
  int beginRead() override {
    ++backend_.openReads;
    return kSettingDbOk;
  }
  void endRead() override { --backend_.openReads; }
  int selectWhere(const std::string&, std::list<SimGroup>&) override {
    ADD_FAILURE() << "the cache asks for no condition";
    return kSettingDbRefused;
  }
  int selectAll(std::list<SimGroup>& out) override {
    ++backend_.selects;
    if (backend_.selectCode != kSettingDbOk) return backend_.selectCode;
    out.insert(out.end(), backend_.groups.begin(), backend_.groups.end());
    return kSettingDbOk;
  }
  int selectGroup(const std::string&, std::list<SimGroup>&) override {
    ADD_FAILURE() << "the cache reads whole states";
    return kSettingDbRefused;
  }
  int changeToken(std::uint64_t& token) override {
    ++backend_.tokenChecks;
    token = backend_.token;
    return backend_.tokenCode;
  }
  bool locationReplaced() override { return backend_.replaced; }

 private:
  Backend& backend_;
};

class StoreCacheTest : public ::testing::Test {
 protected:
  StoreCacheTest()
      : cache_([this](const std::string& location, std::unique_ptr<SettingsStore>& out) -> int {
          ++backend_.opens;
          backend_.openedLocations.push_back(location);
          backend_.replaced = false;
          if (backend_.openCode != kSettingDbOk) return backend_.openCode;
          out = std::make_unique<ScriptedStore>(backend_);
          return kSettingDbOk;
        }) {
    backend_.groups = {SimGroup{"1", "/g/", {{"v", "1"}}}};
  }

  // The value of /g/'s "v" in the snapshot the cache hands out, or "-".
  std::string value(const std::string& location = "store") {
    const auto snapshot = cache_.current(location);
    if (!snapshot) return "-";
    const SettingsSnapshot::Params* g = snapshot->group("/g/");
    return g ? g->at("v") : "(no group)";
  }

  void setValue(const std::string& v) { backend_.groups.front().params.front().value = v; }

  Backend backend_;
  StoreCache cache_;
};

TEST_F(StoreCacheTest, LoadsOnceThenOnlyChecksForChanges) {
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.opens, 1);
  EXPECT_EQ(backend_.selects, 1);
  const int checksAfterLoad = backend_.tokenChecks;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.opens, 1);
  EXPECT_EQ(backend_.selects, 1);
  EXPECT_EQ(backend_.tokenChecks, checksAfterLoad + 5);
  EXPECT_EQ(backend_.openReads, 0);
}

TEST_F(StoreCacheTest, ANewTokenReloadsOnTheSameConnection) {
  EXPECT_EQ(value(), "1");
  setValue("2");
  EXPECT_EQ(value(), "1") << "unchanged token: answered from memory";
  ++backend_.token;
  EXPECT_EQ(value(), "2");
  EXPECT_EQ(backend_.opens, 1);
  EXPECT_EQ(backend_.selects, 2);
  EXPECT_EQ(backend_.openReads, 0);
}

TEST_F(StoreCacheTest, AReplacedLocationOrAnotherOneIsReopened) {
  EXPECT_EQ(value(), "1");
  setValue("2");
  backend_.replaced = true;  // same token: only the identity check can tell
  EXPECT_EQ(value(), "2");
  EXPECT_EQ(backend_.opens, 2);
  setValue("3");
  EXPECT_EQ(value("other"), "3");
  EXPECT_EQ(backend_.opens, 3);
  EXPECT_EQ(backend_.openedLocations, (std::vector<std::string>{"store", "store", "other"}));
}

TEST_F(StoreCacheTest, NothingStaleIsServedWhenTheStoreCannotBeRead) {
  EXPECT_EQ(value(), "1");
  struct Case {
    const char* what;
    void (*breakIt)(Backend&);
  };
  const Case cases[] = {
      {"replaced, cannot reopen",
       [](Backend& b) {
         b.replaced = true;
         b.openCode = kSettingDbCannotOpen;
       }},
      {"change check fails, cannot reopen",
       [](Backend& b) {
         b.tokenCode = kSettingDbQueryFailed;
         b.openCode = kSettingDbCannotOpen;
       }},
      {"changed, reload fails",
       [](Backend& b) {
         ++b.token;
         b.selectCode = kSettingDbQueryFailed;
       }},
  };
  for (const Case& c : cases) {
    backend_.openCode = backend_.tokenCode = backend_.selectCode = kSettingDbOk;
    ++backend_.token;
    ASSERT_EQ(value(), "1") << c.what;
    c.breakIt(backend_);
    EXPECT_EQ(value(), "-") << c.what;
    EXPECT_EQ(backend_.openReads, 0) << c.what;
    // Recovers as soon as the store can be read again.
    backend_.openCode = backend_.tokenCode = backend_.selectCode = kSettingDbOk;
    EXPECT_EQ(value(), "1") << c.what;
  }
}

TEST_F(StoreCacheTest, AnEmptyLocationIsUnavailableAndReleasesTheConnection) {
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(value(""), "-");
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.opens, 2);
}

TEST_F(StoreCacheTest, ASnapshotHandedOutOutlivesAReload) {
  const auto before = cache_.current("store");
  ASSERT_NE(before, nullptr);
  setValue("2");
  ++backend_.token;
  EXPECT_EQ(value(), "2");
  EXPECT_EQ(before->group("/g/")->at("v"), "1");
}

TEST_F(StoreCacheTest, ConcurrentCallersShareOneLoad) {
  constexpr int kThreads = 16;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto snapshot = cache_.current("store");
        if (!snapshot || snapshot->group("/g/")->at("v") != "1") wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(backend_.opens, 1);
  EXPECT_EQ(backend_.selects, 1);
}

}  // namespace
}  // namespace OxilSetting::cache
