/*
 * Checks the one-line hint that usageHint() derives from a small command tree and a list of
 * arguments, and the text and status behind --version. The fixture builds a fresh tree for each
 * test. The hint test passes raw arguments without parsing them first, so usageHint() has to find
 * out by itself what went wrong. The version test does run the parser and reads the exception it
 * stops with.
 */
#include "cli/UsageError.h"

#include <gtest/gtest.h>

namespace toolcli {
namespace {

// A tool shaped like yolctl: commands with flags and positionals.
class UsageHintTest : public ::testing::Test {
 protected:
  // list has flags and no positionals, send has two positionals and one flag. That difference
  // decides whether a stray '-x' can be meant as a value.
  UsageHintTest() {
    app_.name("tool");
    addVersionFlag(app_);
    CLI::App* list = app_.add_subcommand("list");
    list->add_flag("--json", flag_);
    list->add_flag("--long", flag_);
    CLI::App* send = app_.add_subcommand("send");
    send->add_option("CODE", code_);
    send->add_option("TEXT", text_);
    send->add_flag("--json", flag_);
  }
  CLI::App app_;
  bool flag_ = false;
  std::string code_, text_;
};

TEST_F(UsageHintTest, SaysWhatWasMeant) {
  const struct {
    std::vector<std::string> args;
    std::string hint;
  } cases[] = {
      {{"list", "--jsn"},
       "'--jsn' is no option of list; did you mean --json? (options: --help, "
       "--json, --long)"},
      {{"list", "-j"},
       "'-j' is no option of list; did you mean --json? (options: --help, --json, "
       "--long)"},
      {{"list", "--zzzzzz"}, "'--zzzzzz' is no option of list (options: --help, --json, --long)"},
      {{"--json", "list"}, "'--json' goes after the command, as in: tool list --json"},
      {{"--long"}, "'--long' goes after the command, as in: tool list --long"},
      {{"send", "7", "-x"},
       "An argument that starts with '-' is read as an option: if '-x' is a value, write -- "
       "before it."},
      {{"send", "-x", "7", "t"}, "'-x' is no option of send (options: --help, --json)"},
      {{"send", "-5", "t", "-q"}, "'-q' is no option of send (options: --help, --json)"},
      {{"frob"}, "unknown command 'frob' (commands: list, send)"},
      {{"lst", "--json"}, "unknown command 'lst'; did you mean list? (commands: list, send)"},
      {{}, "Commands: list, send."},
      {{"--bogus", "list"}, "'--bogus' is no option of tool (options: --help, --version)"},
      {{"send", "7", "--", "-x"}, ""},
  };
  // The send rows turn on free positionals: in "send 7 -x" TEXT is still unfilled, so '-x' may be
  // its value, while in "send -x 7 t" both are filled and '-x' can just be a mistyped option.
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(usageHint(app_, c.args), c.hint) << shown;
  }
}

TEST_F(UsageHintTest, VersionIsTheProjects) {
  try {
    // CLI11 takes a vector of arguments in reverse order, which makes no difference with a single
    // one. It reports --version by throwing, so a parse that returns normally is the failure here.
    app_.parse(std::vector<std::string>{"--version"});
    FAIL() << "--version did not stop the parse";
  } catch (const CLI::CallForVersion& e) {
    EXPECT_EQ(std::string(e.what()), std::string("tool ") + projectVersion());
    EXPECT_EQ(e.get_exit_code(), 0);
  }
}

}  // namespace
}  // namespace toolcli
