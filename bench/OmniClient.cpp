/*
 * Builds one ORB on first use and registers a client request interceptor with it. The flag that
 * the interceptor reads is process-wide, so switching it affects stubs already handed out, on
 * every thread. Stubs are made from a location string through that same ORB.
 */
#include "OmniClient.h"

#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "bus/InvokeContext.h"

namespace bench {
namespace {

std::atomic<bool> g_stubSendsRecord{false};

CORBA::Boolean addRecord(omni::omniInterceptors::clientSendRequest_T::info_T& info) {
  if (!g_stubSendsRecord.load()) return true;
  const std::int32_t fields[6] = {1, 0, 66, 1, 0, 5};
  // The first octet gives the byte order, since the fields are copied as the host holds them. Six
  // 4-byte fields from offset 4 fill octets 4 to 27, leaving 28 for the final zero.
  CORBA::Octet data[oxilbus::invokecontext::kSize] = {__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, 0,
                                                      0, 0};
  std::memcpy(data + 4, fields, sizeof fields);
  data[28] = 0;
  const CORBA::ULong n = info.service_contexts.length();
  info.service_contexts.length(n + 1);
  IOP::ServiceContext& context = info.service_contexts[n];
  context.context_id = oxilbus::invokecontext::kId;
  context.context_data.length(sizeof data);
  std::memcpy(context.context_data.get_buffer(), data, sizeof data);
  return true;
}

class Orb {
 public:
  Orb() {
    int argc = 1;
    char name[] = "bench_bus";
    char* argv[] = {name, nullptr};
    orb_ = CORBA::ORB_init(argc, argv);
    omniORB::getInterceptors()->clientSendRequest.add(addRecord);
  }
  ~Orb() { orb_->destroy(); }
  CORBA::ORB_ptr get() { return orb_.in(); }

 private:
  CORBA::ORB_var orb_;
};

}  // namespace

CORBA::ORB_ptr omniOrb() {
  static Orb orb;
  return orb.get();
}

void omniStubsSendRecord(bool withRecord) { g_stubSendsRecord = withRecord; }

YolBus_var omniStubAt(const std::string& corbaloc) {
  CORBA::Object_var object = omniOrb()->string_to_object(corbaloc.c_str());
  // An unchecked narrow sends no type query to the server.
  return YolBus::_unchecked_narrow(object);
}

}  // namespace bench
