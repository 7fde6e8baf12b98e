#ifndef OXIL_TAO_CDR_H_
#define OXIL_TAO_CDR_H_

// The CDR streams the bus arguments are written to and read from, on top of
// ACE's streams. Only what the bus needs is here.

#include <ace/CDR_Stream.h>

#include <cstddef>

#include "tao/export.h"

class TAO_OutputCDR;

// Decides, before a value goes into a stream, whether the stream must be
// split first, and splits it. A stream without a strategy is never split.
// Frozen: the name, relied on by the platform's callers.
class OXIL_TAO_API TAO_Fragmentation_Strategy {
 public:
  virtual ~TAO_Fragmentation_Strategy();

  // `size` octets aligned to `alignment` are about to be inserted into
  // `cdr`. Returns false when the stream cannot take them; the insertion
  // then writes nothing.
  virtual bool fragment(TAO_OutputCDR& cdr, ACE_CDR::ULong alignment, ACE_CDR::ULong size) = 0;
};

// An output CDR stream with a fragmentation step before each insertion.
// Threads: one stream is used by one thread at a time.
// Frozen: the name, relied on by the platform's callers.
class OXIL_TAO_API TAO_OutputCDR : public ACE_OutputCDR {
 public:
  // Native byte order unless told otherwise; `size` 0 takes ACE's default.
  explicit TAO_OutputCDR(std::size_t size = 0, int byte_order = ACE_CDR::BYTE_ORDER_NATIVE);
  // Writes into `data` (borrowed, `size` octets, aligned to
  // ACE_CDR::MAX_ALIGNMENT) first, and into blocks of its own past its end.
  TAO_OutputCDR(char* data, std::size_t size, int byte_order = ACE_CDR::BYTE_ORDER_NATIVE);
  ~TAO_OutputCDR();
  TAO_OutputCDR(const TAO_OutputCDR&) = delete;
  TAO_OutputCDR& operator=(const TAO_OutputCDR&) = delete;

  // The strategy is borrowed: it must outlive its use here; null removes it.
  void fragmentation_strategy(TAO_Fragmentation_Strategy* strategy);
  TAO_Fragmentation_Strategy* fragmentation_strategy() const;

  // Asks the strategy about an insertion of `size` octets aligned to
  // `alignment`. True when no strategy is set.
  bool fragment_stream(ACE_CDR::ULong alignment, ACE_CDR::ULong size);

 private:
  TAO_Fragmentation_Strategy* strategy_ = nullptr;
};

// An input CDR stream. The data must be aligned as ACE_InputCDR requires
// (ACE_CDR::MAX_ALIGNMENT); the constructor from an output stream copies.
// Frozen: the name, relied on by the platform's callers.
class OXIL_TAO_API TAO_InputCDR : public ACE_InputCDR {
 public:
  TAO_InputCDR(const char* buf, std::size_t size, int byte_order = ACE_CDR::BYTE_ORDER_NATIVE);
  // Reads what `out` holds, from its start.
  explicit TAO_InputCDR(const TAO_OutputCDR& out);
  ~TAO_InputCDR() override;
  TAO_InputCDR(const TAO_InputCDR&) = delete;
  TAO_InputCDR& operator=(const TAO_InputCDR&) = delete;
};

// Insertion of a long and of a string: the fragmentation step with the
// value's alignment and size (4 and 4 for a long, 1 and 1 for a string); if it
// refuses, false and nothing written; otherwise the value is written and the
// result is the stream's good bit.
OXIL_TAO_API ACE_CDR::Boolean operator<<(TAO_OutputCDR& cdr, ACE_CDR::Long x);
OXIL_TAO_API ACE_CDR::Boolean operator<<(TAO_OutputCDR& cdr, const ACE_CDR::Char* x);

#endif  // OXIL_TAO_CDR_H_
