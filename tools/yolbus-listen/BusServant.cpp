#include "BusServant.h"

// GIOP_S.h does not include what it builds on, so the order matters.
// clang-format off
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_S.h>
// clang-format on
#include <omniORB4/omniInterceptors.h>

#include <cstdio>
#include <optional>
#include <string>

#include "MessageLine.h"
#include "bus/InvokeContext.h"

namespace yolbuslisten {
namespace {

// omniORB runs the receive interceptor and the upcall of one request on the
// same thread, so the record passes between them here.
thread_local std::optional<Record> t_record;

CORBA::Boolean readInvokeContext(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  t_record.reset();
  const IOP::ServiceContextList& contexts = info.giop_s.service_contexts();
  for (CORBA::ULong i = 0; i < contexts.length(); ++i) {
    if (contexts[i].context_id == oxilbus::invokecontext::kId) {
      const auto& data = contexts[i].context_data;
      t_record = decodeInvokeContext(data.get_buffer(), data.length());
    }
  }
  return true;
}

constexpr char kServedKey[] = "YolBus";

std::string keyOf(omni::GIOP_S& giop) {
  if (giop.keysize() <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(giop.key()),
                     static_cast<std::size_t>(giop.keysize()));
}

// Requests for another key never reach a servant; the ORB answers them with
// OBJECT_NOT_EXIST. This is the one place that still sees them.
CORBA::Boolean noteUnknownKey(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  const std::string key = keyOf(info.giop_s);
  if (key != kServedKey) {
    const char* operation = info.operation();
    const char* peer = info.peeraddress();
    printError(unknownObjectLine(key, operation != nullptr ? operation : "",
                                 peer != nullptr ? peer : "?"));
  }
  return true;
}

}  // namespace

void watchInvokeContexts() {
  omniORB::getInterceptors()->serverReceiveRequest.add(readInvokeContext);
  omniORB::getInterceptors()->serverReceiveRequest.add(noteUnknownKey);
}

void printError(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void BusServant::op83031(CORBA::Long code, const char* text) {
  Message message;
  message.code = code;
  message.text = text != nullptr ? text : "";
  message.record = t_record;
  t_record.reset();
  const std::string line = json_ ? jsonLine(message) : plainLine(message);
  const std::lock_guard<std::mutex> lock(output_);
  printLine(line);
}

}  // namespace yolbuslisten
