#include "settingscache/StoreCache.h"

#include <list>
#include <utility>

#include "settingsdb/SettingDbCodes.h"

namespace OxilSetting::cache {
namespace {

// Ends the store's read transaction on every way out.
class ReadTransaction {
 public:
  explicit ReadTransaction(SettingsStore& store) : store_(store), code_(store.beginRead()) {}
  ~ReadTransaction() {
    if (code_ == kSettingDbOk) store_.endRead();
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  int code() const { return code_; }

 private:
  SettingsStore& store_;
  const int code_;
};

}  // namespace

StoreCache::StoreCache(Opener open) : open_(std::move(open)) {}

std::shared_ptr<const SettingsSnapshot> StoreCache::current(const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cachedIsCurrent(location)) return snapshot_;
  return reload(location);
}

bool StoreCache::cachedIsCurrent(const std::string& location) {
  if (!store_) return false;
  if (location != location_ || store_->locationReplaced()) {
    drop();
    return false;
  }
  std::uint64_t token = 0;
  if (store_->changeToken(token) != kSettingDbOk) {
    // A connection that cannot tell whether the store changed is not
    // trusted any further.
    drop();
    return false;
  }
  return snapshot_ && token == token_;
}

std::shared_ptr<const SettingsSnapshot> StoreCache::reload(const std::string& location) {
  snapshot_.reset();
  if (location.empty()) {
    drop();
    return nullptr;
  }
  if (!store_) {
    if (open_(location, store_) != kSettingDbOk || !store_) {
      drop();
      return nullptr;
    }
    location_ = location;
  }
  std::uint64_t token = 0;
  std::list<SimGroup> groups;
  int code;
  {
    // The token is read with the groups, so that it belongs to their state:
    // a change committed meanwhile shows as a new token at the next check.
    ReadTransaction read(*store_);
    code = read.code();
    if (code == kSettingDbOk) code = store_->changeToken(token);
    if (code == kSettingDbOk) code = store_->selectAll(groups);
  }
  if (code != kSettingDbOk) {
    drop();
    return nullptr;
  }
  snapshot_ = std::make_shared<const SettingsSnapshot>(groups);
  token_ = token;
  return snapshot_;
}

void StoreCache::drop() {
  snapshot_.reset();
  store_.reset();
  location_.clear();
}

}  // namespace OxilSetting::cache
