#ifndef YOLBUS_LISTEN_BUSSERVANT_H_
#define YOLBUS_LISTEN_BUSSERVANT_H_

#include <mutex>

#include "YolBus.hh"

namespace yolbuslisten {

// Prints one line per received message on standard output, flushed at once;
// upcalls on several ORB threads take turns on the stream.
class BusServant : public POA_YolBus {
 public:
  explicit BusServant(bool json) : json_(json) {}
  void op83031(CORBA::Long code, const char* text) override;

 private:
  bool json_;
  std::mutex output_;
};

// Registers the server-side interceptor that reads the invocation record
// from a request's service context for the upcall that follows on the same
// thread, and notes on standard error each request for an object key this
// listener does not serve. Call after ORB_init and before requests can
// arrive.
void watchInvokeContexts();

// Writes `line` and a line end to standard output and flushes.
void printLine(const std::string& line);
// The same on standard error.
void printError(const std::string& line);

}  // namespace yolbuslisten

#endif  // YOLBUS_LISTEN_BUSSERVANT_H_
