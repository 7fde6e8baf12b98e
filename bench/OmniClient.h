#ifndef YOLCONFIG_BENCH_OMNICLIENT_H_
#define YOLCONFIG_BENCH_OMNICLIENT_H_

// An omniORB client of the reference listener, from YolBus.idl, for the
// bus benchmarks' baselines: one ORB per process, and stubs that may carry
// ts_yolMsg's invocation record in the same service context, so that both
// send the same octets and the listener does the same work for each.

#include <omniORB4/CORBA.h>

#include <string>

#include "YolBus.hh"

namespace bench {

// The process's ORB, made on first use (from any thread) and destroyed at
// exit.
CORBA::ORB_ptr omniOrb();

// Whether the stubs' requests carry ts_yolMsg's record (1,0,66,1,0,5,0).
void omniStubsSendRecord(bool withRecord);

// A stub of the YolBus object at `corbaloc`, not yet connected.
YolBus_var omniStubAt(const std::string& corbaloc);

}  // namespace bench

#endif  // YOLCONFIG_BENCH_OMNICLIENT_H_
