// The reference listener's own handling of what a request brings: the
// invocation context is decoded from any bytes, and any code and text become
// output lines that stay parseable: JSON with the text as valid UTF-8 (equal to
// the octets when they were UTF-8), the plain line giving back every octet.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "MessageLine.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The text of a plain line, its escapes undone.
std::string unescapePlain(const std::string& line) {
  const std::size_t open = line.find(" text=\"");
  if (open == std::string::npos) fail("plain line without text");
  std::string out;
  for (std::size_t i = open + 7; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= line.size()) fail("escape at the end");
    if (line[i] == 'x') {
      if (i + 2 >= line.size()) fail("short \\x escape");
      out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += line[i];
    }
  }
  fail("unterminated text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  yolbuslisten::Message message;
  message.code = in.ConsumeIntegral<std::int32_t>();
  message.text = in.ConsumeRandomLengthString(256);
  const std::vector<std::uint8_t> context = in.ConsumeRemainingBytes<std::uint8_t>();
  message.record = yolbuslisten::decodeInvokeContext(context.data(), context.size());

  const nlohmann::json json = nlohmann::json::parse(yolbuslisten::jsonLine(message));
  if (json.at("code").get<std::int32_t>() != message.code) fail("JSON code differs");
  const std::string& text = json.at("text").get_ref<const std::string&>();
  // nlohmann checks UTF-8 while parsing, so `text` is valid; it must equal
  // the octets exactly when they were valid UTF-8 (no U+FFFD in them).
  if (text.find("\xef\xbf\xbd") == std::string::npos && text != message.text) {
    fail("JSON text differs");
  }
  if (json.contains("record") != message.record.has_value()) fail("JSON record differs");

  const std::string plain = yolbuslisten::plainLine(message);
  if (unescapePlain(plain) != message.text) fail("plain text differs");
  return 0;
}
