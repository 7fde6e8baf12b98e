#ifndef OXIL_SETTINGSCACHE_SNAPSHOTLOADER_H_
#define OXIL_SETTINGSCACHE_SNAPSHOTLOADER_H_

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

// Collects the rows of a load (a whole tree or a change set, in any order)
// for SettingsSnapshot: texts straight into the blocks that the snapshot
// keeps, one fixed-size record per row, sorted by id once the rows are in.
// A row past the bound is refused (false).
class SnapshotLoader final : public oxilsettingsdb::StoreRowSink {
 public:
  explicit SnapshotLoader(std::size_t bound = kSnapshotLoadBound) : bound_(bound) {}

  bool group(std::int64_t id, std::string_view path) override;
  bool entry(std::int64_t groupId, std::int64_t id, std::string_view name,
             std::string_view value) override;
  bool changed(std::int64_t groupId) override;

  // What the rows hold now and what their snapshot will add.
  std::size_t bytes() const;
  std::size_t rows() const { return groups_.size() + entries_.size() + changed_.size(); }

 private:
  friend class SettingsSnapshot;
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
  };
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

#endif  // OXIL_SETTINGSCACHE_SNAPSHOTLOADER_H_
