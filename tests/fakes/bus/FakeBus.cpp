/*
 * Stands in for the bus by logging when arguments and out sequences are built and destroyed, and
 * by keeping a copy of what each invoke was given. Constructors, destructors and invoke append to
 * one event list, so its order shows which objects were alive around the invoke. invoke itself
 * searches that list to tell whether the sequence it got is the newest live one.
 */
#include "FakeBus.h"

#include <algorithm>

#include "bus/Argument.h"
#include "bus/YolCdr.h"
#include "common/OutParamSeq.h"
#include "tao/CDR.h"

namespace fakes {

BusScript& bus() {
  static BusScript script;
  return script;
}

// Room for a call's events up front, so that recording them in constructors
// and destructors allocates nothing.
void resetBus() {
  bus() = BusScript{};
  // Reserving has to follow the assignment, which replaces the vector and its capacity.
  bus().events.reserve(16);
}

namespace {

// The newest sequence built that has not been destroyed yet.
const void* liveOutParams() {
  const void* live = nullptr;
  for (const BusEvent& e : bus().events) {
    if (e.kind == BusEvent::kOutParamsBuilt) live = e.object;
    // Only the newest is tracked: build A, build B, destroy B gives null although A still lives.
    if (e.kind == BusEvent::kOutParamsDestroyed && e.object == live) live = nullptr;
  }
  return live;
}

std::string contents(const TAO_OutputCDR& cdr) {
  std::string out;
  for (const ACE_Message_Block* b = cdr.begin(); b != nullptr; b = b->cont()) {
    // Appending by length keeps zero octets, which CDR data often contains.
    out.append(b->rd_ptr(), b->length());
  }
  return out;
}

}  // namespace
}  // namespace fakes

namespace OxilCdr {

Argument::Argument() { fakes::bus().events.push_back({fakes::BusEvent::kArgumentBuilt, this}); }

Argument::~Argument() {
  fakes::bus().events.push_back({fakes::BusEvent::kArgumentDestroyed, this});
}

bool Argument::demarshal(TAO_InputCDR&) { return true; }

}  // namespace OxilCdr

namespace Oxilcommon {

OutParamSeq::OutParamSeq() : length_(0) {
  fakes::bus().events.push_back({fakes::BusEvent::kOutParamsBuilt, this});
}

OutParamSeq::~OutParamSeq() {
  fakes::bus().events.push_back({fakes::BusEvent::kOutParamsDestroyed, this});
}

std::size_t OutParamSeq::length() const { return length_; }

}  // namespace Oxilcommon

long YolCdr::invoke(const YolInvokeParam& param, int operation, std::list<OxilCdr::Argument*>& args,
                    Oxilcommon::OutParamSeq& out, int& flags) {
  fakes::InvokeCall call;
  call.param = param;
  call.operation = operation;
  call.outParamsFresh = fakes::liveOutParams() == &out && out.length() == 0;
  call.flags = flags;
  for (OxilCdr::Argument* arg : args) {
    call.arguments.push_back(arg);
    if (!fakes::bus().marshalArguments) continue;
    TAO_OutputCDR cdr;
    // A null argument records false and an empty string, so both vectors stay in step with
    // arguments.
    call.marshalResults.push_back(arg != nullptr && arg->marshal(cdr));
    call.marshalled.push_back(fakes::contents(cdr));
  }
  fakes::bus().events.push_back({fakes::BusEvent::kInvoke, nullptr});
  fakes::bus().calls.push_back(call);
  return fakes::bus().invokeResult;
}
