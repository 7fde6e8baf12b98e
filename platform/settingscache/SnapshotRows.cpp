/*
 * Packs the rows a store hands over into compact records plus one shared text area, then reads the
 * pieces back. Group and entry rows write their texts behind varint lengths and keep just a 32-bit
 * position, while a changed group leaves its bare id. After each row the running size is compared
 * with the bound, and false tells the store to stop.
 */
#include "SnapshotRows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace oxilsettingscache {
namespace {

// What each row adds to the snapshot it becomes: a group's id, path and
// entry positions and its index slots; an entry's position.
constexpr std::size_t kSnapshotBytesPerGroup = 8 + 4 + 4 + 16;
constexpr std::size_t kSnapshotBytesPerEntry = 4;

// The length_error thrown here is caught in StoreCache::load(), which reports kSettingDbTooLarge.
std::uint32_t checkedLength(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max() / 2) {
    throw std::length_error("settings text over 2 GiB");
  }
  return static_cast<std::uint32_t>(size);
}

// Low half first, as EntryRow::join() expects: 4294967301 becomes {5, 1}, and -1 survives as two
// halves of all ones.
void split(std::int64_t value, std::uint32_t (&half)[2]) {
  const auto bits = static_cast<std::uint64_t>(value);
  half[0] = static_cast<std::uint32_t>(bits);
  half[1] = static_cast<std::uint32_t>(bits >> 32);
}

}  // namespace

std::size_t SnapshotRows::bytes() const {
  return text_.usedBytes() + groups_.size() * (sizeof(GroupRow) + kSnapshotBytesPerGroup) +
         entries_.size() * (sizeof(EntryRow) + kSnapshotBytesPerEntry) +
         changed_.capacity() * sizeof(std::int64_t);
}

bool SnapshotRows::group(std::int64_t id, std::string_view path) {
  const std::uint32_t size = checkedLength(path.size());
  GroupRow row{id, 0};
  char* out = text_.write(varintSize(size) + size, row.path);
  out = putVarint(out, size);
  // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
  if (size > 0) std::memcpy(out, path.data(), size);
  groups_.push_back(row);
  return withinBound();
}

bool SnapshotRows::entry(std::int64_t groupId, std::int64_t id, std::string_view name,
                         std::string_view value) {
  const std::uint32_t nameSize = checkedLength(name.size());
  const std::uint32_t valueSize = checkedLength(value.size());
  EntryRow row{};
  split(groupId, row.group);
  split(id, row.id);
  // Both lengths precede both texts: "ab" and "xyz" take 7 bytes, 2, 3, then abxyz.
  char* out =
      text_.write(varintSize(nameSize) + varintSize(valueSize) + nameSize + valueSize, row.piece);
  out = putVarint(out, nameSize);
  out = putVarint(out, valueSize);
  if (nameSize > 0) std::memcpy(out, name.data(), nameSize);
  if (valueSize > 0) std::memcpy(out + nameSize, value.data(), valueSize);
  entries_.push_back(row);
  return withinBound();
}

bool SnapshotRows::changed(std::int64_t groupId) {
  changed_.push_back(groupId);
  return withinBound();
}

void SnapshotRows::sortByGroup() {
  // std::sort is not stable, so the position breaks ties; even an empty path takes a length byte,
  // so positions differ.
  std::sort(groups_.begin(), groups_.end(), [](const GroupRow& a, const GroupRow& b) {
    return std::tie(a.id, a.path) < std::tie(b.id, b.path);
  });
  std::sort(entries_.begin(), entries_.end(),
            [](const EntryRow& a, const EntryRow& b) { return EntryRow::inGroupOrder(a, b); });
}

SnapshotText SnapshotRows::takeText() {
  text_.finish();
  return std::move(text_);
}

void SnapshotRows::clear() {
  std::deque<GroupRow>().swap(groups_);
  std::deque<EntryRow>().swap(entries_);
  changed_ = {};
  text_ = SnapshotText();
}

// The view points into the text's blocks and must not outlive them.
std::string_view pathPiece(const SnapshotText& text, std::uint32_t position) {
  std::uint32_t size = 0;
  const char* in = getVarint(text.at(position), size);
  return {in, size};
}

void entryPiece(const SnapshotText& text, std::uint32_t position, std::string_view& name,
                std::string_view& value) {
  std::uint32_t nameSize = 0;
  std::uint32_t valueSize = 0;
  // The inner call reads the name's length and returns where the value's length starts.
  const char* in = getVarint(getVarint(text.at(position), nameSize), valueSize);
  name = {in, nameSize};
  value = {in + nameSize, valueSize};
}

}  // namespace oxilsettingscache
