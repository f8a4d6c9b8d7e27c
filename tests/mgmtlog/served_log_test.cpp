// The record log, the log entries and the two associations as a client
// sees them, through the object manager and the module on a root made by
// `zxsim init`, with the simulated driver's faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/demo_platform.h"
#include "tests/mgmtlog/served_fixture.h"
#include "zxwmisys/mgmtlog/log_associations.h"
#include "zxwmisys/mgmtlog/log_entry_provider.h"
#include "zxwmisys/mgmtlog/record_log_provider.h"

namespace zx::mgmtlog {
namespace {

using zx::sim::kSeverityCaution;
using zx::sim::kSeverityCritical;
using zx::sim::kSeverityInformational;
using zx::sim::kSeverityRepaired;
using zx::sim::RecordTime;
using zx::test::Enumerated;
using zx::test::Fields;
using zx::test::Number;
using zx::test::Text;

const auto* const kTexts = ::testing::AddGlobalTestEnvironment(new zx::test::MgmtlogTexts);

class ServedLog : public zx::test::ServedLogTest {
 protected:
  // The log holds exactly these records from now on.
  std::vector<std::uint32_t> Replace(const std::vector<zx::sim::RecordFields>& records) {
    store().Clear();
    std::vector<std::uint32_t> numbers;
    for (const auto& r : records) numbers.push_back(store().Add(zx::sim::BuildRecord(r)).number);
    Signal();
    return numbers;
  }
  std::vector<std::wstring> Strings(const Enumerated& e, LPCWSTR name) {
    std::vector<std::wstring> values;
    for (const auto& i : e.instances) values.push_back(Text(i.Get(), name));
    return values;
  }
};

TEST_F(ServedLog, EveryDemoEventWithItsDescription) {
  const Enumerated entries = Enumerate(L"QRT_CommonLogEntry");
  ASSERT_EQ(entries.result, WBEM_S_NO_ERROR);
  const auto demo = zx::sim::DemoLogRecords();
  ASSERT_EQ(entries.instances.size(), demo.size());
  for (std::size_t i = 0; i < demo.size(); ++i) {
    IWbemClassObject* e = entries.instances[i].Get();
    const std::wstring id = std::to_wstring(i + 1);
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(e, L"InstanceID"), L"QRT:" + id);
    EXPECT_EQ(Text(e, L"RecordID"), id);
    EXPECT_EQ(Text(e, L"Caption"), L"Quelvan Log Event " + id);
    const std::wstring description = Text(e, L"Description");
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(description.find(L"Unknown Event"), std::wstring::npos)
        << zx::text::ToUtf8(description);
    EXPECT_EQ(Number(e, L"MajorClass"), 18u);
  }
}

}  // namespace
}  // namespace zx::mgmtlog
