/*
 * Runs scanServiceTypes() against a scripted settings database and checks the records, the calls
 * made and the diagnostic line. A case loads answers or failure codes into the shared state behind
 * fakes::settingDb(), runs the scan and compares records as text through describeAll(). The
 * fixture resets that state before each test and afterwards checks that no query object is left
 * alive; tests that scan in a loop reset it themselves. The SIGPIPE cases run in child processes,
 * because an unhandled signal would end the test program.
 */
#include "config/ServiceTypeScan.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "ChildExpect.h"
#include "CoutCapture.h"
#include "FakeSettingDb.h"
#include "yolconfig/YolConfig.h"

namespace yolconfig {
namespace {

using Params = std::list<SimPara>;

// The scan reads only the path and the entries, so the first field can be the same text in every
// group.
SimGroup group(std::string path, Params params) {
  return SimGroup{"0", std::move(path), std::move(params)};
}

// The last three arguments are all strings, so a swapped pair would still compile: the order is
// type, name, agent.
ServiceTypeInfo record(std::uint16_t agentId, std::uint16_t agentHandle, std::uint16_t moduleId,
                       std::string type, std::string name, std::string agent) {
  return ServiceTypeInfo{agentId,         agentHandle,     moduleId,
                         std::move(type), std::move(name), std::move(agent)};
}

// Renders all six fields, so that a mismatch shows which one differs: agent id 12, handle 7 and
// module 1 start the text as {12,7,1.
std::string describe(const ServiceTypeInfo& r) {
  std::ostringstream out;
  out << "{" << r.agentId << "," << r.agentHandle << "," << r.moduleId << ",\"" << r.svcType
      << "\",\"" << r.svcName << "\",\"" << r.svcAgent << "\"}";
  return out.str();
}

// Keeps list order, so comparing two of these texts checks the number and the sequence of the
// records along with their contents.
std::string describeAll(const std::list<ServiceTypeInfo>& records) {
  std::string out;
  for (const ServiceTypeInfo& r : records) out += describe(r) + "\n";
  return out;
}

using testsupport::CoutCapture;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::resetSettingDb(); }
  // Also covers the tests in which the scan is left by an exception: a query object that outlives
  // its scan is counted here.
  void TearDown() override { EXPECT_EQ(fakes::settingDb().liveObjects, 0); }

  static void answer(std::list<SimGroup> services, std::list<SimGroup> agents, int serviceCode = 0,
                     int agentCode = 0) {
    // The order is that of the scan's queries, services first and agents second. A non-zero code
    // makes the scan give up at that query.
    fakes::settingDb().answers = {{serviceCode, std::move(services)},
                                  {agentCode, std::move(agents)}};
  }

  static std::list<ServiceTypeInfo> list(std::list<SimGroup> services,
                                         std::list<SimGroup> agents = {}) {
    answer(std::move(services), std::move(agents));
    std::list<ServiceTypeInfo> records;
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a list.
    EXPECT_EQ(scanServiceTypes(records), 0);
    return records;
  }
};

// The lengths leave out the terminating null. The 52 of the agent text includes a blank at each
// end, which a tidy-up would lose.
TEST_F(ScanTest, CriteriaAreExact) {
  EXPECT_EQ(sizeof(kServiceCriteria) - 1, 99u);
  EXPECT_EQ(sizeof(kAgentCriteria) - 1, 52u);
}

TEST_F(ScanTest, CallsTheDatabaseInOrderAndReleasesIt) {
  // Empty answers are no failure, so the agent query still has to follow the service query.
  list({}, {});
  const std::vector<std::string> expected = {"ctor 1", "initialize",
                                             std::string("query ") + kServiceCriteria,
                                             std::string("query ") + kAgentCriteria, "dtor"};
  EXPECT_EQ(fakes::settingDb().calls, expected);
  // One list object serves both queries, so this shows that no service group is left in it when
  // the agents are asked for.
  EXPECT_EQ(fakes::settingDb().queryListWasEmpty, (std::vector<bool>{true, true}));
}

TEST_F(ScanTest, ServicePassRules) {
  // One list carries all the rules, so a group that is wrongly kept shows as an extra line at its
  // place. The clearedtype group is dropped because its second, empty svctype replaces the first.
  const auto records = list({
      group("/oxil/sac/services/alarm/",
            {{"svctype", "t1"}, {"svcagent", "ag1"}, {"moduleid", "3"}}),
      // Reserved names are no services, whatever they hold.
      group("/oxil/node1/sac/svcmgr/", {{"svctype", "t"}, {"svcagent", "a"}}),
      group("/oxil/node1/sac/", {{"svctype", "t"}, {"svcagent", "a"}}),
      group("/oxil/sac/services/", {{"svctype", "t"}, {"svcagent", "a"}}),
      group("/oxil/x/locale/", {{"svctype", "t"}, {"svcagent", "a"}}),
      group("/oxil/sac/services/locale", {{"svctype", "t"}, {"svcagent", "a"}}),
      // Type and agent are both required, non-empty.
      group("/oxil/sac/services/noagent/", {{"svctype", "t"}}),
      group("/oxil/sac/services/emptyagent/", {{"svctype", "t"}, {"svcagent", ""}}),
      group("/oxil/sac/services/notype/", {{"svcagent", "a"}}),
      group("/oxil/sac/services/clearedtype/",
            {{"svctype", "t"}, {"svcagent", "a"}, {"svctype", ""}}),
      group("", {{"svctype", "t"}, {"svcagent", "a"}}),
      group("/oxil/sac/services//", {{"svctype", "t"}, {"svcagent", "a"}}),
      // The later of two entries wins; other entries are ignored.
      group("/oxil/sac/services/twice/",
            {{"svctype", "old"}, {"svctype", "new"}, {"svcagent", "a"}, {"other", "x"}}),
      group("/oxil/sac/services/nomodule/", {{"svctype", "t"}, {"svcagent", "a"}}),
      group("/oxil/sac/services/emptymodule/",
            {{"svctype", "t"}, {"svcagent", "a"}, {"moduleid", ""}}),
      group("/oxil/sac/services/bigmodule/",
            {{"svctype", "t"}, {"svcagent", "a"}, {"moduleid", "65537"}}),
      group("/oxil/sac/services/textmodule/",
            {{"svctype", "t"}, {"svcagent", "a"}, {"moduleid", "12abc"}}),
      group("abc/", {{"svctype", "t"}, {"svcagent", "a"}}),
      group("/oxil/sac/services/local", {{"svctype", "t"}, {"svcagent", "a"}}),
      // Names compare exactly.
      group("/oxil/sac/services/casing/", {{"SvcType", "t"}, {"svcagent", "a"}}),
      group("/oxil/sac/services/Locale/", {{"svctype", "t"}, {"svcagent", "a"}}),
  });
  // Nine of the 21 groups remain. A missing moduleid gives the default 1, an empty one converts to
  // 0, 12abc gives 12, and 65537 wraps to 65537 - 65536 = 1, which is not the default at work.
  // Agent ids stay 0 because no agent group is answered.
  const std::list<ServiceTypeInfo> expected = {
      record(0, 0, 3, "t1", "alarm", "ag1"),  record(0, 0, 1, "new", "twice", "a"),
      record(0, 0, 1, "t", "nomodule", "a"),  record(0, 0, 0, "t", "emptymodule", "a"),
      record(0, 0, 1, "t", "bigmodule", "a"), record(0, 0, 12, "t", "textmodule", "a"),
      record(0, 0, 1, "t", "abc", "a"),       record(0, 0, 1, "t", "local", "a"),
      record(0, 0, 1, "t", "Locale", "a"),
  };
  EXPECT_EQ(describeAll(records), describeAll(expected));
}

TEST_F(ScanTest, DuplicateNamesGiveTwoRecords) {
  const auto records = list({
      group("/oxil/sac/services/a/", {{"svctype", "t"}, {"svcagent", "x"}}),
      group("/oxil/n1/sac/a/", {{"svctype", "u"}, {"svcagent", "x"}}),
  });
  // The service pass appends without looking for an earlier record of the same name, so both stay,
  // in query order.
  EXPECT_EQ(describeAll(records),
            describeAll({record(0, 0, 1, "t", "a", "x"), record(0, 0, 1, "u", "a", "x")}));
}

TEST_F(ScanTest, AgentPassJoinsIdsIntoEveryMatchingRecord) {
  answer({group("/oxil/sac/services/s1/", {{"svctype", "t"}, {"svcagent", "ag1"}}),
          group("/oxil/sac/services/s2/", {{"svctype", "t"}, {"svcagent", "ag2"}}),
          group("/oxil/sac/services/s3/", {{"svctype", "t"}, {"svcagent", "ag1"}}),
          group("/oxil/sac/services/s4/", {{"svctype", "t"}, {"svcagent", "nobody"}}),
          group("/oxil/sac/services/s5/", {{"svctype", "t"}, {"svcagent", "ag"}}),
          group("/oxil/sac/services/s6/", {{"svctype", "t"}, {"svcagent", "ag3"}})},
         {group("/oxil/agents/ag1/", {{"agentid", "12"}, {"agenthandle", "7"}}),
          // The last group of a name wins, entries of one group too.
          group("/oxil/agents/ag2/", {{"agentid", "1"}, {"agenthandle", "1"}}),
          group("/oxil/other/ag2/", {{"agentid", "5"}, {"agentid", "6"}}),
          // No '/' before the name: skipped. No final '/': the whole last component.
          group("ag1/", {{"agentid", "99"}, {"agenthandle", "99"}}),
          group("/oxil/agents/ag3", {{"agentid", "33"}, {"agenthandle", "-5"}})});
  // Records that the caller already holds take part in the join: mine receives the ids of ag1,
  // while untouched keeps 600 and 601 because no group is called zzz.
  std::list<ServiceTypeInfo> records = {record(500, 501, 9, "caller", "mine", "ag1"),
                                        record(600, 601, 9, "caller", "untouched", "zzz")};
  ASSERT_EQ(scanServiceTypes(records), 0);
  // For ag2 the second group clears the 1 and 1 of the first, its own later agentid 6 replaces 5,
  // and the handle it lacks stays 0. The handle -5 becomes 65536 - 5 = 65531 in 16 bits. The agent
  // name ag matches nothing, as names compare whole and not by prefix.
  const std::list<ServiceTypeInfo> expected = {
      record(12, 7, 9, "caller", "mine", "ag1"), record(600, 601, 9, "caller", "untouched", "zzz"),
      record(12, 7, 1, "t", "s1", "ag1"),        record(6, 0, 1, "t", "s2", "ag2"),
      record(12, 7, 1, "t", "s3", "ag1"),        record(0, 0, 1, "t", "s4", "nobody"),
      record(0, 0, 1, "t", "s5", "ag"),          record(33, 65531, 1, "t", "s6", "ag3"),
  };
  EXPECT_EQ(describeAll(records), describeAll(expected));
}

TEST_F(ScanTest, RootAgentGroupMatchesEmptyAgentNamesOfCallerRecords) {
  // The trailing segment of a lone slash is empty and is a key like any other. Such a record has
  // to come from the caller, since the service pass drops groups with an empty agent.
  std::list<ServiceTypeInfo> records = {record(1, 1, 1, "t", "n", "")};
  answer({}, {group("/", {{"agentid", "4"}, {"agenthandle", "5"}})});
  ASSERT_EQ(scanServiceTypes(records), 0);
  EXPECT_EQ(describeAll(records), describeAll({record(4, 5, 1, "t", "n", "")}));
}

TEST_F(ScanTest, TwoAgentGroupsWithAnEmptyNameTheLastWins) {
  // An empty name has length 0, so just its non-null pointer marks the slot as taken; with a null
  // one the join would find no agent. The second group has no handle, which turns the 5 of the
  // first into 0.
  std::list<ServiceTypeInfo> records = {record(1, 1, 1, "t", "n", "")};
  answer({},
         {group("/", {{"agentid", "4"}, {"agenthandle", "5"}}), group("/", {{"agentid", "6"}})});
  ASSERT_EQ(scanServiceTypes(records), 0);
  EXPECT_EQ(describeAll(records), describeAll({record(6, 0, 1, "t", "n", "")}));
}

TEST_F(ScanTest, NoServiceGroupsStillJoinsAgentsIntoCallerRecords) {
  // The join covers the caller's list as a whole, so it has work to do even when the service pass
  // appends nothing.
  std::list<ServiceTypeInfo> records = {record(0, 0, 2, "t", "n", "ag1")};
  answer({}, {group("/oxil/agents/ag1/", {{"agentid", "8"}})});
  ASSERT_EQ(scanServiceTypes(records), 0);
  EXPECT_EQ(describeAll(records), describeAll({record(8, 0, 2, "t", "n", "ag1")}));
}

TEST_F(ScanTest, InitializeFailurePrintsTheDiagnosticAndTouchesNothing) {
  // Any non-zero code counts as a failure and is printed directly after the full stop of the text,
  // with no blank between.
  fakes::settingDb().initializeCode = 3;
  std::list<ServiceTypeInfo> records = {record(1, 2, 3, "a", "b", "c")};
  CoutCapture capture;
  EXPECT_EQ(scanServiceTypes(records), -1);
  EXPECT_EQ(capture.text(), "YolConfig::getSvcTypeInfo() fail to init DBAPI.3\n");
  EXPECT_EQ(describeAll(records), describeAll({record(1, 2, 3, "a", "b", "c")}));
  // No query may follow a failed initialize(), and the query object is destroyed all the same.
  EXPECT_EQ(fakes::settingDb().calls, (std::vector<std::string>{"ctor 1", "initialize", "dtor"}));
}

TEST_F(ScanTest, NegativeInitializeCodeIsPrintedInDecimal) {
  fakes::settingDb().initializeCode = -17;
  std::list<ServiceTypeInfo> records;
  CoutCapture capture;
  EXPECT_EQ(scanServiceTypes(records), -1);
  EXPECT_EQ(capture.text(), "YolConfig::getSvcTypeInfo() fail to init DBAPI.-17\n");
}

// Groups digits in threes, as some host locales do for numbers.
struct Thousands : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // The string holds the byte 3, not the digit: numpunct reads each char as a group size, so a
  // formatted 123456 would print as 123,456.
  std::string do_grouping() const override { return "\3"; }
};

// The line is built with std::to_string() and written unformatted, so none of these settings may
// reach the bytes. With hex, for example, a formatted insertion of 123456 would print 1e240.
TEST_F(ScanTest, DiagnosticLineIsExactWhateverTheHostSetOnCout) {
  struct Case {
    const char* what;
    void (*set)(std::ostream&);
  };
  const Case cases[] = {
      {"showpos", [](std::ostream& o) { o << std::showpos; }},
      {"hex", [](std::ostream& o) { o << std::hex; }},
      {"hex, showbase, uppercase",
       [](std::ostream& o) { o << std::hex << std::showbase << std::uppercase; }},
      {"oct", [](std::ostream& o) { o << std::oct; }},
      {"setw", [](std::ostream& o) { o << std::setw(70); }},
      {"setw, setfill, left",
       [](std::ostream& o) { o << std::setw(70) << std::setfill('*') << std::left; }},
      {"setw, internal",
       [](std::ostream& o) { o << std::setw(12) << std::internal << std::showpos; }},
      {"grouping locale", [](std::ostream& o) { o.imbue(std::locale(o.getloc(), new Thousands)); }},
  };
  for (const Case& c : cases) {
    // Each code reacts to other settings: 3 can gain a plus sign, -17 can have fill put between
    // sign and digits, and 123456 can be grouped.
    for (const int code : {3, -17, 123456}) {
      // SetUp does not run between rounds, so the recorded calls and the code are reset here.
      fakes::resetSettingDb();
      fakes::settingDb().initializeCode = code;
      std::list<ServiceTypeInfo> records;
      CoutCapture capture;
      // A stream without a buffer is enough to hold the format state; copyfmt() brings over flags,
      // width, fill and locale.
      std::ios saved(nullptr);
      saved.copyfmt(std::cout);
      c.set(std::cout);
      const std::ios_base::fmtflags flags = std::cout.flags();
      const std::streamsize width = std::cout.width();
      const char fill = std::cout.fill();
      EXPECT_EQ(scanServiceTypes(records), -1) << c.what;
      // The host's settings are still its own afterwards.
      EXPECT_EQ(std::cout.flags(), flags) << c.what;
      // A formatted insertion would set the width back to 0, so an unchanged width also shows that
      // the write was unformatted.
      EXPECT_EQ(std::cout.width(), width) << c.what;
      EXPECT_EQ(std::cout.fill(), fill) << c.what;
      std::cout.copyfmt(saved);
      // copyfmt() restores the stream's own locale but does not reach its buffer; imbue() passes
      // the locale on to the buffer too.
      std::cout.imbue(saved.getloc());
      EXPECT_EQ(capture.text(),
                "YolConfig::getSvcTypeInfo() fail to init DBAPI." + std::to_string(code) + "\n")
          << c.what << ", code " << code;
    }
  }
}

// A stream buffer whose every write fails, as a closed descriptor does.
class FailingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  // std::ostream::write() hands the line to this function and sets badbit when fewer characters
  // are taken than it gave.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// A stream buffer that throws, as a host's own buffer may.
class ThrowingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { throw std::runtime_error("host buffer"); }
  // std::ostream::write() catches what the buffer throws and sets badbit; it rethrows the same
  // exception only if badbit is in the stream's mask.
  std::streamsize xsputn(const char*, std::streamsize) override {
    throw std::runtime_error("host buffer");
  }
};

// A failed write of the line is an ordinary write of the host's stream: it
// throws what the host asked the stream to throw, which passes out of the
// listing after the query object is released (TearDown counts it), and
// without a request it leaves the stream failed, as any write would.
TEST_F(ScanTest, FailedDiagnosticWriteMeetsTheHostAsItsStreamAsked) {
  FailingBuffer failing;
  ThrowingBuffer throwing;
  enum Outcome { kReturns, kIosFailure, kBuffersException };
  const struct {
    const char* what;
    std::streambuf* buffer;
    std::ios_base::iostate mask;
    Outcome outcome;
  } cases[] = {
      {"failing buffer, badbit and failbit asked", &failing,
       std::ios_base::badbit | std::ios_base::failbit, kIosFailure},
      {"failing buffer, badbit asked", &failing, std::ios_base::badbit, kIosFailure},
      {"failing buffer, nothing asked", &failing, std::ios_base::goodbit, kReturns},
      {"throwing buffer, badbit asked", &throwing, std::ios_base::badbit, kBuffersException},
      {"throwing buffer, nothing asked", &throwing, std::ios_base::goodbit, kReturns},
  };
  for (const auto& c : cases) {
    fakes::resetSettingDb();
    fakes::settingDb().initializeCode = 2;
    std::list<ServiceTypeInfo> records = {record(1, 2, 3, "a", "b", "c")};
    // rdbuf() also clears the stream's state, so setting the mask next cannot throw because of an
    // older error.
    std::streambuf* const old = std::cout.rdbuf(c.buffer);
    std::cout.exceptions(c.mask);
    Outcome outcome = kReturns;
    // Starts as something other than -1, so that a scan left by an exception cannot pass for one
    // that returned.
    int result = 0;
    try {
      result = scanServiceTypes(records);
    } catch (const std::ios_base::failure&) {
      // This handler has to come first: ios_base::failure derives from std::runtime_error through
      // std::system_error, and the next one would take it.
      outcome = kIosFailure;
    } catch (const std::runtime_error& e) {
      outcome = std::string(e.what()) == "host buffer" ? kBuffersException : kReturns;
    }
    // Read before the clean-up, because clear() and rdbuf() both wipe the state.
    const bool bad = std::cout.bad();
    std::cout.exceptions(std::ios_base::goodbit);
    std::cout.clear();
    // Without this the global stream would keep pointing to a buffer that is local to this test.
    std::cout.rdbuf(old);
    EXPECT_EQ(outcome, c.outcome) << c.what;
    if (c.outcome == kReturns) {
      EXPECT_EQ(result, -1) << c.what;
    }
    // The mask decides what is thrown, not what is recorded, so the stream is bad in all five
    // cases.
    EXPECT_TRUE(bad) << c.what;
    EXPECT_EQ(describeAll(records), describeAll({record(1, 2, 3, "a", "b", "c")})) << c.what;
    EXPECT_EQ(fakes::settingDb().liveObjects, 0) << c.what;
    EXPECT_EQ(fakes::settingDb().calls, (std::vector<std::string>{"ctor 1", "initialize", "dtor"}))
        << c.what;
  }
}

bool sigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeBlocked() {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null set the call changes nothing and just reads the calling thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// Body of a child process whose exit code is the verdict: a SIGPIPE delivered during the scan
// would end the child by signal, before it reaches the exit with 0.
void listOnABrokenPipe() {
  testsupport::breakStandardOutputInChild();
  fakes::resetSettingDb();
  fakes::settingDb().initializeCode = 3;
  std::list<ServiceTypeInfo> records;
  EXPECT_IN_CHILD(scanServiceTypes(records) == -1);
  // The scan has to consume the signal its write raised before it restores the mask, as a pending
  // SIGPIPE is delivered once it is unblocked.
  EXPECT_IN_CHILD(!sigpipePending());
  EXPECT_IN_CHILD(!sigpipeBlocked());
  // The host's own write still meets the pipe as it is.
  std::signal(SIGPIPE, SIG_IGN);
  // EPIPE also proves that the pipe really is broken, so the checks above did not pass for want of
  // a failing write.
  EXPECT_IN_CHILD(write(STDOUT_FILENO, "x", 1) == -1 && errno == EPIPE);
  // Leaves without running static destructors or atexit handlers, which belong to the test program
  // and not to this child.
  std::_Exit(0);
}

// A SIGPIPE the host had blocked and pending stays its own.
void hostsPendingSigpipeSurvives() {
  testsupport::breakStandardOutputInChild();
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  // SIGPIPE is blocked by now, so raise() leaves it pending instead of ending the child, and the
  // scan finds it there at its start.
  raise(SIGPIPE);
  fakes::resetSettingDb();
  fakes::settingDb().initializeCode = 3;
  std::list<ServiceTypeInfo> records;
  EXPECT_IN_CHILD(scanServiceTypes(records) == -1);
  EXPECT_IN_CHILD(sigpipeBlocked());
  // Standard signals do not queue: the one from the broken write merges with the host's, so
  // consuming it would take the host's signal away.
  EXPECT_IN_CHILD(sigpipePending());
  const timespec zero{0, 0};
  // The zero timeout makes this a poll: it returns the signal's number if one is pending and -1 if
  // not, and consumes it without its default action.
  EXPECT_IN_CHILD(sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE);
  std::_Exit(0);
}

TEST(ScanSigpipeTest, DiagnosticOnABrokenPipeDoesNotEndTheHost) {
  // In this style the child runs the test binary afresh up to the exit statement, rather than
  // going on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(listOnABrokenPipe(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(hostsPendingSigpipeSurvives(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ScanTest, ServiceQueryFailureLeavesTheListUntouched) {
  // The failing answer still carries a usable group, which shows that the result code decides and
  // not what the list holds.
  answer({group("/oxil/sac/services/s/", {{"svctype", "t"}, {"svcagent", "a"}})}, {}, 5);
  std::list<ServiceTypeInfo> records = {record(1, 2, 3, "a", "b", "c")};
  CoutCapture capture;
  EXPECT_EQ(scanServiceTypes(records), -1);
  EXPECT_EQ(describeAll(records), describeAll({record(1, 2, 3, "a", "b", "c")}));
  // Only a failed initialize() prints the line; a failed query is reported by the return value
  // alone.
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(fakes::settingDb().calls.back(), "dtor");
  // Constructor, initialize, service query and destructor: the agent query is not made.
  EXPECT_EQ(fakes::settingDb().calls.size(), 4u);
}

TEST_F(ScanTest, AgentQueryFailureKeepsTheServiceRecords) {
  answer({group("/oxil/sac/services/s/", {{"svctype", "t"}, {"svcagent", "a"}})},
         {group("/oxil/agents/a/", {{"agentid", "3"}})}, 0, 8);
  std::list<ServiceTypeInfo> records;
  CoutCapture capture;
  EXPECT_EQ(scanServiceTypes(records), -1);
  // The records were appended before the agent query failed and are not taken back, so -1 does not
  // imply an unchanged list. Their ids stay 0, although the failed answer holds a matching agent.
  EXPECT_EQ(describeAll(records), describeAll({record(0, 0, 1, "t", "s", "a")}));
  EXPECT_EQ(capture.text(), "");
}

TEST_F(ScanTest, ExceptionFromTheDatabasePassesThroughAfterRelease) {
  // Leaves the scan from inside a query, past its return statements; the query object is a local
  // there, so unwinding destroys it.
  fakes::settingDb().onQuery = [] { throw std::runtime_error("store gone"); };
  std::list<ServiceTypeInfo> records;
  EXPECT_THROW(scanServiceTypes(records), std::runtime_error);
  EXPECT_EQ(fakes::settingDb().calls.back(), "dtor");
}

TEST_F(ScanTest, SecondCallAppendsASecondSet) {
  const std::list<SimGroup> services = {
      group("/oxil/sac/services/s/", {{"svctype", "t"}, {"svcagent", "a"}})};
  std::list<ServiceTypeInfo> records;
  answer(services, {});
  ASSERT_EQ(scanServiceTypes(records), 0);
  // The scan moves texts out of its groups and empties its list, but answer() takes copies of the
  // const list, so both scans read the same input.
  answer(services, {});
  ASSERT_EQ(scanServiceTypes(records), 0);
  // The scan neither clears the list nor looks for duplicates, so one stored service is listed
  // twice.
  EXPECT_EQ(records.size(), 2u);
}

// The service pass refills a single working record after each insertion, so a listed record must
// hold texts of its own. This test inserts a copy where the pass moves.
TEST(ServiceTypeInfoTest, ListedCopyIsIndependentOfTheWorkingRecord) {
  ServiceTypeInfo working = record(1, 2, 3, "t", "n", "a");
  std::list<ServiceTypeInfo> records;
  records.push_back(working);
  working.svcName = "changed";
  working.agentId = 9;
  EXPECT_EQ(describe(records.front()), describe(record(1, 2, 3, "t", "n", "a")));
}

}  // namespace
}  // namespace yolconfig
