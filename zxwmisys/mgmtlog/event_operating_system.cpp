// Event class 14: operating system. Failures and fatal exceptions, automatic
// shutdowns started or aborted by the health monitor, NMI switches, and the
// shutdowns of blade-enclosure parts by power-management software.
#include <string_view>

#include "zxwmisys/mgmtlog/event_families.h"
#include "zxwmisys/mgmtlog/event_hardware.h"
#include "zxwmisys/mgmtlog/event_text.h"

namespace zx::mgmtlog {
namespace {

// Code 2, by byte 0: the reason for the shutdown, or what aborted it (high bit
// set). Any other reason, 0x87 included, gives the plain text.
// clang-format off
constexpr CodeName kShutdownReasons[] = {
    {0x01, "Automatic Operating System Shutdown Initiated Due to Fan Failure"},
    {0x02, "Automatic Operating System Shutdown Initiated Due to Overheat Condition"},
    {0x03, "Automatic Operating System Shutdown Initiated Due to VRM Failure"},
    {0x04, "Automatic Operating System Shutdown Initiated Due to Power Supply Failure"},
    {0x81, "Automatic Operating System Shutdown Aborted"},
    {0x82, "Automatic Operating System Shutdown Due to Fan Failure Aborted"},
    {0x83, "Automatic Operating System Shutdown Due to Overheat Aborted"},
    {0x84, "Automatic Operating System Shutdown Due to VRM Failure Aborted"},
    {0x85, "Automatic Operating System Shutdown Initiated by a Soft Power Down"},
    {0x86, "Automatic Operating System Shutdown Initiated by Software Vigrel"},
    {0x88, "Automatic Operating System Shutdown Due to Power Supply Failure Aborted"},
};
constexpr std::string_view kShutdown = "Automatic Operating System Shutdown";

// Code 5, by byte 4: the part of the blade enclosure shut down; slot byte 3.
struct EnclosureShutdown {
  BYTE part;
  Template text;
};
constexpr EnclosureShutdown kEnclosureShutdowns[] = {
    {13, "Server Blade Enclosure Network Component Shutdown Via Power Management Software (Slot %s)"},
    {14, "Server Blade Enclosure Blade Shutdown Via Power Management Software (Slot %s)"},
};
// clang-format on

}  // namespace

void DescribeOperatingSystemEvent(WORD code, const BYTE* raw, char* buffer) {
  const EventData data(raw);
  TextWriter out = DescriptionWriter(buffer);
  switch (code) {
    case 1:
      Fill(out, "Operating System failure (%s)"_template, data.String(0));
      break;
    case 2:
      out.Append(NameOf(kShutdownReasons, data.Byte(0), kShutdown));
      break;
    case 3:
      Fill(out, "Fatal Exception (Number %s, Cause %s)"_template, NumberText(data.Byte(0)),
           data.String(1));
      break;
    case 4:
      out.Append("User Initiated NMI Switch");
      break;
    case 5: {
      for (const EnclosureShutdown& shutdown : kEnclosureShutdowns) {
        if (shutdown.part == data.Byte(4)) Fill(out, shutdown.text, NumberText(data.Byte(3)));
      }
      break;
    }
    case 6:
      out.Append("User Remotely Initiated NMI Switch");
      break;
    default:
      break;
  }
}

}  // namespace zx::mgmtlog
