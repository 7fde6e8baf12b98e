#include "StoreCache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingscache {

using oxilsettingsdb::kBriefStoreWaitMilliseconds;
using oxilsettingsdb::kSettingDbCannotOpen;
using oxilsettingsdb::kSettingDbNotSettingsDb;
using oxilsettingsdb::kSettingDbOk;
using oxilsettingsdb::kSettingDbQueryFailed;
using oxilsettingsdb::kSettingDbRefused;
using oxilsettingsdb::kSettingDbTooLarge;
using oxilsettingsdb::SettingsStore;
using oxilsettingsdb::StoreLoad;
using oxilsettingsdb::StorePatience;
using oxilsettingsdb::StoreRowSink;
namespace {

using namespace std::chrono_literals;

// The store behind a scripted connection, and what was asked of it. The
// cache uses one connection at a time, so the counters need no lock.
struct Backend {
  std::list<SimGroup> groups;
  std::atomic<std::uint64_t> token{1};
  // Held by a writer thread while it changes `groups` and `token`, and by
  // the reads of them.
  std::mutex rows;
  // The connection hands out a shared check (reading `token`), and whether
  // the location still names the store as it looked then.
  bool sharedCheck = false;
  std::atomic<bool> sameLocation{true};
  oxilsettingsdb::ChangeCheck kind = oxilsettingsdb::ChangeCheck::kToken;
  std::chrono::milliseconds openStall{0};  // every open waits this first
  bool replaced = false;
  int openCode = kSettingDbOk;
  int checkCode = kSettingDbOk;  // changedSinceMark()
  int selectCode = kSettingDbOk;
  std::function<void()> duringSelect;       // runs inside selectAll()
  bool logged = false;                      // keeps a change log: version = token
  oxilsettingsdb::StoreHistory history;     // of the server, on every logged load
  std::vector<StorePatience> patience;      // as set before each use
  std::vector<std::uint64_t> changesSince;  // loadChangesSince() calls
  std::chrono::milliseconds checkStall{0};  // a failing check waits this, or the brief wait
  // A store opened briefly is connecting() for its first `connectUses`
  // calls, which fail; then it is made, or fails for good.
  int connectUses = 3;
  bool connectSucceeds = false;
  int briefOpens = 0;
  int connectingNow = 0;  // stores alive that are still connecting

  int opens = 0;
  int selects = 0;
  int checks = 0;
  int openReads = 0;  // read transactions not ended
  int abandoned = 0;
  std::vector<std::string> openedLocations;
  std::vector<std::string> calls;  // mark, check, begin, select, end
};

// The shared check of a scripted connection: the token as marked.
class TokenCheck final : public oxilsettingsdb::SharedChangeCheck {
 public:
  TokenCheck(const Backend& backend, std::uint64_t marked) : backend_(backend), marked_(marked) {}
  bool unchanged() const noexcept override { return backend_.token.load() == marked_; }
  bool sameLocation() const noexcept override { return backend_.sameLocation.load(); }
  std::chrono::nanoseconds locationInterval() const noexcept override { return {}; }

 private:
  const Backend& backend_;
  const std::uint64_t marked_;
};

class ScriptedStore final : public SettingsStore {
 public:
  explicit ScriptedStore(Backend& backend, bool connecting = false)
      : backend_(backend), connectingLeft_(connecting ? backend.connectUses : 0) {
    if (connecting) ++backend_.connectingNow;
  }
  ~ScriptedStore() override {
    if (connecting()) --backend_.connectingNow;
  }
  bool connecting() const override { return connectingLeft_ > 0; }
  int beginRead() override {
    backend_.calls.push_back("begin");
    ++backend_.openReads;
    return kSettingDbOk;
  }
  void endRead() override {
    backend_.calls.push_back("end");
    --backend_.openReads;
  }
  int selectWhere(const std::string&, std::list<SimGroup>&) override {
    ADD_FAILURE() << "the cache asks for no condition";
    return kSettingDbRefused;
  }
  int selectAll(std::list<SimGroup>& out) override {
    backend_.calls.push_back("select");
    ++backend_.selects;
    if (backend_.duringSelect) backend_.duringSelect();
    if (backend_.selectCode != kSettingDbOk) return backend_.selectCode;
    const std::lock_guard<std::mutex> lock(backend_.rows);
    out.insert(out.end(), backend_.groups.begin(), backend_.groups.end());
    return kSettingDbOk;
  }
  int selectGroup(const std::string&, std::list<SimGroup>&) override {
    ADD_FAILURE() << "the cache reads whole states";
    return kSettingDbRefused;
  }
  int changeToken(std::uint64_t& token) override {
    ADD_FAILURE() << "the cache asks through the two-step check";
    token = backend_.token;
    return kSettingDbOk;
  }
  int markState() override {
    if (const int code = connect(); code != kSettingDbOk) return code;
    backend_.calls.push_back("mark");
    marked_ = backend_.token;
    return kSettingDbOk;
  }
  int changedSinceMark(bool& changed) override {
    if (const int code = connect(); code != kSettingDbOk) return code;
    backend_.calls.push_back("check");
    ++backend_.checks;
    if (backend_.checkCode != kSettingDbOk) {
      const bool brief =
          !backend_.patience.empty() && backend_.patience.back() == StorePatience::kBrief;
      std::this_thread::sleep_for(brief ? std::chrono::milliseconds(kBriefStoreWaitMilliseconds)
                                        : backend_.checkStall);
      return backend_.checkCode;
    }
    changed = backend_.token != marked_;
    return kSettingDbOk;
  }
  bool locationReplaced() override { return backend_.replaced; }
  std::unique_ptr<oxilsettingsdb::SharedChangeCheck> sharedChangeCheck() override {
    if (!backend_.sharedCheck) return nullptr;
    return std::make_unique<TokenCheck>(backend_, marked_);
  }
  oxilsettingsdb::ChangeCheck changeCheck() const override { return backend_.kind; }
  void setPatience(StorePatience patience) override { backend_.patience.push_back(patience); }
  int loadAll(StoreRowSink& sink, StoreLoad& load) override {
    if (const int code = connect(); code != kSettingDbOk) return code;
    // The version read with the rows it names.
    const std::uint64_t version = backend_.token;
    const int code = loadThroughSelectAll(sink, load);
    load.logged = backend_.logged;
    load.epoch = 7;
    load.version = version;
    load.history = backend_.history;
    return code;
  }
  // Every group counts as changed: the cache's answer shows which way it
  // was loaded only through the calls.
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override {
    backend_.calls.push_back("changes");
    backend_.changesSince.push_back(since);
    if (!backend_.logged || epoch != 7) return loadAll(sink, load);
    if (since > backend_.token) {
      const int code = loadAll(sink, load);
      load.reason = oxilsettingsdb::FullLoadReason::kAheadOfStore;
      return code;
    }
    if (backend_.selectCode != kSettingDbOk) return backend_.selectCode;
    load = StoreLoad{};
    load.full = false;
    load.logged = true;
    load.epoch = 7;
    load.version = backend_.token;
    load.history = backend_.history;
    std::int64_t id = 0;
    for (const SimGroup& group : backend_.groups) {
      sink.changed(++id);
      sink.group(id, group.groupPath);
      for (const SimPara& para : group.params) sink.entry(id, id, para.name, para.value);
    }
    return kSettingDbOk;
  }
  void abandonAfterFork() noexcept override { ++backend_.abandoned; }
  bool hasChangeLog() const override { return backend_.logged; }
  const std::string& lastError() const override { return error_; }

 private:
  // Every group through selectAll(), as a backend without loads of its own
  // would deliver them.
  int loadThroughSelectAll(StoreRowSink& sink, StoreLoad& load) {
    load = StoreLoad{};
    std::list<SimGroup> groups;
    int code = beginRead();
    if (code != kSettingDbOk) return code;
    code = selectAll(groups);
    endRead();
    if (code != kSettingDbOk) return code;
    for (const SimGroup& group : groups) {
      const std::int64_t id = std::strtoll(group.groupId.c_str(), nullptr, 10);
      if (!sink.group(id, group.groupPath)) return kSettingDbTooLarge;
      std::int64_t entry = 0;
      for (const SimPara& para : group.params) {
        if (!sink.entry(id, ++entry, para.name, para.value)) return kSettingDbTooLarge;
      }
    }
    return kSettingDbOk;
  }

  // A call on a store still connecting goes on with the connect.
  int connect() {
    if (connectFailed_) return kSettingDbCannotOpen;
    if (connectingLeft_ == 0) return kSettingDbOk;
    if (--connectingLeft_ > 0) return kSettingDbQueryFailed;
    --backend_.connectingNow;
    connectFailed_ = !backend_.connectSucceeds;
    return connectFailed_ ? kSettingDbCannotOpen : kSettingDbOk;
  }

  Backend& backend_;
  const std::string error_;
  std::uint64_t marked_ = 0;
  int connectingLeft_;
  bool connectFailed_ = false;
};

class StoreCacheTest : public ::testing::Test {
 protected:
  StoreCacheTest() {
    backend_.groups = {SimGroup{"1", "/g/", {{"v", "1"}}}};
    makeCache({});
  }

  void makeCache(StoreCache::Options options) {
    options.clock = [this] { return CacheTime(now_.load()); };
    cache_ = std::make_unique<StoreCache>(
        [this](const std::string& location, std::unique_ptr<SettingsStore>& out) -> int {
          std::this_thread::sleep_for(backend_.openStall);
          ++backend_.opens;
          backend_.openedLocations.push_back(location);
          backend_.replaced = false;
          if (backend_.openCode != kSettingDbOk) return backend_.openCode;
          out = std::make_unique<ScriptedStore>(backend_);
          return kSettingDbOk;
        },
        std::move(options));
  }

  // The value of /g/'s "v" in the snapshot the cache hands out, "-" for
  // none, with "(stale)" after it when it is a stale answer.
  std::string value(const std::string& location = "store") {
    const StoreCache::Answer answer = cache_->current(location);
    if (!answer.snapshot) return "-";
    SettingsSnapshot::Params g;
    if (!answer.snapshot->group("/g/", g)) return "(no group)";
    return g.at("v") + (answer.stale ? " (stale)" : "");
  }

  void setValue(const std::string& v) { backend_.groups.front().params.front().value = v; }
  void advance(std::chrono::nanoseconds by) { now_ += by.count(); }
  void heal() { backend_.openCode = backend_.checkCode = backend_.selectCode = kSettingDbOk; }

  Backend backend_;
  std::atomic<std::int64_t> now_{1'000'000'000};
  std::unique_ptr<StoreCache> cache_;
};

TEST_F(StoreCacheTest, LoadsOnceThenOnlyChecksForChanges) {
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.opens, 1);
  EXPECT_EQ(backend_.selects, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.opens, 1);
  EXPECT_EQ(backend_.selects, 1);
  EXPECT_EQ(backend_.checks, 5);
  EXPECT_EQ(backend_.openReads, 0);
}

TEST_F(StoreCacheTest, TheStateIsMarkedBeforeTheReadThatLoadsIt) {
  EXPECT_EQ(value(), "1");
  ++backend_.token;
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"mark", "begin", "select", "end", "check",
                                                      "mark", "begin", "select", "end"}));
}

TEST_F(StoreCacheTest, AChangeReloadsOnceOnTheSameConnection) {
  EXPECT_EQ(value(), "1");
  setValue("2");
  EXPECT_EQ(value(), "1") << "unchanged store: answered from memory";
  ++backend_.token;
  EXPECT_EQ(value(), "2");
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

TEST_F(StoreCacheTest, AnEmptyLocationIsUnavailableAndReleasesTheConnection) {
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(value(""), "-");
  EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.opens, 2);
}

TEST_F(StoreCacheTest, ASnapshotHandedOutOutlivesAReload) {
  const auto before = cache_->current("store").snapshot;
  ASSERT_NE(before, nullptr);
  setValue("2");
  ++backend_.token;
  EXPECT_EQ(value(), "2");
  SettingsSnapshot::Params g;
  ASSERT_TRUE(before->group("/g/", g));
  EXPECT_EQ(g.at("v"), "1");
}

TEST_F(StoreCacheTest, ConcurrentCallersShareOneLoad) {
  constexpr int kThreads = 16;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const auto snapshot = cache_->current("store").snapshot;
        SettingsSnapshot::Params g;
        if (!snapshot || !snapshot->group("/g/", g) || g.at("v") != "1") wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(backend_.opens, 1);
  EXPECT_EQ(backend_.selects, 1);
}

// How a store fails, and whether that is an outage (answered stale within
// the bound) or a store that is gone or wrong (nothing, at once).
struct Failure {
  const char* what;
  const char* location;
  void (*breakIt)(Backend&);
  bool outage;
};

const Failure kFailures[] = {
    {"change check and reopen fail", "store",
     [](Backend& b) {
       b.checkCode = kSettingDbQueryFailed;
       b.openCode = kSettingDbQueryFailed;
     },
     true},
    {"changed, reload fails", "store",
     [](Backend& b) {
       ++b.token;
       b.selectCode = kSettingDbQueryFailed;
     },
     true},
    {"server unreachable", "postgresql://db1/settings",
     [](Backend& b) {
       b.replaced = true;
       b.openCode = kSettingDbCannotOpen;
     },
     true},
    {"file deleted", "/data/settings.db",
     [](Backend& b) {
       b.replaced = true;
       b.openCode = kSettingDbCannotOpen;
     },
     false},
    {"not a settings store", "store",
     [](Backend& b) {
       b.replaced = true;
       b.openCode = kSettingDbNotSettingsDb;
     },
     false},
    {"too large", "store",
     [](Backend& b) {
       ++b.token;
       b.selectCode = kSettingDbTooLarge;
     },
     false},
};

TEST_F(StoreCacheTest, OutagesAreAnsweredStaleWithinTheBoundAndOthersFailAtOnce) {
  for (const Failure& f : kFailures) {
    heal();
    makeCache({});
    ASSERT_EQ(value(f.location), "1") << f.what;
    advance(10s);
    f.breakIt(backend_);
    if (!f.outage) {
      EXPECT_EQ(value(f.location), "-") << f.what;
      heal();
      EXPECT_EQ(value(f.location), "1") << f.what << ": recovers at once";
      continue;
    }
    const StoreCache::Answer answer = cache_->current(f.location);
    EXPECT_TRUE(answer.stale) << f.what;
    EXPECT_EQ(answer.verifiedAt, CacheTime(now_.load()) - CacheTime(10s)) << f.what;
    advance(kDefaultStaleIfError - 10s);
    EXPECT_EQ(value(f.location), "1 (stale)") << f.what << ": at the bound";
    advance(1s);
    EXPECT_EQ(value(f.location), "-") << f.what << ": past the bound";
    EXPECT_EQ(backend_.openReads, 0) << f.what;
    // Recovers as soon as the store can be read again.
    heal();
    setValue("2");
    ++backend_.token;
    EXPECT_EQ(value(f.location), "2") << f.what;
    setValue("1");
    ++backend_.token;
  }
}

TEST_F(StoreCacheTest, AFailingServerConnectionIsReplacedInTheSameLookup) {
  const std::string server = "postgresql://db1/settings";
  ASSERT_EQ(value(server), "1");
  backend_.checkCode = kSettingDbQueryFailed;  // a broken connection
  setValue("2");
  EXPECT_EQ(value(server), "2");
  EXPECT_EQ(backend_.opens, 2);
  // An SQLite file's connection is not reopened for it: the lookup would
  // only wait out the same lock again.
  ASSERT_EQ(value(), "2");
  EXPECT_EQ(value(), "2 (stale)");
  EXPECT_EQ(backend_.opens, 3);
}

// A store with the change log: after a change, the changes since the
// snapshot's version on the connection that loaded it; after a reopen, the
// whole tree.
TEST_F(StoreCacheTest, ChangesAreAskedForOnTheLoadingConnectionOnly) {
  backend_.logged = true;
  makeCache({});
  ASSERT_EQ(value(), "1");
  EXPECT_TRUE(backend_.changesSince.empty()) << "the first load is whole";
  const std::uint64_t loaded = backend_.token;
  setValue("2");
  ++backend_.token;
  EXPECT_EQ(value(), "2");
  ASSERT_EQ(backend_.changesSince.size(), 1u);
  EXPECT_EQ(backend_.changesSince[0], loaded);
  EXPECT_EQ(backend_.selects, 1) << "no whole load for the change";
  backend_.replaced = true;
  setValue("3");
  ++backend_.token;
  EXPECT_EQ(value(), "3");
  EXPECT_EQ(backend_.changesSince.size(), 1u) << "whole after the reopen";
  EXPECT_EQ(backend_.selects, 2);
  setValue("4");
  ++backend_.token;
  EXPECT_EQ(value(), "4");
  EXPECT_EQ(backend_.changesSince.size(), 2u);
  // A store without the log is loaded whole each time.
  backend_.logged = false;
  makeCache({});
  ASSERT_EQ(value(), "4");
  setValue("5");
  ++backend_.token;
  EXPECT_EQ(value(), "5");
  EXPECT_EQ(backend_.changesSince.size(), 2u);
}

TEST_F(StoreCacheTest, ARowPastTheLoadBoundFailsTheLoad) {
  StoreCache::Options options;
  options.loadBound = 4096;
  makeCache(options);
  ASSERT_EQ(value(), "1");
  setValue(std::string(8192, 'x'));
  ++backend_.token;
  EXPECT_EQ(value(), "-") << "too large is no outage";
  setValue("2");
  ++backend_.token;
  EXPECT_EQ(value(), "2");
}

// During an outage on a real clock: only the first lookup waits out the
// store's bound; the retries wait briefly, and a server's reopens are
// spaced out, each host at its own random times.
TEST_F(StoreCacheTest, DuringAnOutageOnlyTheFirstLookupWaitsItsBound) {
  for (const std::string location : {"store", "postgresql://db1/settings"}) {
    heal();
    backend_.checkStall = 300ms;
    StoreCache::Options options;
    options.retryInterval = 20ms;
    options.reopenBackoffBound = 160ms;
    cache_ = std::make_unique<StoreCache>(
        [this](const std::string&, std::unique_ptr<SettingsStore>& out) -> int {
          ++backend_.opens;
          if (backend_.openCode != kSettingDbOk) return backend_.openCode;
          out = std::make_unique<ScriptedStore>(backend_);
          return kSettingDbOk;
        },
        options);
    ASSERT_EQ(value(location), "1") << location;
    backend_.checkCode = kSettingDbQueryFailed;
    backend_.openCode = kSettingDbCannotOpen;  // refused at once
    backend_.patience.clear();
    const int opens = backend_.opens;
    std::string answer;
    const auto start = std::chrono::steady_clock::now();
    auto took = [&] {
      const auto begin = std::chrono::steady_clock::now();
      answer = value(location);
      return std::chrono::steady_clock::now() - begin;
    };
    EXPECT_GE(took(), 300ms) << location << ": the first meets the bound";
    EXPECT_EQ(answer, "1 (stale)") << location;
    ASSERT_FALSE(backend_.patience.empty());
    EXPECT_EQ(backend_.patience.front(), StorePatience::kBounded) << location;
    auto longest = std::chrono::steady_clock::duration::zero();
    int lookups = 0;
    while (std::chrono::steady_clock::now() - start < 1300ms) {
      longest = std::max(longest, took());
      EXPECT_EQ(answer, "1 (stale)") << location;
      ++lookups;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(longest, 3 * 50ms) << location << " after " << lookups << " lookups";
    for (std::size_t i = 1; i < backend_.patience.size(); ++i) {
      EXPECT_EQ(backend_.patience[i], StorePatience::kBrief) << location << " use " << i;
    }
    if (location == "store") {
      EXPECT_EQ(backend_.opens, opens) << "an SQLite connection is kept";
      EXPECT_GT(backend_.patience.size(), 5u) << "retried on it";
    } else {
      // One at once, then spaced: 20..40, 80, 160, 160.. ms in about a second,
      // not one per retry interval.
      EXPECT_GE(backend_.opens - opens, 4) << location;
      EXPECT_LE(backend_.opens - opens, 14) << location;
    }
  }
}

TEST_F(StoreCacheTest, AReopenBegunBrieflyIsKeptUntilItIsMadeOrFails) {
  const std::string server = "postgresql://db1/settings";
  StoreCache::Options options;
  options.briefOpen = [this](const std::string&, std::unique_ptr<SettingsStore>& out) {
    ++backend_.briefOpens;
    EXPECT_EQ(backend_.connectingNow, 0) << "a reopen while another is still connecting";
    out = std::make_unique<ScriptedStore>(backend_, /*connecting=*/true);
    return kSettingDbOk;
  };
  makeCache(options);
  ASSERT_EQ(value(server), "1");
  backend_.checkCode = kSettingDbQueryFailed;
  backend_.openCode = kSettingDbCannotOpen;
  backend_.patience.clear();
  // The first lookup reopens at once, with the opener that may wait.
  EXPECT_EQ(value(server), "1 (stale)");
  EXPECT_EQ(backend_.opens, 2);
  EXPECT_EQ(backend_.briefOpens, 0);
  // Each attempt is asked at each retry until it fails (connectUses
  // retries), then the backoff spaces the next: 8 s of lookups see far fewer
  // attempts than retries, and no store call that may wait.
  int uses = 0;
  for (int step = 0; step < 800; ++step) {
    advance(10ms);
    ASSERT_EQ(value(server), "1 (stale)") << "step " << step;
  }
  uses = static_cast<int>(backend_.patience.size());
  EXPECT_EQ(backend_.opens, 2) << "no reopen that may wait";
  EXPECT_GE(backend_.briefOpens, 2);
  EXPECT_LE(backend_.briefOpens, 7);
  // The backoff is random, so the last attempt may still be under way.
  EXPECT_LE(backend_.connectingNow, 1);
  EXPECT_GE(uses, (backend_.briefOpens - backend_.connectingNow) * backend_.connectUses)
      << "each attempt that ended was asked to its end";
  for (std::size_t i = 1; i < backend_.patience.size(); ++i) {
    EXPECT_EQ(backend_.patience[i], StorePatience::kBrief) << "use " << i;
  }
  // The server comes back, changed meanwhile: the attempt under way (or
  // the next) is made and loads it.
  heal();
  backend_.connectSucceeds = true;
  setValue("2");
  ++backend_.token;
  int lookups = 0;
  while (value(server) != "2" && lookups < 2000) {
    advance(10ms);
    ++lookups;
  }
  EXPECT_LT(lookups, 2000) << "never seen again";
  const int opened = backend_.briefOpens;
  advance(1s);
  EXPECT_EQ(value(server), "2");
  EXPECT_EQ(backend_.briefOpens, opened) << "the connection made is kept";
  EXPECT_EQ(backend_.connectingNow, 0);
}

TEST_F(StoreCacheTest, ReopensOfHostsThatLostOneServerAreSpreadOut) {
  const std::string server = "postgresql://db1/settings";
  std::vector<std::vector<std::int64_t>> times;
  for (int host = 0; host < 4; ++host) {
    heal();
    makeCache({});
    ASSERT_EQ(value(server), "1");
    backend_.checkCode = kSettingDbQueryFailed;
    backend_.openCode = kSettingDbCannotOpen;
    times.emplace_back();
    int opens = backend_.opens;
    for (int step = 0; step < 2000; ++step) {  // 20 s of lookups every 10 ms
      EXPECT_EQ(value(server), step == 0 ? "1 (stale)" : "1 (stale)");
      if (backend_.opens != opens) times.back().push_back(now_.load() / 1'000'000);
      opens = backend_.opens;
      advance(10ms);
    }
    EXPECT_LE(times.back().size(), 12u) << "host " << host << ": spaced out";
  }
  int alike = 0;
  for (int host = 1; host < 4; ++host) alike += times[host] == times[0] ? 1 : 0;
  EXPECT_LT(alike, 3) << "every host at the same times";
}

// Hosts whose one server broke under them: with a spread set, the first
// reopen is not at once but at a random point of it, answering stale until
// then, so that the hosts do not reconnect in one wave.
TEST_F(StoreCacheTest, TheFirstReopenAfterAServerBrokeIsSpreadOut) {
  const std::string server = "postgresql://db1/settings";
  std::vector<std::int64_t> firstReopenMs;
  for (int host = 0; host < 6; ++host) {
    heal();
    StoreCache::Options options;
    options.firstReopenSpread = 2000ms;
    makeCache(options);
    ASSERT_EQ(value(server), "1");
    const int opens = backend_.opens;
    backend_.checkCode = kSettingDbQueryFailed;
    const std::int64_t broke = now_.load();
    EXPECT_EQ(value(server), "1 (stale)");
    EXPECT_EQ(backend_.opens, opens) << "host " << host << ": reopened at once";
    // The server is back for the reopen; the broken connection stays broken.
    backend_.openCode = kSettingDbOk;
    std::int64_t reopened = -1;
    for (int step = 0; step < 300 && reopened < 0; ++step) {
      advance(10ms);
      value(server);
      if (backend_.opens != opens) reopened = (now_.load() - broke) / 1'000'000;
    }
    ASSERT_GE(reopened, 0) << "host " << host << ": never reopened";
    EXPECT_LE(reopened, 2000 + 300) << "host " << host << ": past the spread and a retry";
    firstReopenMs.push_back(reopened);
  }
  std::sort(firstReopenMs.begin(), firstReopenMs.end());
  EXPECT_GT(firstReopenMs.back() - firstReopenMs.front(), 200) << "every host at once";
}

TEST_F(StoreCacheTest, ZeroTurnsStaleAnswersOff) {
  StoreCache::Options options;
  options.staleIfError = 0s;
  makeCache(options);
  ASSERT_EQ(value(), "1");
  backend_.checkCode = kSettingDbQueryFailed;
  backend_.openCode = kSettingDbQueryFailed;
  EXPECT_EQ(value(), "-");
  // Every lookup asks the store again, as without the bound (on the same
  // connection: an SQLite one does not break).
  const int asked = backend_.checks;
  EXPECT_EQ(value(), "-");
  EXPECT_EQ(backend_.checks, asked + 1);
  EXPECT_EQ(backend_.opens, 1);
  heal();
  EXPECT_EQ(value(), "1");
}

TEST_F(StoreCacheTest, DuringAnOutageTheStoreIsAskedOncePerRetryInterval) {
  ASSERT_EQ(value(), "1");
  backend_.checkCode = kSettingDbQueryFailed;
  backend_.openCode = kSettingDbQueryFailed;
  EXPECT_EQ(value(), "1 (stale)");
  const int asked = backend_.opens + backend_.checks;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(value(), "1 (stale)");
  EXPECT_EQ(backend_.opens + backend_.checks, asked) << "no store call within the interval";
  advance(kOutageRetryInterval);
  EXPECT_EQ(value(), "1 (stale)");
  EXPECT_EQ(backend_.opens + backend_.checks, asked + 1) << "one call after the interval";
  EXPECT_EQ(backend_.opens, 1) << "on the same connection";
  // The store is back, and was changed meanwhile: the next try sees it.
  heal();
  setValue("2");
  ++backend_.token;
  EXPECT_EQ(value(), "1 (stale)") << "within the interval";
  advance(kOutageRetryInterval);
  EXPECT_EQ(value(), "2");
  EXPECT_EQ(value(), "2");
  EXPECT_EQ(backend_.openReads, 0);
}

TEST_F(StoreCacheTest, TheStaleBoundFromTheEnvironment) {
  const std::pair<const char*, long long> cases[] = {
      {nullptr, 300},
      {"", 300},
      {"0", 0},
      {"45", 45},
      {"2147483647", 2147483647},
      {"-1", 300},
      {" 5", 300},
      {"5s", 300},
      {"2147483648", 300},
      {"99999999999999999999", 300},
      {"+5", 300},
      {"0x10", 300},
      {"5 ", 300},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(staleIfErrorFrom(text).count(), seconds) << (text ? text : "(unset)");
    // Malformed: set, and not the number it reads as (only "300" gives 300).
    bool malformed = false;
    staleIfErrorFrom(text, &malformed);
    EXPECT_EQ(malformed, text != nullptr && (seconds == 300) != (std::string(text) == "300"))
        << (text ? text : "(unset)");
  }
}

// A store with a shared check: warm lookups run it themselves and never
// ask the connection; a change reloads once, a location that no longer
// names the store as checked goes to the connection's own identity check.
TEST_F(StoreCacheTest, WarmLookupsRunTheSharedCheckWithoutTheConnection) {
  backend_.sharedCheck = true;
  ASSERT_EQ(value(), "1");
  const std::vector<std::string> loaded = backend_.calls;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.calls, loaded) << "no call on the connection";
  setValue("2");
  EXPECT_EQ(value(), "1") << "unchanged token: answered from memory";
  ++backend_.token;
  EXPECT_EQ(value(), "2");
  EXPECT_EQ(value(), "2");
  EXPECT_EQ(backend_.selects, 2);
  EXPECT_EQ(backend_.checks, 1) << "the reload's own check, once";
  // The path looks otherwise: the connection decides, and it was replaced.
  backend_.sameLocation = false;
  setValue("3");
  EXPECT_EQ(value(), "2") << "the connection says it is the same store";
  backend_.replaced = true;
  EXPECT_EQ(value(), "3");
  EXPECT_EQ(backend_.opens, 2);
  backend_.sameLocation = true;
  const int selects = backend_.selects;
  EXPECT_EQ(value(), "3");
  EXPECT_EQ(backend_.selects, selects);
}

// Threads that look up, lent or shared, while another thread commits: none
// answers a value older than the last commit that had returned before its
// lookup began, and each commit is loaded at most once.
TEST_F(StoreCacheTest, ThreadsOnAWarmRecordNeverAnswerOlderThanAReturnedCommit) {
  backend_.sharedCheck = true;
  ASSERT_EQ(value(), "1");
  constexpr int kCommits = 300;
  std::atomic<int> committed{1};
  std::atomic<bool> done{false};
  std::atomic<int> older{0};
  std::atomic<int> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        const int before = committed.load();
        int got = -1;
        SettingsSnapshot::Params g;
        if (t % 2 == 0) {
          ReadScope scope;
          const StoreCache::Answer answer = cache_->current("store", scope);
          if (answer.snapshot && answer.snapshot->group("/g/", g)) got = std::stoi(g.at("v"));
        } else {
          const StoreCache::Answer answer = cache_->current("store");
          if (answer.snapshot && answer.snapshot->group("/g/", g)) got = std::stoi(g.at("v"));
        }
        if (got < before) older.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  for (int v = 2; v <= kCommits; ++v) {
    {
      const std::lock_guard<std::mutex> lock(backend_.rows);
      backend_.groups.front().params.front().value = std::to_string(v);
      ++backend_.token;
    }
    committed.store(v);
    if (v % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  done = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(older.load(), 0) << "of " << lookups.load() << " lookups";
  EXPECT_EQ(value(), std::to_string(kCommits));
  EXPECT_LE(backend_.selects, kCommits) << "a reload per commit at most";
}

// A store that comes back at an older version of the same epoch (a standby
// behind what this host answered), on the same connection or after a
// reopen: the held snapshot is answered, stale and marked behind, until the
// store moves past it.
TEST_F(StoreCacheTest, AStoreBehindTheSnapshotDoesNotTakeTheHostBackInTime) {
  const std::string server = "host=db dbname=settings";
  for (const bool reopen : {false, true}) {
    const std::string how = reopen ? "after a reopen" : "on the same connection";
    heal();
    backend_.logged = true;
    backend_.token = 5;
    setValue("v5");
    makeCache({});
    ASSERT_EQ(value(server), "v5") << how;
    backend_.token = 4;
    setValue("v4");
    backend_.replaced = reopen;
    StoreCache::Answer answer = cache_->current(server);
    ASSERT_TRUE(answer.snapshot) << how;
    SettingsSnapshot::Params g;
    ASSERT_TRUE(answer.snapshot->group("/g/", g));
    EXPECT_EQ(g.at("v"), "v5") << how;
    EXPECT_TRUE(answer.stale && answer.behind) << how;
    advance(kOutageRetryInterval);
    EXPECT_EQ(value(server), "v5 (stale)") << how << ": still behind";
    advance(kDefaultStaleIfError);
    EXPECT_EQ(value(server), "-") << how << ": past the stale bound, never the older state";
    backend_.token = 6;
    setValue("v6");
    advance(kOutageRetryInterval);
    answer = cache_->current(server);
    ASSERT_TRUE(answer.snapshot) << how;
    EXPECT_FALSE(answer.stale || answer.behind) << how;
    EXPECT_EQ(value(server), "v6") << how;
  }
}

// A new connection goes on from the snapshot's version where its server
// says the snapshot's history; another history is read whole, and one
// older than the snapshot's (the old primary, or its standby, after a
// promotion) is not taken whatever its version, while a later one (the
// promoted server) is, even behind.
TEST_F(StoreCacheTest, AReopenGoesOnAlongTheServersHistory) {
  const std::string server = "host=db1,db2 dbname=settings";
  const oxilsettingsdb::StoreHistory first{42, 1}, promoted{42, 2}, otherCluster{43, 1};
  struct Case {
    const char* what;
    oxilsettingsdb::StoreHistory reached;
    std::uint64_t version;
    bool changeSet;  // asked for the changes since the held version, and took them
    bool taken;
  } cases[] = {
      {"the same history", first, 8, true, true},
      {"a later history, behind", promoted, 4, false, true},
      {"another cluster", otherCluster, 9, false, true},
      {"a server that tells no timeline", {42, 0}, 9, false, true},
  };
  for (const Case& c : cases) {
    heal();
    backend_.logged = true;
    backend_.history = first;
    backend_.token = 5;
    setValue("v5");
    makeCache({});
    ASSERT_EQ(value(server), "v5") << c.what;
    const std::uint64_t loads = cache_->current(server).fullLoads;
    backend_.history = c.reached;
    backend_.token = c.version;
    setValue("new");
    backend_.replaced = true;
    backend_.changesSince.clear();
    const StoreCache::Answer answer = cache_->current(server);
    EXPECT_EQ(value(server), c.taken ? "new" : "v5 (stale)") << c.what;
    EXPECT_EQ(!backend_.changesSince.empty() && backend_.changesSince.front() == 5 &&
                  answer.fullLoads == loads,
              c.changeSet)
        << c.what;
  }
  // Promoted, then the old primary's history again: never taken.
  heal();
  backend_.logged = true;
  backend_.history = promoted;
  backend_.token = 5;
  setValue("v5");
  makeCache({});
  ASSERT_EQ(value(server), "v5");
  backend_.history = first;
  backend_.token = 9;
  setValue("old primary");
  backend_.replaced = true;
  StoreCache::Answer answer = cache_->current(server);
  EXPECT_TRUE(answer.stale && answer.behind);
  EXPECT_EQ(value(server), "v5 (stale)");
  advance(kDefaultStaleIfError + kOutageRetryInterval);
  EXPECT_EQ(value(server), "-") << "past the stale bound, never the older history";
}

// An SQLite file has no server to lag: at an older version it was put back
// (a copy restored without a renew), and that is what the store holds.
TEST_F(StoreCacheTest, AFileAtAnOlderVersionIsTheStoresState) {
  backend_.logged = true;
  backend_.token = 5;
  setValue("v5");
  makeCache({});
  ASSERT_EQ(value(), "v5");
  backend_.token = 4;
  setValue("v4");
  const StoreCache::Answer answer = cache_->current("store");
  ASSERT_TRUE(answer.snapshot);
  EXPECT_FALSE(answer.stale || answer.behind);
  EXPECT_EQ(value(), "v4");
}

TEST_F(StoreCacheTest, TheLastWholeLoadAndItsReasonAreAnswered) {
  backend_.logged = true;
  makeCache({});
  StoreCache::Answer answer = cache_->current("store");
  EXPECT_EQ(answer.fullLoads, 1u);
  EXPECT_EQ(answer.lastFullLoad, oxilsettingsdb::FullLoadReason::kAsked);
  ++backend_.token;
  answer = cache_->current("store");
  EXPECT_EQ(answer.fullLoads, 1u) << "changes, not a whole load";
  backend_.replaced = true;
  ++backend_.token;
  answer = cache_->current("store");
  EXPECT_EQ(answer.fullLoads, 2u);
  EXPECT_EQ(answer.lastFullLoad, oxilsettingsdb::FullLoadReason::kReopen);
  // A whole load that the store chose keeps the store's reason.
  backend_.replaced = false;
  backend_.token = 3;
  backend_.logged = false;
  ++backend_.token;
  answer = cache_->current("store");
  EXPECT_EQ(answer.fullLoads, 3u);
  EXPECT_EQ(answer.lastFullLoad, oxilsettingsdb::FullLoadReason::kNoLog);
}

// Eight lookups on a cold cache whose server accepts and never answers
// (each connect fails after its bound): the failed connect answers every
// lookup waiting on it at once, so none waits for a connect of its own
// after it.
TEST_F(StoreCacheTest, AFailedConnectAnswersTheLookupsWaitingOnIt) {
  const std::string server = "postgresql://db1/settings";
  backend_.openCode = kSettingDbCannotOpen;
  backend_.openStall = 300ms;
  std::atomic<int> ready{0};
  std::vector<std::thread> lookups;
  std::vector<std::chrono::steady_clock::duration> took(8);
  std::vector<std::string> answers(8);
  for (int t = 0; t < 8; ++t) {
    lookups.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 8) std::this_thread::yield();
      const auto start = std::chrono::steady_clock::now();
      answers[t] = value(server);
      took[t] = std::chrono::steady_clock::now() - start;
    });
  }
  for (std::thread& t : lookups) t.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(answers[t], "-") << "lookup " << t;
    EXPECT_LT(took[t], 3 * backend_.openStall) << "lookup " << t;
  }
  EXPECT_LE(backend_.opens, 2) << "connects tried";
}

// A store whose check needs the connection (change notices): one lookup
// asks it at most every kConnectionCheckInterval; the others answer from
// the last check, and a change is seen within twice the interval.
TEST_F(StoreCacheTest, ANoticeCheckIsMadeByOneLookupPerInterval) {
  backend_.kind = oxilsettingsdb::ChangeCheck::kNotices;
  ASSERT_EQ(value(), "1");
  const int checks = backend_.checks;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.checks, checks) << "within the interval";
  advance(kConnectionCheckInterval);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(value(), "1");
  EXPECT_EQ(backend_.checks, checks + 1) << "one check for the interval";
  setValue("2");
  ++backend_.token;
  advance(kConnectionCheckInterval);
  EXPECT_EQ(value(), "2") << "the check of this interval sees the change";
  const StoreCache::Answer answer = cache_->current("store");
  EXPECT_EQ(answer.verifiedAt, CacheTime(now_.load()));
}

// A lookup that reloads slowly, and what another thread's lookup meets
// meanwhile.
class SlowReloadTest : public StoreCacheTest {
 protected:
  // Starts a lookup that sits in selectAll() until release().
  void startSlowReload() {
    ASSERT_EQ(value(), "1");
    backend_.duringSelect = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      inside_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
    setValue("2");
    ++backend_.token;
    slow_ = std::thread([this] { slowAnswer_ = value(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return inside_; });
  }
  void release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    slow_.join();
  }
  // Starts two more lookups, which wait for the slow one's turn.
  void startWaiters() {
    for (int i = 0; i < 2; ++i)
      waiters_[i] = std::thread([this, i] { waiterAnswers_[i] = value(); });
    while (cache_->waitingForTurn() < 2) std::this_thread::sleep_for(1ms);
  }
  void joinWaiters() {
    for (std::thread& t : waiters_) t.join();
  }
  // How long another thread's lookup took, and its answer.
  std::chrono::milliseconds timedLookup(std::string& answer) {
    const auto start = std::chrono::steady_clock::now();
    answer = value();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
  std::thread slow_;
  std::string slowAnswer_;
  std::thread waiters_[2];
  std::string waiterAnswers_[2];
};

// Lookups that begin after the commit, while another thread reloads for
// it: they wait for that reload however long it takes and answer it, never
// the state before, although a stale answer would be allowed.
TEST_F(SlowReloadTest, LookupsWaitForAnotherThreadsReloadAndAnswerIt) {
  startSlowReload();
  startWaiters();
  std::this_thread::sleep_for(5 * kTurnWaitForStale);
  EXPECT_EQ(cache_->waitingForTurn(), 2) << "still waiting for the reload";
  const int selects = backend_.selects;
  release();
  joinWaiters();
  EXPECT_EQ(slowAnswer_, "2");
  EXPECT_EQ(waiterAnswers_[0], "2");
  EXPECT_EQ(waiterAnswers_[1], "2");
  EXPECT_EQ(backend_.selects, selects) << "the reload's result, no load of their own";
}

// The reload meets an outage: the waiters answer stale at once, without
// waiting out the store's bound a second time.
TEST_F(SlowReloadTest, WaitersOfAReloadThatMeetsAnOutageAnswerStaleWithoutAskingAgain) {
  startSlowReload();
  startWaiters();
  backend_.selectCode = kSettingDbQueryFailed;
  const std::size_t calls = backend_.calls.size();
  const auto released = std::chrono::steady_clock::now();
  release();
  joinWaiters();
  // Every waiter is woken by the outage, not by its own wait's end (25 s).
  EXPECT_LT(std::chrono::steady_clock::now() - released, 5s);
  EXPECT_EQ(slowAnswer_, "1 (stale)");
  EXPECT_EQ(waiterAnswers_[0], "1 (stale)");
  EXPECT_EQ(waiterAnswers_[1], "1 (stale)");
  EXPECT_EQ(backend_.calls.size(), calls + 1) << "only the reload's end";
}

TEST_F(SlowReloadTest, WithoutStaleAnswersAnotherLookupWaitsForTheReload) {
  StoreCache::Options options;
  options.staleIfError = 0s;
  makeCache(options);
  startSlowReload();
  std::thread releaser([this] {
    std::this_thread::sleep_for(100ms);
    release();
  });
  std::string answer;
  const auto took = timedLookup(answer);
  releaser.join();
  EXPECT_EQ(answer, "2") << "the reload's answer, after it";
  EXPECT_GE(took, 90ms);
}

// Two lookups that arrive during the reload: the first to take the turn
// after it checks, and the other answers from that check, which began after
// it did; neither answers from the reload that began before them.
TEST_F(SlowReloadTest, LookupsWaitingTogetherShareTheNextCheck) {
  StoreCache::Options options;
  options.staleIfError = 0s;
  makeCache(options);
  startSlowReload();
  startWaiters();
  const int checks = backend_.checks;
  release();
  joinWaiters();
  EXPECT_EQ(waiterAnswers_[0], "2");
  EXPECT_EQ(waiterAnswers_[1], "2");
  EXPECT_EQ(backend_.checks, checks + 1);
  EXPECT_EQ(backend_.selects, 2);
}

TEST_F(SlowReloadTest, AWaitForTheTurnEndsAtItsBound) {
  StoreCache::Options options;
  options.staleIfError = 0s;
  options.turnWaitBound = 150ms;
  makeCache(options);
  startSlowReload();
  std::string answer;
  const auto took = timedLookup(answer);
  EXPECT_EQ(answer, "-");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 450ms);
  release();
}

// A child forked while another thread holds the store turn inside a read:
// it must not wait for a turn nobody there will give back, and must not
// close the inherited connection.
TEST_F(SlowReloadTest, AChildAfterForkStartsFresh) {
  startSlowReload();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    backend_.duringSelect = nullptr;
    cache_->abandonAfterFork();
    const int abandonedThere = backend_.abandoned;
    const int opensBefore = backend_.opens;
    const std::string answer = value();
    std::_Exit(answer == "2" && abandonedThere == 1 && backend_.opens == opensBefore + 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  release();
  EXPECT_EQ(slowAnswer_, "2");
  EXPECT_EQ(backend_.abandoned, 0) << "the parent's connection is untouched";
}

}  // namespace
}  // namespace oxilsettingscache
