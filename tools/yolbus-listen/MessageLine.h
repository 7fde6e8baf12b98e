#ifndef YOLBUS_LISTEN_MESSAGELINE_H_
#define YOLBUS_LISTEN_MESSAGELINE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace yolbuslisten {

// The invocation record a request carried in its service context.
struct Record {
  std::array<std::int32_t, 6> params{};  // param1 to param6
  std::uint8_t param7 = 0;
};

struct Message {
  std::int32_t code = 0;
  std::string text;  // octets as received
  std::optional<Record> record;
};

// Decodes the invocation context's data (bus/InvokeContext.h), in either
// byte order; nothing when it is not exactly that encapsulation.
std::optional<Record> decodeInvokeContext(const std::uint8_t* data, std::size_t size);

// One output line each, without the line end.
//   plain: message code=-5 text="a\"b\\c\x80" record=1,0,66,1,0,5,0
//          text in double quotes: printable ASCII as it is, '"' and '\' with a
//          backslash, every other octet as \xHH; " record=..." only when the
//          request carried the record.
//   JSON:  {"event":"message","code":-5,"text":"...","record":[1,0,66,1,0,5,0]}
//          text with the octets read as UTF-8, each invalid sequence as
//          U+FFFD (as yolctl --json shows stored text); "record" only when
//          carried.
std::string plainLine(const Message& message);
std::string jsonLine(const Message& message);

// The line that says the listener takes requests at `endpoint`.
//   plain: ready corbaloc::127.0.0.1:2809/YolBus
//   JSON:  {"event":"ready","endpoint":"corbaloc::127.0.0.1:2809/YolBus"}
std::string readyLine(const std::string& endpoint, bool json);

// The standard error line for a request to an object this listener does not
// serve: key, operation ("" for a LocateRequest) and the client's address,
// each shown as the plain line shows text (printable ASCII, the rest \xHH).
//   yolbus-listen: no object with key "WrongKey" here (op83031 from giop:tcp:127.0.0.1:5555)
std::string unknownObjectLine(const std::string& key, const std::string& operation,
                              const std::string& peer);

}  // namespace yolbuslisten

#endif  // YOLBUS_LISTEN_MESSAGELINE_H_
