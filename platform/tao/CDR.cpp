/*
 * Puts a fragmentation hook in front of ACE's CDR output. Each insertion operator first announces
 * its alignment and size through fragment_stream(), and only if that succeeds lets the ACE base
 * class write, returning the stream's good bit.
 */
#include "tao/CDR.h"

TAO_Fragmentation_Strategy::~TAO_Fragmentation_Strategy() = default;

TAO_OutputCDR::TAO_OutputCDR(std::size_t size, int byte_order) : ACE_OutputCDR(size, byte_order) {}

TAO_OutputCDR::TAO_OutputCDR(char* data, std::size_t size, int byte_order)
    : ACE_OutputCDR(data, size, byte_order) {}

TAO_OutputCDR::~TAO_OutputCDR() = default;

// The stream keeps the bare pointer and does not delete it, so the strategy must outlive its use
// here.
void TAO_OutputCDR::fragmentation_strategy(TAO_Fragmentation_Strategy* strategy) {
  strategy_ = strategy;
}

TAO_Fragmentation_Strategy* TAO_OutputCDR::fragmentation_strategy() const { return strategy_; }

bool TAO_OutputCDR::fragment_stream(ACE_CDR::ULong alignment, ACE_CDR::ULong size) {
  // Without a strategy there is nothing to ask and the write goes ahead.
  return strategy_ == nullptr || strategy_->fragment(*this, alignment, size);
}

TAO_InputCDR::TAO_InputCDR(const char* buf, std::size_t size, int byte_order)
    : ACE_InputCDR(buf, size, byte_order) {}

TAO_InputCDR::TAO_InputCDR(const TAO_OutputCDR& out) : ACE_InputCDR(out) {}

TAO_InputCDR::~TAO_InputCDR() = default;

ACE_CDR::Boolean operator<<(TAO_OutputCDR& cdr, ACE_CDR::Long x) {
  if (!cdr.fragment_stream(ACE_CDR::LONG_ALIGN, ACE_CDR::LONG_SIZE)) return false;
  cdr.write_long(x);
  return cdr.good_bit();
}

ACE_CDR::Boolean operator<<(TAO_OutputCDR& cdr, const ACE_CDR::Char* x) {
  if (!cdr.fragment_stream(ACE_CDR::OCTET_ALIGN, ACE_CDR::OCTET_SIZE)) return false;
  cdr.write_string(x);
  return cdr.good_bit();
}
