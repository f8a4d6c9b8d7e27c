// Event class 6: host bus and chipset. Host-bus parity errors, intermodule
// bus errors, and the uncorrectable interconnect and chipset errors with
// their status words.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// Code 1: byte 0 tells which phase of the bus cycle failed its parity check.
constexpr std::string_view kParityErrors[] = {
    "Unrecoverable Host Bus Address Parity error",  // 0
    "Unrecoverable Host Bus Data Parity error",     // 1
};

// clang-format off
constexpr HexWordEvent kHostBusEvents[] = {
    {2, "Unrecoverable Intermodule Bus error (Error code %s)"},
    {3, "Uncorrectable QuickPath Interconnect Error (Local interface error status %s, Protocol error status %s)"},
    {4, "Uncorrectable Chipset Error (Error status 1 %s, Error status 2 %s)"},
};
// clang-format on

}  // namespace

void DescribeHostBusEvent(WORD code, const BYTE* raw, char* buffer) {
  if (code == 1) {
    const std::string_view text = NameAt(kParityErrors, EventData(raw).Byte(0), {});
    DescriptionWriter(buffer).Append(text);
    return;
  }
  DescribeHexWordEvent(kHostBusEvents, code, raw, buffer);
}

}  // namespace zx::mgmtlog
