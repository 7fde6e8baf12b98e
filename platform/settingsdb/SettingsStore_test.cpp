/*
 * Checks that SettingsStoreWrapper hands calls on unchanged. A recording store behind the wrapper
 * writes each call with its arguments as text into a vector the test owns, and gives a distinctive
 * answer. A table pairs that expected text with a lambda that makes the call through the wrapper
 * and turns the answer into text. The loop clears the vector, runs one lambda and compares both
 * texts, so a call that is dropped, doubled or misrouted fails under its own name.
 */
#include "settingsdb/SettingsStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using oxilsettingsdb::ChangeCheck;
using oxilsettingsdb::SettingsStore;
using oxilsettingsdb::SettingsStoreWrapper;
using oxilsettingsdb::SharedChangeCheck;
using oxilsettingsdb::StoreLoad;
using oxilsettingsdb::StorePatience;
using oxilsettingsdb::StoreRowSink;

// Notes each call that reaches it, with what it was given, and answers
// with values no default has.
class RecordingStore final : public SettingsStore {
 public:
  // Keeps a reference: the vector has to outlive the store, which the test ensures by declaring it
  // before the wrapper.
  explicit RecordingStore(std::vector<std::string>& calls) : calls_(calls) {}
  int beginRead() override { return note("beginRead", 101); }
  void endRead() override { note("endRead", 0); }
  int selectWhere(const std::string& condition, std::list<SimGroup>&) override {
    return note("selectWhere " + condition, 102);
  }
  int selectAll(std::list<SimGroup>&) override { return note("selectAll", 103); }
  int selectGroup(const std::string& path, std::list<SimGroup>&) override {
    return note("selectGroup " + path, 104);
  }
  // Fills the out parameter besides returning a code, so the test sees both come back, as "105
  // 42".
  int changeToken(std::uint64_t& token) override {
    token = 42;
    return note("changeToken", 105);
  }
  int loadAll(StoreRowSink&, StoreLoad& load) override {
    load.version = 43;
    return note("loadAll", 106);
  }
  // Both numbers go into the note in order: a wrapper that swapped them would be noted as "9 7"
  // instead of "7 9".
  int loadChangesSince(std::uint64_t epoch, std::uint64_t since, StoreRowSink&,
                       StoreLoad&) override {
    return note("loadChangesSince " + std::to_string(epoch) + " " + std::to_string(since), 107);
  }
  bool hasChangeLog() const override { return note("hasChangeLog", true); }
  void setPatience(StorePatience patience) override {
    note(patience == StorePatience::kBrief ? "setPatience brief" : "setPatience bounded", 0);
  }
  bool connecting() const override { return note("connecting", true); }
  int markState() override { return note("markState", 108); }
  int changedSinceMark(bool& changed) override {
    changed = true;
    return note("changedSinceMark", 109);
  }
  bool locationReplaced() override { return note("locationReplaced", true); }
  void abandonAfterFork() noexcept override { note("abandonAfterFork", 0); }
  // A unique_ptr cannot be copied out of the reference note() returns, so the call is noted apart
  // and the null answer returned here; the test shows it as "none".
  std::unique_ptr<SharedChangeCheck> sharedChangeCheck() override {
    note("sharedChangeCheck", 0);
    return nullptr;
  }
  ChangeCheck changeCheck() const override { return note("changeCheck", ChangeCheck::kWalIndex); }
  const std::string& lastError() const override { return note("lastError", error_); }

 private:
  // Const, so that the const overrides can note too; calls_ is a reference and may still be
  // appended to. The result comes back by reference: an argument such as 101 lives until the
  // override's return statement has copied it.
  template <typename T>
  const T& note(const std::string& call, const T& result) const {
    calls_.push_back(call);
    return result;
  }

  std::vector<std::string>& calls_;
  // A member rather than a temporary, because lastError() returns a reference that has to stay
  // valid after the call.
  const std::string error_ = "the recorded reason";
};

// Satisfies the loads' sink parameter; the recording store hands it no rows.
class NoRows final : public StoreRowSink {
 public:
  bool group(std::int64_t, std::string_view) override { return true; }
  bool entry(std::int64_t, std::int64_t, std::string_view, std::string_view) override {
    return true;
  }
  bool changed(std::int64_t) override { return true; }
};

// Each call through the wrapper reaches the wrapped store once, as that
// call with its arguments, and hands back what the store answered.
TEST(SettingsStoreWrapperTest, EveryCallReachesTheWrappedStoreWithItsArgumentsAndAnswer) {
  std::vector<std::string> calls;
  SettingsStoreWrapper wrapper(std::make_unique<RecordingStore>(calls));
  // Calls go through the base class, so an override missing from the wrapper would run the base
  // default: locationReplaced() would answer "0" instead of "1", with no call noted.
  SettingsStore& store = wrapper;
  std::list<SimGroup> rows;
  NoRows sink;
  StoreLoad load;
  std::uint64_t token = 0;
  bool changed = false;
  struct Case {
    std::string call;                     // as the wrapped store notes it
    std::function<std::string()> answer;  // made through the wrapper
    std::string expected;                 // what the wrapped store answered
  };
  // The lambdas capture the locals above by reference, so those must outlive the table. Calls that
  // return nothing use a comma expression that yields "-".
  const Case cases[] = {
      {"beginRead", [&] { return std::to_string(store.beginRead()); }, "101"},
      {"endRead", [&] { return (store.endRead(), std::string("-")); }, "-"},
      {"selectWhere a = 1", [&] { return std::to_string(store.selectWhere("a = 1", rows)); },
       "102"},
      {"selectAll", [&] { return std::to_string(store.selectAll(rows)); }, "103"},
      {"selectGroup /g/", [&] { return std::to_string(store.selectGroup("/g/", rows)); }, "104"},
      {"changeToken",
       [&] {
         // The call stands in its own statement: inside the concatenation below, the token might
         // be read before the call had filled it.
         const int code = store.changeToken(token);
         return std::to_string(code) + " " + std::to_string(token);
       },
       "105 42"},
      {"loadAll",
       [&] {
         const int code = store.loadAll(sink, load);
         return std::to_string(code) + " " + std::to_string(load.version);
       },
       "106 43"},
      {"loadChangesSince 7 9",
       [&] { return std::to_string(store.loadChangesSince(7, 9, sink, load)); }, "107"},
      {"hasChangeLog", [&] { return std::to_string(store.hasChangeLog()); }, "1"},
      {"setPatience brief",
       [&] { return (store.setPatience(StorePatience::kBrief), std::string("-")); }, "-"},
      {"connecting", [&] { return std::to_string(store.connecting()); }, "1"},
      {"markState", [&] { return std::to_string(store.markState()); }, "108"},
      {"changedSinceMark",
       [&] {
         const int code = store.changedSinceMark(changed);
         return std::to_string(code) + " " + std::to_string(changed);
       },
       "109 1"},
      {"locationReplaced", [&] { return std::to_string(store.locationReplaced()); }, "1"},
      {"abandonAfterFork", [&] { return (store.abandonAfterFork(), std::string("-")); }, "-"},
      {"sharedChangeCheck",
       [&] { return std::string(store.sharedChangeCheck() ? "check" : "none"); }, "none"},
      {"changeCheck", [&] { return std::string(store.changeCheckKind()); }, "WAL index"},
      {"lastError", [&] { return store.lastError(); }, "the recorded reason"},
  };
  for (const Case& c : cases) {
    // Without this the notes of earlier cases would stay and the comparison with a single call
    // would fail.
    calls.clear();
    // The call is made here, by answer(), so the check of the notes has to come after it.
    EXPECT_EQ(c.answer(), c.expected) << c.call;
    EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.call;
  }
}

}  // namespace
