/*
 * Runs plainArguments over two tables of command lines. The first gives the exact words expected
 * back and demands an empty `problem`; the second looks only at whether `problem` was set and
 * which advice it holds. Both print the words through shown(), so a failing row can be recognised
 * by its input.
 */
#include "Arguments.h"

#include <gtest/gtest.h>

namespace yolctl {
namespace {

using Args = std::vector<std::string>;

// Brackets keep word boundaries visible: one word "a b" gives [a b], two words give [a][b], which
// a plain join could not tell apart.
std::string shown(const Args& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + arg + "]";
  return out;
}

TEST(ArgumentsTest, SendTakesEveryWordAfterTheCodeAsText) {
  const std::pair<Args, Args> cases[] = {
      {{"send", "5", "-high load"}, {"send", "--", "5", "-high load"}},
      {{"send", "7", "-hi"}, {"send", "--", "7", "-hi"}},
      {{"send", "7", "-help"}, {"send", "--", "7", "-help"}},
      {{"send", "7", "--help"}, {"send", "--", "7", "--help"}},
      {{"send", "7", "-x"}, {"send", "--", "7", "-x"}},
      {{"send", "-1", "hello"}, {"send", "--", "-1", "hello"}},
      {{"send", "--", "-1", "hello"}, {"send", "--", "-1", "hello"}},
      {{"send", "7", "--", "-x"}, {"send", "--", "7", "-x"}},
      // A lone "--" after the code is the text itself.
      {{"send", "7", "--"}, {"send", "--", "7", "--"}},
      {{"send", "7"}, {"send", "--", "7"}},
      {{"send"}, {"send", "--"}},
      {{"--version", "send", "7", "x"}, {"--version", "send", "--", "7", "x"}},
      // Help only where a code would stand.
      {{"send", "--help"}, {"send", "--help"}},
      {{"send", "-h", "7"}, {"send", "-h", "7"}},
      // Not the send command: the word is a value of another.
      {{"lookup", "send"}, {"lookup", "send"}},
      {{"help"}, {"--help"}},
      {{"help", "send"}, {"send", "--help"}},
      {{"list", "--json"}, {"list", "--json"}},
  };
  for (const auto& [args, want] : cases) {
    std::string problem;
    EXPECT_EQ(shown(plainArguments(args, problem)), shown(want)) << shown(args);
    // A rewritten line must not also be refused, so each row checks both results.
    EXPECT_EQ(problem, "") << shown(args);
  }
}

TEST(ArgumentsTest, JoinedHelpAndASecondTextAreUsageErrors) {
  const std::pair<Args, bool> cases[] = {
      {{"lookup", "-hx"}, true},       {{"-hx"}, true},
      {{"list", "-hj"}, true},         {{"lookup", "--", "-hx"}, false},
      {{"lookup", "-h"}, false},       {{"send", "7", "-hx"}, false},
      {{"send", "7", "a", "b"}, true}, {{"send", "7", "--", "a", "b"}, true},
  };
  for (const auto& [args, refused] : cases) {
    std::string problem;
    // The returned words are ignored here, since a refusal hands the input back unchanged.
    plainArguments(args, problem);
    EXPECT_EQ(!problem.empty(), refused) << shown(args) << ": " << problem;
    if (refused) {
      // The first word picks the advice expected: rows starting with `send` are refused for a
      // second text, the others for a joined -h.
      EXPECT_NE(problem.find(args[0] == "send" ? "quote a text" : "write --"), std::string::npos)
          << problem;
    }
  }
}

}  // namespace
}  // namespace yolctl
