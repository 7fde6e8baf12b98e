/*
 * Runs ts_yolMsg against a fake bus and checks what reaches the invoke call, in which order the
 * objects around it live and die, and that failures stay invisible to the caller. The fake keeps
 * each call with its marshalled octets, and a separate list of build, invoke and destroy events.
 * Both are shared state, so they are reset before each test and again inside loops that count
 * calls or events.
 */
#include <ace/CDR_Stream.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "FakeBus.h"
#include "yolconfig/YolConfig.h"

namespace {

using fakes::BusEvent;

class YolMsgTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes::resetBus(); }
};

// ACE reads only from a buffer aligned to ACE_CDR::MAX_ALIGNMENT, hence the copies.
ACE_CDR::Long decodeLong(const std::string& octets) {
  // The spare MAX_ALIGNMENT octets leave room for mb_align to move the block's start up to a
  // boundary. Without them the copy might no longer fit behind the moved start.
  ACE_Message_Block block(octets.size() + ACE_CDR::MAX_ALIGNMENT);
  ACE_CDR::mb_align(&block);
  block.copy(octets.data(), octets.size());
  ACE_InputCDR in(&block);
  ACE_CDR::Long value = 0;
  EXPECT_TRUE(in.read_long(value));
  // Nothing may be left over: an argument must marshal to exactly one value.
  EXPECT_EQ(in.length(), 0u);
  return value;
}

std::string decodeString(const std::string& octets) {
  ACE_Message_Block block(octets.size() + ACE_CDR::MAX_ALIGNMENT);
  ACE_CDR::mb_align(&block);
  block.copy(octets.data(), octets.size());
  ACE_InputCDR in(&block);
  std::string value;
  EXPECT_TRUE(in.read_string(value));
  EXPECT_EQ(in.length(), 0u);
  return value;
}

TEST_F(YolMsgTest, EachCallHandsInvokeExactlyTheRecordNumberArgumentsAndFreshOutParams) {
  struct Row {
    int code;
    std::string text;
  };
  // The rows pair the ends of the int range with an empty text and with bytes outside ASCII. An
  // empty text is still sent; only a null one is not.
  const Row rows[] = {{0, "hello"}, {-1, ""}, {INT_MIN, "\x01\x80\xff"}, {INT_MAX, "last"}};
  for (const Row& row : rows) {
    fakes::resetBus();
    ts_yolMsg(row.code, row.text.c_str());
    ASSERT_EQ(fakes::bus().calls.size(), 1u) << row.code;
    const fakes::InvokeCall& call = fakes::bus().calls[0];
    const YolInvokeParam& p = call.param;
    // ts_yolMsg assigns five of the seven fields. The zeros expected for param2 and param7 come
    // from the record's own defaults, so a change of those defaults shows up here.
    EXPECT_EQ(
        std::vector<int>({p.param1, p.param2, p.param3, p.param4, p.param5, p.param6, p.param7}),
        std::vector<int>({1, 0, 66, 1, 0, 5, 0}))
        << row.code;
    EXPECT_EQ(call.operation, 83031);
    // These size checks are ASSERTs because the lines below index both lists.
    ASSERT_EQ(call.arguments.size(), 2u);
    ASSERT_EQ(call.marshalResults, std::vector<bool>({true, true}));
    EXPECT_EQ(call.marshalled[0].size(), 4u) << "the code goes first, as a long";
    EXPECT_EQ(decodeLong(call.marshalled[0]), row.code);
    EXPECT_EQ(decodeString(call.marshalled[1]), row.text) << row.code;
    EXPECT_TRUE(call.outParamsFresh) << row.code;
    EXPECT_EQ(call.flags, 1);
  }
}

TEST_F(YolMsgTest, BuildsInvokesAndDestroysInReverseOrder) {
  ts_yolMsg(3, "three");
  ASSERT_EQ(fakes::bus().calls.size(), 1u);
  const std::vector<const void*>& args = fakes::bus().calls[0].arguments;
  const std::vector<BusEvent>& e = fakes::bus().events;
  ASSERT_EQ(e.size(), 7u);
  // The address of the out-parameter sequence is known only from its own build event. Taking it
  // from there still proves something: event 4 must destroy the same object that event 2 built.
  const void* seq = e[2].object;
  const BusEvent::Kind kinds[] = {BusEvent::kArgumentBuilt,      BusEvent::kArgumentBuilt,
                                  BusEvent::kOutParamsBuilt,     BusEvent::kInvoke,
                                  BusEvent::kOutParamsDestroyed, BusEvent::kArgumentDestroyed,
                                  BusEvent::kArgumentDestroyed};
  // Locals die in reverse order of construction, so the sequence goes first, then the text
  // argument, then the code argument. Both arguments outlive the invoke that borrows their
  // addresses. The invoke event itself carries no object.
  const void* objects[] = {args[0], args[1], seq, nullptr, seq, args[1], args[0]};
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].kind, kinds[i]) << "event " << i;
    EXPECT_EQ(e[i].object, objects[i]) << "event " << i;
  }
}

// In ts_yolMsg the null check stands between the two argument constructions, which is why exactly
// one build and one destroy are seen. Moving the check changes the count.
TEST_F(YolMsgTest, ANullTextBuildsOnlyTheCodeArgumentAndNeverInvokes) {
  for (int code : {0, 42, INT_MIN}) {
    fakes::resetBus();
    ts_yolMsg(code, nullptr);
    EXPECT_TRUE(fakes::bus().calls.empty()) << code;
    const std::vector<BusEvent>& e = fakes::bus().events;
    ASSERT_EQ(e.size(), 2u) << code;
    EXPECT_EQ(e[0].kind, BusEvent::kArgumentBuilt);
    EXPECT_EQ(e[1].kind, BusEvent::kArgumentDestroyed);
    EXPECT_EQ(e[0].object, e[1].object);
  }
}

TEST_F(YolMsgTest, AFailingInvokeChangesNothingForTheCaller) {
  for (long failure : {-1L, -5L, -8L, 1L}) {
    fakes::resetBus();
    fakes::bus().invokeResult = failure;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Cleared after the captures have started, since setting those up may touch errno too. What is
    // read below then belongs to ts_yolMsg.
    errno = 0;
    ts_yolMsg(9, "nine");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << failure;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << failure;
    EXPECT_EQ(errno, 0) << failure;
    EXPECT_EQ(fakes::bus().calls.size(), 1u);
    EXPECT_EQ(fakes::bus().events.back().kind, BusEvent::kArgumentDestroyed)
        << "everything built is destroyed";
  }
  // The next call goes out as usual.
  fakes::resetBus();
  ts_yolMsg(10, "ten");
  ASSERT_EQ(fakes::bus().calls.size(), 1u);
  EXPECT_EQ(decodeLong(fakes::bus().calls[0].marshalled[0]), 10);
}

}  // namespace
