#ifndef OXIL_SETTINGSCACHE_SNAPSHOTTEXT_H_
#define OXIL_SETTINGSCACHE_SNAPSHOTTEXT_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace oxilsettingscache {

// The texts of a snapshot, in blocks allocated as they fill, so that a load
// never holds a growing buffer and its copy at once. A piece is addressed by
// a 32-bit position: block number times kBlock plus the offset. A piece that
// does not fit in the current block's rest starts the next block (the rest
// is given back); one larger than a block gets a block of its own size,
// taking as many block numbers as it spans.
//
// Pieces are written once (write()) and then read (at()) by any threads.
class SnapshotText {
 public:
  static constexpr std::size_t kBlockShift = 18;
  static constexpr std::size_t kBlock = std::size_t{1} << kBlockShift;

  SnapshotText() = default;
  SnapshotText(SnapshotText&&) = default;
  SnapshotText& operator=(SnapshotText&&) = default;

  // Room for a piece of `size` bytes, at `position`. Throws std::bad_alloc,
  // and std::length_error past 4 GiB of positions.
  char* write(std::size_t size, std::uint32_t& position);
  const char* at(std::uint32_t position) const {
    return starts_[position >> kBlockShift] + (position & (kBlock - 1));
  }
  // Gives back the rest of the current block.
  void finish();
  // Bytes written, with what the blocks before the current one gave back.
  std::size_t usedBytes() const { return allocated_ - (size_ - used_); }
  // Bytes allocated.
  std::size_t heapBytes() const { return allocated_ + starts_.capacity() * sizeof(char*); }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  void trimCurrent();

  std::vector<std::unique_ptr<char, Free>> blocks_;
  std::vector<const char*> starts_;  // per block number
  std::size_t used_ = 0;             // of the current block, the last of blocks_
  std::size_t size_ = 0;             // of the current block
  std::size_t currentFirst_ = 0;     // the current block's first number
  std::size_t allocated_ = 0;
};

// Lengths in a piece: LEB128.
inline std::size_t varintSize(std::uint32_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}
inline char* putVarint(char* out, std::uint32_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}
inline const char* getVarint(const char* in, std::uint32_t& value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return in;
  }
}

}  // namespace oxilsettingscache

#endif  // OXIL_SETTINGSCACHE_SNAPSHOTTEXT_H_
