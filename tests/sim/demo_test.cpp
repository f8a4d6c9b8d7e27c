// The demo platform is believable: every log record decodes to a real
// description, the log spans the severities, and seeding a root leaves
// exactly the demo data in it.
#include <gtest/gtest.h>

#include <set>

#include "sim/demo_platform.h"
#include "sim/health_store.h"
#include "sim/platform_data.h"
#include "tests/sim/sim_test_root.h"
#include "zxwmisys/mgmtlog/event_decoder.h"

namespace zx::sim {
namespace {

TEST(SimDemo, EveryLogRecordDecodes) {
  const auto records = DemoLogRecords();
  EXPECT_GE(records.size(), 24u);
  std::set<int> classes, severities;
  for (const RecordFields& f : records) {
    auto bytes = BuildRecord(f);
    bytes.resize(256, 0);  // the reader's buffer
    char text[256];
    EXPECT_EQ(zx::mgmtlog::GetEventDescription(bytes.data(), text, sizeof text), 1)
        << "class " << f.event_class << " code " << f.code << ": " << text;
    ASSERT_TRUE(f.created && f.updated);
    EXPECT_LE(FormatRecordTime(*f.created), FormatRecordTime(*f.updated));
    classes.insert(f.event_class);
    severities.insert(f.severity);
  }
  EXPECT_GE(classes.size(), 12u);
  EXPECT_EQ(severities, (std::set<int>{kSeverityInformational, kSeverityRepaired, kSeverityCaution,
                                       kSeverityCritical}));
}

TEST(SimDemo, SeedingLeavesExactlyTheDemoPlatform) {
  zx::test::SimRoot root(zx::test::SimRoot::Seed::kDemo);
  auto& store = root.store();
  store.Add(BuildRecord(RecordFields{}));
  store.SetFault(kFaultPhysicalMemory, 0);
  std::string error;
  ASSERT_TRUE(SeedDemoPlatform(root.path(), error)) << error;  // seeding again resets

  EXPECT_TRUE(store.DevicePresent());
  EXPECT_TRUE(store.Faults().empty());
  const auto records = store.Records();
  const auto demo = DemoLogRecords();
  ASSERT_EQ(records.size(), demo.size());
  for (std::size_t i = 0; i < demo.size(); ++i) {
    const auto fields = ParseRecord(records[i].bytes);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->event_class, demo[i].event_class);
    EXPECT_EQ(fields->data, demo[i].data);
  }
  const auto tag = store.RomVariable("VRHLS2");
  ASSERT_TRUE(tag);
  EXPECT_EQ(std::string(tag->begin(), tag->end()), std::string("RACK-B07-U21", 13));
  const auto image = LoadSimulatedSmbios(root.path(), error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->table, BuildDemoSmbios().table);
}

}  // namespace
}  // namespace zx::sim
