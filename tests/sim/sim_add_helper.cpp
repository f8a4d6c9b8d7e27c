// Adds records to the simulated log of a root through the module's driver
// channel, as another process of the management stack would.
//   sim_add_helper ROOT COUNT TAG
// Exit status 0 when every add succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compat/win32/handles.h"
#include "compat/win32/state_root.h"
#include "sim/health_device.h"
#include "sim/log_record.h"
#include "zxwmisys/platform/health_driver.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  zx::platform::SetStateRoot(argv[1]);
  zx::sim::RegisterHealthDriver();
  const int count = std::atoi(argv[2]);
  const auto tag = static_cast<std::uint8_t>(std::atoi(argv[3]));
  HANDLE device = zx::hw::OpenHealthDevice();
  if (device == INVALID_HANDLE_VALUE) return 3;
  for (int i = 0; i < count; ++i) {
    zx::sim::RecordFields fields;
    fields.event_class = 33;
    fields.code = 2;
    fields.data = {tag, static_cast<std::uint8_t>(i), 0};
    auto record = zx::sim::BuildRecord(fields);
    DWORD number = 0;
    bool flag = false;
    if (zx::hw::LogAddRecord(device, record.data(), static_cast<DWORD>(record.size()), 0, &number,
                             &flag) != 0) {
      std::fprintf(stderr, "add %d failed\n", i);
      CloseHandle(device);
      return 1;
    }
  }
  CloseHandle(device);
  return 0;
}
