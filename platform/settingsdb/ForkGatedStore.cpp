#include "ForkGatedStore.h"

#include <new>
#include <utility>

#include "ForkGate.h"
#include "SqliteStore.h"
#include "settingsdb/SettingDbCodes.h"

namespace oxilsettingsdb {
namespace {

class ForkGatedStore final : public SettingsStore {
 public:
  ~ForkGatedStore() override {
    const ForkGate::Scope gate;
    inner_.reset();
  }

  int open(const std::string& location, std::string& error, StorePatience patience) {
    const ForkGate::Scope gate;
    return openSqliteStore(location, inner_, error, patience);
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
  // The SQLite store gates these itself, past their warm paths, which make
  // no SQLite call: a warm lookup then touches no shared counter.
  int changedSinceMark(bool& changed) override { return inner_->changedSinceMark(changed); }
  bool locationReplaced() override { return inner_->locationReplaced(); }
  // Gated by the store itself; the check it hands out makes no SQLite call.
  std::unique_ptr<SharedChangeCheck> sharedChangeCheck() override {
    return inner_->sharedChangeCheck();
  }
  void abandonAfterFork() noexcept override { inner_->abandonAfterFork(); }
  ChangeCheck changeCheck() const override { return inner_->changeCheck(); }
  const std::string& lastError() const override { return inner_->lastError(); }

 private:
  std::unique_ptr<SettingsStore> inner_;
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
