#include "ForkGatedStore.h"

#include <new>
#include <utility>

#include "ForkGate.h"
#include "SqliteStoreImpl.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

// The one place that decides which of the SQLite reader's calls run inside
// the fork gate: every call that may reach SQLite does. What passes it by
// makes no SQLite call: the warm paths of the two checks of every lookup
// (so that a warm lookup writes no shared counter), the answers from
// members (connecting(), changeCheck(), lastError()), and
// abandonAfterFork(), which the child's fork handlers call in whatever
// order they come. The lock-wait callback steps out of the gate while it
// sleeps (ForkGate::LockWait, in SqliteConnection.cpp). It is no
// SettingsStoreWrapper: a call added to the seam is to be decided here,
// which the seam's pure methods make the compiler ask for.
class ForkGatedStore final : public SettingsStore {
 public:
  ~ForkGatedStore() override {
    const ForkGate::Scope gate;
    // Closed here by hand: members are destroyed only after this body, when the scope has already
    // left the gate.
    inner_.reset();
  }

  int open(const std::string& location, std::string& error, StorePatience patience) {
    const ForkGate::Scope gate;
    return SqliteStore::open(location, patience, inner_, error);
  }

  int beginRead() override {
    const ForkGate::Scope gate;
    return inner_->beginRead();
  }
  void endRead() override {
    const ForkGate::Scope gate;
    inner_->endRead();
  }
  int selectWhere(const std::string& condition, std::list<SimGroup>& out) override {
    const ForkGate::Scope gate;
    return inner_->selectWhere(condition, out);
  }
  int selectAll(std::list<SimGroup>& out) override {
    const ForkGate::Scope gate;
    return inner_->selectAll(out);
  }
  int selectGroup(const std::string& path, std::list<SimGroup>& out) override {
    const ForkGate::Scope gate;
    return inner_->selectGroup(path, out);
  }
  int loadAll(StoreRowSink& sink, StoreLoad& load) override {
    const ForkGate::Scope gate;
    return inner_->loadAll(sink, load);
  }
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink& sink,
                       StoreLoad& load) override {
    const ForkGate::Scope gate;
    return inner_->loadChangesSince(epoch, since, sink, load);
  }
  bool hasChangeLog() const override {
    const ForkGate::Scope gate;
    return inner_->hasChangeLog();
  }
  void setPatience(StorePatience patience) override {
    const ForkGate::Scope gate;
    inner_->setPatience(patience);
  }
  bool connecting() const override { return inner_->connecting(); }
  int changeToken(std::uint64_t& token) override {
    const ForkGate::Scope gate;
    return inner_->changeToken(token);
  }
  int markState() override {
    const ForkGate::Scope gate;
    return inner_->markState();
  }
  int changedSinceMark(bool& changed) override {
    if (inner_->warmChangedSinceMark(changed)) return kSettingDbOk;
    const ForkGate::Scope gate;
    return inner_->changedSinceMark(changed);
  }
  bool locationReplaced() override {
    if (bool replaced = false; inner_->warmLocationReplaced(replaced)) return replaced;
    const ForkGate::Scope gate;
    return inner_->locationReplaced();
  }
  // The check it hands out makes no SQLite call; making it may.
  std::unique_ptr<SharedChangeCheck> sharedChangeCheck() override {
    const ForkGate::Scope gate;
    return inner_->sharedChangeCheck();
  }
  void abandonAfterFork() noexcept override { inner_->abandonAfterFork(); }
  ChangeCheck changeCheck() const override { return inner_->changeCheck(); }
  const std::string& lastError() const override { return inner_->lastError(); }

 private:
  std::unique_ptr<SqliteStore> inner_;
};

}  // namespace

int openForkGatedSqliteStore(const std::string& location, std::unique_ptr<SettingsStore>& out,
                             std::string& error, StorePatience patience) {
  out.reset();
  std::unique_ptr<ForkGatedStore> store(new (std::nothrow) ForkGatedStore);
  if (!store) {
    error = "out of memory";
    return kSettingDbQueryFailed;
  }
  const int code = store->open(location, error, patience);
  if (code == kSettingDbOk) out = std::move(store);
  return code;
}

}  // namespace oxilsettingsdb
