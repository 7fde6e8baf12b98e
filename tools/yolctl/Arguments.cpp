/*
 * Rewrites the words of a command line before CLI11 parses them. plainArguments copies word after
 * word into `out` and gives that copy up for the untouched `args` unless the first plain word is
 * `send` or `help`. For `send`, the copy so far goes on to sendArguments, which completes it. A
 * refusal from either function is reported through `problem`, so callers test that and not the
 * returned words.
 */
#include "Arguments.h"

namespace yolctl {
namespace {

bool isHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// "-hx": CLI11 reads joined short flags, so this would be -h and -x.
bool isJoinedHelp(const std::string& arg) {
  // The size test lets "-h" itself through, and "--help" fails on its second character; "-help"
  // does match.
  return arg.size() > 2 && arg[0] == '-' && arg[1] == 'h';
}

std::vector<std::string> sendArguments(std::vector<std::string> out,
                                       const std::vector<std::string>& args, std::size_t at,
                                       std::string& problem) {
  if (at < args.size() && isHelp(args[at])) {
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    return out;
  }
  if (at < args.size() && args[at] == "--") ++at;
  // From here on, CLI11 reads every word as a value.
  out.push_back("--");
  if (at < args.size()) out.push_back(args[at++]);
  // Dropped only when a word follows: in `send 7 --`, `at` is 2 of 3 words, so the "--" stays as
  // the text.
  if (at + 1 < args.size() && args[at] == "--") ++at;
  if (at + 1 < args.size()) {
    problem = "send takes one TEXT, and '" + args[at + 1] +
              "' is one word too many: quote a text with blanks, as in: yolctl send " + out.back() +
              " \"" + args[at] + " " + args[at + 1] + "\"";
    return args;
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return out;
}

}  // namespace

std::vector<std::string> plainArguments(const std::vector<std::string>& args,
                                        std::string& problem) {
  std::vector<std::string> out;
  bool command = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.empty() || arg[0] != '-') {
      if (!command && arg == "send") {
        out.push_back(arg);
        return sendArguments(out, args, i + 1, problem);
      }
      if (!command && arg == "help") {
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        out.push_back("--help");
        return out;
      }
      // From here on `send` and `help` are ordinary values, as in `lookup send`.
      command = true;
    } else if (isJoinedHelp(arg)) {
      problem = "'" + arg +
                "' is no option (-h takes nothing joined to it); if it is a value, write -- "
                "before it";
      return args;
    }
    out.push_back(arg);
  }
  return args;
}

}  // namespace yolctl
