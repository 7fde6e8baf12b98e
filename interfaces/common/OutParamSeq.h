#ifndef OXIL_COMMON_OUTPARAMSEQ_H_
#define OXIL_COMMON_OUTPARAMSEQ_H_

#include <cstddef>

#include "common/export.h"

// Frozen: the namespace's name, relied on by the platform's callers: it is
// mangled into every exported symbol declared in it.
namespace Oxilcommon {

// The out parameters of one bus invocation.
//
// Contract:
// - Default-constructed empty. The caller owns it and hands it to
//   YolCdr::invoke by reference for the length of that call only.
// - The operations the bus carries today return nothing, so an invocation
//   leaves the sequence empty; length() stays 0.
// - Threads: one object is used by one thread at a time.
// - Exceptions: none.
// Frozen: the name, relied on by the platform's callers.
class OXIL_COMMON_API OutParamSeq {
 public:
  OutParamSeq();
  ~OutParamSeq();
  OutParamSeq(const OutParamSeq&) = delete;
  OutParamSeq& operator=(const OutParamSeq&) = delete;

  // Number of out values held.
  std::size_t length() const;

 private:
  std::size_t length_;
};

}  // namespace Oxilcommon

#endif  // OXIL_COMMON_OUTPARAMSEQ_H_
