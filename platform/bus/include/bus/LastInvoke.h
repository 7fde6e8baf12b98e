#ifndef OXIL_BUS_LASTINVOKE_H_
#define OXIL_BUS_LASTINVOKE_H_

// What the calling thread's last YolCdr::invoke came to, for tools that call
// through a layer that keeps the result to itself (ts_yolMsg reports
// nothing), so that they can still name the cause of a failure.

#include "bus/export.h"

namespace oxilbus {

struct LastInvoke {
  long result = 0;  // oxilbus::invokeresult, as invoke returned it
  // The peer answered with the system exception OBJECT_NOT_EXIST: it has no
  // object of the endpoint's key, and the operation did not run.
  bool objectNotExist = false;
};

// The last invoke made on this thread (all zero before the first). Never
// fails; other threads' calls do not change it.
OXIL_BUS_API LastInvoke lastInvokeOnThisThread();

}  // namespace oxilbus

#endif  // OXIL_BUS_LASTINVOKE_H_
