// Class 17, network adapters: slot and chassis forms, the external-chassis
// label, and the remark of codes 6 and 7.
#include <gtest/gtest.h>

#include <string>

#include "tests/decoder/decoder_cases.h"
#include "tests/decoder/hardware_sweep.h"

namespace zx::mgmtlog {
namespace {

using testing::Describe;
using testing::EventBytes;
using testing::EventCase;
using testing::ExpectCases;

TEST(NetworkAdapterEventTest, Templates) {
  const EventCase cases[] = {
      {17, 1, EventBytes{0, 0, 1, 2}.Str(""), "Network Adapter Fault (Slot 2, Port 1)"},
      {17, 1, EventBytes{0, 3, 1, 2}.Str(""), "Network Adapter Fault (Chassis 3, Slot 2, Port 1)"},
      {17, 1, EventBytes{0, 3, 1, 2}.Str("Rack A"),
       "Network Adapter Fault (Chassis Rack A, Slot 2, Port 1)"},
      {17, 1, EventBytes{0, 255, 255, 255}.Str(""),
       "Network Adapter Fault (Chassis Unknown, Slot Unknown, Port Unknown)"},
      // The chassis name counts only in the chassis form.
      {17, 2, EventBytes{0, 0, 1, 1}.Str("Rack A").Str("not a remark"),
       "Network Adapter Link Down (Slot 1, Port 1)"},
      {17, 2, EventBytes{0, 1, 0, 0}.Str(""),
       "Network Adapter Link Down (Chassis 1, Slot 0, Port 0)"},
      {17, 3, EventBytes{0, 0, 2, 5}.Str(""), "Network Adapter Transmit Timeout (Slot 5, Port 2)"},
      {17, 3, EventBytes{0, 4, 2, 5}.Str(""),
       "Network Adapter Transmit Timeout (Chassis 4, Slot 5, Port 2)"},
      {17, 4, EventBytes{0, 0, 2, 5}.Str(""),
       "Network Adapters No Longer Redundant (Slot 5, Port 2)"},
      {17, 4, EventBytes{0, 4, 2, 5}.Str("East"),
       "Network Adapters No Longer Redundant (Chassis East, Slot 5, Port 2)"},
      {17, 5, EventBytes{0, 0, 2, 5}.Str(""),
       "Network Adapters Redundancy Reduced (Slot 5, Port 2)"},
      {17, 5, EventBytes{0, 4, 2, 5}.Str(""),
       "Network Adapters Redundancy Reduced (Chassis 4, Slot 5, Port 2)"},
      {17, 6, EventBytes{0, 0, 255, 4}.Str("").Str("cable unplugged"),
       "Network Adapter Link Down (Slot 4, Port Unknown), cable unplugged"},
      {17, 6, EventBytes{0, 2, 1, 4}.Str("West").Str(""),
       "Network Adapter Link Down (Chassis West, Slot 4, Port 1)"},
      {17, 7, EventBytes{0, 1, 2, 3}.Str("Ext").Str("team 1"),
       "Network Adapters Redundancy Reduced (Chassis Ext, Slot 3, Port 2), team 1"},
      {17, 7, EventBytes{0, 0, 2, 3}.Str("").Str("team 1"),
       "Network Adapters Redundancy Reduced (Slot 3, Port 2), team 1"},
      {17, 0, {}, "Unknown Event (Class 17, Code 0)", 0},
      {17, 8, {}, "Unknown Event (Class 17, Code 8)", 0},
  };
  ExpectCases(cases);
}

TEST(NetworkAdapterEventTest, StringsRunningToTheEndOfTheData) {
  // The chassis name fills the data: the remark would begin past it, so none.
  EXPECT_EQ(Describe(17, 6, EventBytes{0, 0, 2, 3}.FillTo('n')),
            "Network Adapter Link Down (Slot 3, Port 2)");
  EXPECT_EQ(Describe(17, 6, EventBytes{0, 1, 2, 3}.FillTo('n')),
            ("Network Adapter Link Down (Chassis " + std::string(224, 'n') + ", Slot 3, Port 2)")
                .substr(0, 255));
  // A remark that fills the rest of the data is cut with the text.
  const std::string remark = Describe(17, 7, EventBytes{0, 0, 2, 3}.Str("").FillTo('r'));
  EXPECT_EQ(remark,
            ("Network Adapters Redundancy Reduced (Slot 3, Port 2), " + std::string(223, 'r'))
                .substr(0, 255));
}

TEST(NetworkAdapterEventTest, EveryCodeStaysInBounds) { testing::ExpectEveryCodeStaysInBounds(17); }

}  // namespace
}  // namespace zx::mgmtlog
