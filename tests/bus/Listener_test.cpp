// yolbus-listen's command line and its plain output, as the tools use them.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "ListenerProcess.h"
#include "TestArguments.h"
#include "bus/YolCdr.h"

namespace {

// Status 2 is the answer to a refused command line; 65536 is one past the largest TCP port.
TEST(ListenerTest, RefusesABadCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "0"},   {"--port", "65536"},
      {"--port", "x"},   {"--host", "127.0.0.1 -ORBtraceLevel 40"},
      {"--host", "h:1"}, {"--host", ""},
      {"--bogus"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(bustest::runListener(args), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

// The first listener holds the port for the whole test, so the second run cannot bind it and must
// end by itself with status 1.
TEST(ListenerTest, SaysSoWhenItCannotListen) {
  bustest::ListenerProcess first(bustest::freeLoopbackPort());
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(bustest::runListener({"--port", std::to_string(first.port())}), 1);
}

TEST(ListenerTest, PlainLinesShowCodeEscapedTextAndRecord) {
  bustest::ListenerProcess listener(bustest::freeLoopbackPort(), false);
  ASSERT_TRUE(listener.ready());
  ::setenv("YOL_BUS_ENDPOINT", listener.endpoint().c_str(), 1);
  bustest::LongArgument code(-5);
  // The \xe9 escape stops before 'l', which is no hex digit, so the text carries the single octet
  // 0xe9.
  bustest::StringArgument text("h\xe9llo \"x\" \\ end");
  std::list<OxilCdr::Argument*> args{&code, &text};
  YolInvokeParam param;
  // This 2 is expected back as the sixth number of the record.
  param.param6 = 2;
  Oxilcommon::OutParamSeq out;
  int flags = 1;
  ASSERT_EQ(YolCdr::invoke(param, 83031, args, out, flags), oxilbus::invokeresult::kOk);
  EXPECT_EQ(listener.nextLine(),
            std::optional<std::string>(
                R"(message code=-5 text="h\xe9llo \"x\" \\ end" record=1,0,0,1,0,2,0)"));
  ::unsetenv("YOL_BUS_ENDPOINT");
}

}  // namespace
