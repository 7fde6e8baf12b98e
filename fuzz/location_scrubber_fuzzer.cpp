// The password scrubber: a password written in any of the forms it knows,
// between any texts, never survives it, and it never crashes. The input is
// a form's number, the password (letters and digits), and the texts before
// and after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settingsdb/StoreLocation.h"

namespace {

std::string alnum(const std::string& raw) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (const char c : raw) out += kChars[static_cast<unsigned char>(c) % (sizeof kChars - 1)];
  return out;
}

std::string embedded(unsigned form, const std::string& pw) {
  switch (form % 14) {
    case 0:
      return "password=" + pw;
    case 1:
      return "PASSWORD = '" + pw + "'";
    case 2:
      return "Password=\"" + pw + "\"";
    case 3:
      return "sslpassword=" + pw;
    case 4:
      return "?user=u&password=" + pw + "&x=1";
    case 5:
      return "pass%77ord=" + pw;
    case 6:
      return "%70assword=" + pw;
    case 7:
      return "postgresql://oxil:" + pw + "@db1/x";
    case 8:
      return "Postgresql://oxil:" + pw + "@db1:5432/x";
    case 9:
      return "postgresql:/oxil:" + pw + "@db1";
    case 10:
      return "oxil:" + pw + "@db1";
    case 11:
      return "PGPASSWORD=" + pw;
    case 12:
      return "password='a b " + pw + " c'";
    default:
      return "postgresql://oxil:" + pw + "@@db1/x";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const unsigned form = input.ConsumeIntegral<std::uint8_t>();
  const std::string pw = alnum(input.ConsumeRandomLengthString(24));
  const std::string before = input.ConsumeRandomLengthString(200);
  const std::string after = input.ConsumeRemainingBytesAsString();
  const std::string text = before + embedded(form, pw) + after;
  const std::string scrubbed = oxilsettingsdb::withoutPasswords(text);
  // Shorter ones may occur in the texts around it by chance.
  if (pw.size() >= 4 && scrubbed.find(pw) != std::string::npos &&
      (before + after).find(pw) == std::string::npos) {
    std::fprintf(stderr, "password %s survives in: %s\n", pw.c_str(), scrubbed.c_str());
    std::abort();
  }
  // A text that cannot hold either form comes back as it is.
  std::string lower;
  for (const char c : before) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const bool plain = lower.find("pass") == std::string::npos &&
                     lower.find("pwd") == std::string::npos &&
                     lower.find_first_of("%@") == std::string::npos;
  if (plain && oxilsettingsdb::withoutPasswords(before) != before) {
    std::fprintf(stderr, "changed a text without a password: %s\n", before.c_str());
    std::abort();
  }
  return 0;
}
