/*
 * Hands out room from malloc'd blocks by advancing used_ in the last one. A piece that does not
 * fit has that block shrunk to its used part and a new one started, while starts_ keeps the
 * address behind each block number for at().
 */
#include "SnapshotText.h"

#include <new>
#include <stdexcept>

namespace oxilsettingscache {
namespace {

constexpr std::uint64_t kPositions = std::uint64_t{1} << 32;

char* allocate(std::size_t size) {
  char* p = static_cast<char*>(std::malloc(size));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void SnapshotText::trimCurrent() {
  if (blocks_.empty() || size_ - used_ < 4096) return;
  // Shrinking keeps the start in practice; should it move, the block numbers
  // follow it.
  char* kept = static_cast<char*>(std::realloc(blocks_.back().get(), used_ > 0 ? used_ : 1));
  // A failed shrink leaves the old block valid and still owned.
  if (kept == nullptr) return;
  // realloc has already dealt with the old pointer, so it is released first; reset() alone would
  // free it again.
  static_cast<void>(blocks_.back().release());
  blocks_.back().reset(kept);
  allocated_ -= size_ - used_;
  size_ = used_;
  for (std::size_t i = currentFirst_; i < starts_.size(); ++i) {
    starts_[i] = kept + ((i - currentFirst_) << kBlockShift);
  }
}

char* SnapshotText::write(std::size_t size, std::uint32_t& position) {
  if (!blocks_.empty() && size <= size_ - used_) {
    // With three block numbers and 100 bytes used, this gives 2 * 262144 + 100 = 524388.
    position = static_cast<std::uint32_t>(((starts_.size() - 1) << kBlockShift) + used_);
    char* out = blocks_.back().get() + used_;
    used_ += size;
    return out;
  }
  trimCurrent();
  const std::size_t blockSize = size > kBlock ? size : kBlock;
  // Rounded up: a piece of 600000 bytes takes 3 numbers.
  const std::size_t numbers = (blockSize + kBlock - 1) >> kBlockShift;
  const std::uint64_t first = static_cast<std::uint64_t>(starts_.size()) << kBlockShift;
  if (first + (static_cast<std::uint64_t>(numbers) << kBlockShift) > kPositions) {
    throw std::length_error("settings snapshot texts over 4 GiB");
  }
  // A block that fills is trimmed; one big piece's block is its own size.
  blocks_.reserve(blocks_.size() + 1);
  // Both tables have their room before allocate(), so the insertions below cannot throw and leak
  // the block.
  starts_.reserve(starts_.size() + numbers);
  char* block = allocate(blockSize);
  blocks_.emplace_back(block);
  for (std::size_t i = 0; i < numbers; ++i) starts_.push_back(block + (i << kBlockShift));
  allocated_ += blockSize;
  currentFirst_ = static_cast<std::size_t>(first >> kBlockShift);
  size_ = blockSize;
  used_ = size;
  position = static_cast<std::uint32_t>(first);
  return block;
}

void SnapshotText::finish() { trimCurrent(); }

}  // namespace oxilsettingscache
