// Linked into every benchmark binary: the heap keeps what it has grown to.
// glibc otherwise hands freed memory at the top of the heap back to the
// kernel, and a short benchmark process then grows it again, page fault by
// page fault, inside the timed spans; a long-running host's heap stops doing
// so once its thresholds have adapted to its largest blocks.
#include <malloc.h>

namespace {

const bool g_heapSettled = [] {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  return true;
}();

}  // namespace
