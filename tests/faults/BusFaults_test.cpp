// Every way the bus can fail, one after another on one endpoint: each call
// gives its documented code within its bound, the next call works again, and
// no descriptor is left behind beyond the one connection kept for reuse.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "OpenDescriptors.h"
#include "TestArguments.h"
#include "TestPeers.h"
#include "bus/YolCdr.h"

namespace {

using bustest::Answer;
using bustest::SeenRequest;
namespace code = oxilbus::invokeresult;

// The peer serves each connection on a thread of its own and closes its end
// a moment after ours: the count is read once that has settled.
int openDescriptors(int expected = -1) {
  for (int i = 0; i < 100 && expected >= 0 && testsupport::openDescriptors() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testsupport::openDescriptors();
}

long send(int value) {
  bustest::LongArgument codeArgument(value);
  bustest::StringArgument textArgument("fault test");
  std::list<OxilCdr::Argument*> args{&codeArgument, &textArgument};
  YolInvokeParam param;
  param.param6 = 1;  // reply timeout, seconds
  Oxilcommon::OutParamSeq out;
  int flags = 1;
  return YolCdr::invoke(param, 83031, args, out, flags);
}

std::vector<std::uint8_t> withSize(std::vector<std::uint8_t> m, std::uint32_t size, bool little) {
  for (int i = 0; i < 4; ++i) {
    m[8 + i] = static_cast<std::uint8_t>(size >> (little ? 8 * i : 8 * (3 - i)));
  }
  return m;
}

struct Fault {
  const char* name;
  std::function<Answer(const SeenRequest&)> answer;
  long expected;
};

TEST(BusFaultsTest, EachFaultGivesItsCodeAndLeavesNothingBehind) {
  using bustest::giopReply;
  const Fault faults[] = {
      {"garbage", [](const SeenRequest&) { return Answer{std::vector<std::uint8_t>(64, 0xEE)}; },
       code::kMalformedReply},
      {"truncated, then closed",
       [](const SeenRequest& r) {
         std::vector<std::uint8_t> m = giopReply(r.id, 0, r.littleEndian);
         m.resize(m.size() - 1);
         return Answer{m, true};
       },
       code::kConnectionLost},
      {"oversized",
       [](const SeenRequest& r) {
         return Answer{withSize(giopReply(r.id, 0, r.littleEndian), 0x7FFFFFFF, r.littleEndian)};
       },
       code::kMalformedReply},
      {"wrong request id",
       [](const SeenRequest& r) { return Answer{giopReply(r.id ^ 0x5A5A, 0, r.littleEndian)}; },
       code::kMalformedReply},
      {"big-endian reply", [](const SeenRequest& r) { return Answer{giopReply(r.id, 0, false)}; },
       code::kOk},
      {"exception status without its body",
       [](const SeenRequest& r) { return Answer{giopReply(r.id, 2, r.littleEndian)}; },
       code::kMalformedReply},
      {"dropped",
       [](const SeenRequest&) {
         return Answer{{}, true};
       },
       code::kConnectionLost},
      {"read, then reset",
       [](const SeenRequest&) {
         return Answer{{}, true, true};
       },
       code::kConnectionLost},
      {"no answer at all", [](const SeenRequest&) { return Answer{}; }, code::kTimeout},
  };
  // Requests alternate: a fault, then a healthy follow-up. A fault that makes
  // the library reconnect and resend shows the same fault once more.
  std::atomic<int> row{-1};
  std::atomic<bool> faultNext{true};
  bustest::ScriptedPeer peer([&](const SeenRequest& r) {
    if (faultNext.load() && row.load() >= 0) return faults[row.load()].answer(r);
    return Answer{bustest::giopReply(r.id, 0, r.littleEndian)};
  });
  setenv("YOL_BUS_ENDPOINT", peer.endpoint().c_str(), 1);
  ASSERT_EQ(send(0), code::kOk);
  const int descriptors = openDescriptors();  // the kept connection included
  for (int i = 0; i < static_cast<int>(std::size(faults)); ++i) {
    faultNext = true;
    row = i;
    EXPECT_EQ(send(i), faults[i].expected) << faults[i].name;
    faultNext = false;
    EXPECT_EQ(send(100 + i), code::kOk) << "after " << faults[i].name;
    EXPECT_EQ(openDescriptors(descriptors), descriptors) << "after " << faults[i].name;
  }
  unsetenv("YOL_BUS_ENDPOINT");
}

TEST(BusFaultsTest, PeersThatAreDownOrSilentLeaveNoDescriptor) {
  const int descriptors = openDescriptors();
  {
    bustest::SilentPeer silent;
    const std::string endpoint = "corbaloc::127.0.0.1:" + std::to_string(silent.port()) + "/YolBus";
    setenv("YOL_BUS_ENDPOINT", endpoint.c_str(), 1);
    EXPECT_EQ(send(1), code::kTimeout);
  }
  // The silent peer is gone now: its port refuses.
  EXPECT_EQ(send(2), code::kConnectFailed);
  EXPECT_EQ(send(3), code::kConnectFailed);
  unsetenv("YOL_BUS_ENDPOINT");
  EXPECT_EQ(openDescriptors(descriptors), descriptors);
}

}  // namespace
