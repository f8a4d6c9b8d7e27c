// The platform collector's own pieces: CIM datetimes as Unix time, and a
// scrape when the object manager cannot be reached.
#include "server/metrics/platform_collector.h"

#include <gtest/gtest.h>

#include "compat/com/hresult.h"
#include "server/metrics/exposition.h"

namespace zx::metrics {
namespace {

TEST(MetricsPlatform, CimDatetimesAsUnixSeconds) {
  const struct {
    const wchar_t* text;
    bool ok;
    double seconds;
  } cases[] = {
      {L"19700101000000.000000+000", true, 0},
      {L"20240520090000.000000+060", true, 1716192000},  // 08:00 UTC
      {L"20240520030000.250000-300", true, 1716192000.25},
      {L"20240229235959.000000+000", true, 1709251199},  // a leap day
      {L"20230229000000.000000+000", false, 0},          // no such day
      {L"20240520******.******+000", false, 0},          // wildcards
      {L"00000001000000.000000:000", false, 0},          // an interval
      {L"2024052009000.000000+060", false, 0},           // one digit short
  };
  for (const auto& c : cases) {
    double seconds = -1;
    EXPECT_EQ(CimDatetimeToUnixSeconds(c.text, &seconds), c.ok)
        << std::string(c.text, c.text + wcslen(c.text));
    if (c.ok) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    }
  }
}

class Unreachable final : public cimxml::Backend {
 public:
  HRESULT Connect(std::wstring_view, IWbemServices** out) override {
    *out = nullptr;
    return WBEM_E_INVALID_NAMESPACE;
  }
  HRESULT Associations(IWbemServices*, std::wstring_view, const wmi::ObjectPath&,
                       const cimxml::AssociationQuery&,
                       std::vector<com::ComPtr<IWbemClassObject>>*) override {
    return WBEM_E_FAILED;
  }
};

// No namespace: every source reports failure and none makes up a value.
TEST(MetricsPlatform, AnUnreachableObjectManagerGivesOnlyFailedSources) {
  Unreachable backend;
  const PlatformCollector collector(backend);
  const std::string text = RenderExposition({&collector});
  for (const char* source : {"computer_system", "subsystems", "log", "firmware"}) {
    EXPECT_NE(text.find(std::string("zxwmi_collect_success{source=\"") + source + "\"} 0\n"),
              std::string::npos)
        << source << "\n"
        << text;
  }
  std::size_t samples = 0;
  for (std::size_t at = 0; (at = text.find("\nzxwmi_", at)) != std::string::npos; ++at) ++samples;
  EXPECT_EQ(samples, 4u) << text;
}

}  // namespace
}  // namespace zx::metrics
