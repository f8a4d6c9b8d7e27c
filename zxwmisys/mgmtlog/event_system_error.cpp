// Event class 20: unrecoverable system errors (NMI and BINIT), with the
// system error code or the chipset's status words where the record has them.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// The words, where a text shows them, are the hex words at 0 and at 4.
// clang-format off
constexpr HexWordEvent kSystemErrorEvents[] = {
    {1, "An Unrecoverable System Error (NMI) has occurred"},
    {2, "An Unrecoverable System Error (BINIT) has occurred"},
    {3, "An Unrecoverable System Error (NMI) has occurred (System error code %s, %s)"},
    {4, "Uncorrectable Chipset Error (Error status 1 %s, Error status 2 %s)"},
};
// clang-format on

}  // namespace

void DescribeSystemErrorEvent(WORD code, const BYTE* raw, char* buffer) {
  DescribeHexWordEvent(kSystemErrorEvents, code, raw, buffer);
}

}  // namespace zx::mgmtlog
