#ifndef OXIL_SETTINGSCACHE_SNAPSHOTROWS_H_
#define OXIL_SETTINGSCACHE_SNAPSHOTROWS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "SnapshotText.h"
#include "settingsdb/SettingsStore.h"

namespace oxilsettingscache {

// The most a load may hold: the texts as stored, the rows' records and the
// tables of the snapshot it becomes. A store over it is refused with
// kSettingDbTooLarge, so that a reload's heap stays near the store's size
// rather than anything a store may grow to.
inline constexpr std::size_t kSnapshotLoadBound = std::size_t{1} << 30;

// The rows of one load (a whole tree or a change set, in any order), as the
// store hands them over: texts straight into the blocks that the snapshot
// keeps, one fixed-size record per row. A row past the bound is refused
// (false). What reads them back is SnapshotBase (a whole tree, which takes
// the texts over) or ChangeSet (a change).
class SnapshotRows final : public oxilsettingsdb::StoreRowSink {
 public:
  struct GroupRow {
    std::int64_t id;
    std::uint32_t path;  // piece: length, path
  };
  // Four-byte aligned: twenty bytes a row.
  struct EntryRow {
    std::uint32_t group[2];
    std::uint32_t id[2];
    std::uint32_t piece;  // lengths of name and value, name, value
    std::int64_t groupId() const { return join(group); }
    std::int64_t entryId() const { return join(id); }
    static std::int64_t join(const std::uint32_t (&half)[2]) {
      return static_cast<std::int64_t>((std::uint64_t{half[1]} << 32) | half[0]);
    }
    // By group, then entry id; rows of one entry id in the order they came
    // (their pieces ascend as they are written).
    static bool inGroupOrder(const EntryRow& a, const EntryRow& b) {
      const std::int64_t ag = a.groupId();
      const std::int64_t bg = b.groupId();
      if (ag != bg) return ag < bg;
      const std::int64_t ae = a.entryId();
      const std::int64_t be = b.entryId();
      return ae != be ? ae < be : a.piece < b.piece;
    }
  };

  explicit SnapshotRows(std::size_t bound = kSnapshotLoadBound) : bound_(bound) {}

  bool group(std::int64_t id, std::string_view path) override;
  bool entry(std::int64_t groupId, std::int64_t id, std::string_view name,
             std::string_view value) override;
  bool changed(std::int64_t groupId) override;

  // What the rows hold now and what their snapshot will add.
  std::size_t bytes() const;
  std::size_t rows() const { return groups_.size() + entries_.size() + changed_.size(); }

  // The rows in the order they came, until sortByGroup().
  const std::deque<GroupRow>& groupRows() const { return groups_; }
  const std::deque<EntryRow>& entryRows() const { return entries_; }
  const std::vector<std::int64_t>& changedIds() const { return changed_; }
  const SnapshotText& text() const { return text_; }

  // Groups by id, rows of one id in the order they came; entries in group
  // order (EntryRow::inGroupOrder).
  void sortByGroup();
  // The texts, for a snapshot to keep; the pieces stay where they are, so
  // the records still read through the moved texts.
  SnapshotText takeText();
  // Gives back the records' memory.
  void clear();

 private:
  bool withinBound() const { return bytes() <= bound_; }

  const std::size_t bound_;
  SnapshotText text_;
  std::deque<GroupRow> groups_;
  std::deque<EntryRow> entries_;
  std::vector<std::int64_t> changed_;
};

// Reading the pieces back.
std::string_view pathPiece(const SnapshotText& text, std::uint32_t position);
void entryPiece(const SnapshotText& text, std::uint32_t position, std::string_view& name,
                std::string_view& value);

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_SNAPSHOTROWS_H_
