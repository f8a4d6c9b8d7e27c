// zxsim log add | list | clear: the simulated management log.
//
//   log add --class C --code K [--severity S] [--data HEX] [--count N]
//           [--created "YYYY-MM-DD HH:MM"] [--updated "YYYY-MM-DD HH:MM"]
//           [--no-signal]
//
// add builds a record (HdrID 1; severity 2, count 1 and both times "now"
// unless given), hands it to the health driver through \\.\VrqHlth as the
// platform's agents do, and then signals the new event the way the other
// components of the management stack do: the volatile counter
// ZX_IndicationToLogEvent goes up by one, and for a processor event
// (class 5) ZX_ProcessorEvent as well. It prints the number the driver
// assigned. Once the driver took the record the command has done its work:
// a counter that cannot be advanced (a damaged volatile hive) is a warning,
// never a failure that would make a retry add the record twice.
//
// list and clear work on the simulator's store directly, so that they also
// serve while the device is absent or a fault switch is on; clear then
// advances ZX_IndicationToLogEvent, so that running hosts read the emptied
// log.
//
// Every one of them refuses on a root whose platform is not the simulated
// one: there the management log is the platform's own.
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>

#include "compat/win32/handles.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "sim/health_store.h"
#include "sim/log_record.h"
#include "tools/zxsim/platform_support.h"
#include "tools/zxsim/zxsim.h"
#include "zxwmisys/mgmtlog/event_decoder.h"
#include "zxwmisys/platform/health_driver.h"

namespace zxsim::log_commands {
namespace {

constexpr WORD kProcessorClass = 5;

constexpr char kLog[] = "management log";
constexpr ServedElsewhere kLogElsewhere{
    "the management log is the controller's event log (SEL); zxwmi enum QRT_CommonLogEntry "
    "shows it, the ClearLog method of QRT_CommonRecordLog clears it, and its records come from "
    "the controller's sensors",
    "the management log is the root's own, empty but for the marker a ClearLog leaves (zxwmi "
    "enum QRT_CommonLogEntry shows it)"};

struct AddArgs {
  std::string event_class;
  std::string code;
  std::string severity = "2";
  std::string data;
  std::string count = "1";
  std::optional<std::string> created;
  std::optional<std::string> updated;
  bool no_signal = false;
};

zx::sim::RecordTime ParseTime(const std::string& text, const char* option) {
  const auto time = zx::sim::ParseRecordTime(text);
  if (!time) {
    throw UsageError(std::string(option) +
                     " must be a date and time \"YYYY-MM-DD HH:MM\": " + text);
  }
  return *time;
}

// Why the health device did not open: a store that cannot be read, the
// device set absent, or a fault switch.
std::string WhyTheDeviceIsClosed() {
  zx::sim::HealthStore& store = PlatformStore();
  try {
    if (!store.DevicePresent()) return "the health device is absent (zxsim device present)";
    if (store.Fault(zx::sim::kFaultAbsent)) {
      return "the health device cannot be opened: the fault switch \"absent\" is set (zxsim "
             "fault clear absent)";
    }
  } catch (const std::exception& e) {
    return "the health store " + zx::sim::HealthDatabasePath(zx::platform::StateRoot()).string() +
           " cannot be read: " + e.what();
  }
  return "the health device cannot be opened (zxsim device present; zxsim fault list)";
}

void Add(const AddArgs& args) {
  SimulatedStore(kLog, kLogElsewhere);
  zx::sim::RecordFields fields;
  fields.event_class = static_cast<WORD>(ParseNumberArgument(args.event_class, 0xFFFF, "--class"));
  fields.code = static_cast<WORD>(ParseNumberArgument(args.code, 0xFFFF, "--code"));
  fields.severity = static_cast<BYTE>(ParseNumberArgument(args.severity, 0xFF, "--severity"));
  fields.count = ParseNumberArgument(args.count, 0xFFFFFFFF, "--count");
  const auto data = zx::sim::ParseHex(args.data);
  if (!data) throw UsageError("--data must be hexadecimal bytes: " + args.data);
  if (data->size() > zx::sim::kMaxEventDataSize) {
    throw UsageError("--data holds " + std::to_string(data->size()) + " bytes; a record keeps " +
                     std::to_string(zx::sim::kMaxEventDataSize) + " at most");
  }
  fields.data = *data;
  const zx::sim::RecordTime now = zx::sim::LocalRecordTime();
  fields.created = args.created ? ParseTime(*args.created, "--created") : now;
  fields.updated = args.updated ? ParseTime(*args.updated, "--updated") : now;

  PlatformStore();  // the root exists and the driver is registered
  std::vector<BYTE> record = zx::sim::BuildRecord(fields);
  HANDLE device = zx::hw::OpenHealthDevice();
  if (device == INVALID_HANDLE_VALUE) throw Failure(WhyTheDeviceIsClosed());
  DWORD number = 0;
  bool flag = false;
  const int code = zx::hw::LogAddRecord(device, record.data(), static_cast<DWORD>(record.size()), 0,
                                        &number, &flag);
  CloseHandle(device);
  if (code != zx::hw::kLogOk) {
    throw Failure("the health driver refused the record (code " + std::to_string(code) + ")");
  }
  // The record is in the log from here on, whatever follows: the command
  // reports it as added (its number, exit 0) even when the readers cannot
  // be told, so that a retry does not add it twice.
  std::cout << number << std::endl;
  if (!args.no_signal) {
    try {
      AdvanceVolatileCounter(kSensorIndicationKey, kLogEventCounter);
      if (fields.event_class == kProcessorClass) {
        AdvanceVolatileCounter(kProcessorIndicationKey, kProcessorEventCounter);
      }
    } catch (const std::exception& e) {
      std::cerr << "zxsim: warning: record " << number
                << " was added, but the change counters could not be advanced (" << e.what()
                << "); readers see it once they re-read the log\n";
    }
  }
}

std::string Describe(const std::vector<std::uint8_t>& bytes) {
  std::vector<BYTE> record(zx::sim::kMaxRecordSize, 0);
  std::copy_n(bytes.begin(), std::min(bytes.size(), record.size()), record.begin());
  char text[256];
  zx::mgmtlog::GetEventDescription(record.data(), text, sizeof text);
  return text;
}

void List(bool raw) {
  const auto records = SimulatedStore(kLog, kLogElsewhere).Records();
  for (const zx::sim::StoredRecord& r : records) {
    const auto f = zx::sim::ParseRecord(r.bytes);
    if (!f) {
      std::cout << std::setw(6) << r.number << "  (" << r.bytes.size() << " bytes, no header) "
                << zx::sim::FormatHex(r.bytes) << "\n";
      continue;
    }
    auto when = [](const std::optional<zx::sim::RecordTime>& t) {
      return t ? zx::sim::FormatRecordTime(*t) : std::string(16, '-');
    };
    std::cout << std::setw(6) << r.number << "  " << when(f->created) << "  " << when(f->updated)
              << "  sev " << std::setw(2) << static_cast<int>(f->severity) << "  class "
              << std::setw(2) << f->event_class << " code " << std::setw(3) << f->code << "  count "
              << f->count << "  " << Describe(r.bytes) << "\n";
    if (raw) std::cout << "        " << zx::sim::FormatHex(r.bytes) << "\n";
  }
  std::cout << records.size() << (records.size() == 1 ? " record" : " records") << "\n";
}

void Clear() {
  SimulatedStore(kLog, kLogElsewhere).Clear();
  std::cout << "log cleared\n";
  SignalLogReaders("the log was cleared");
}

void Setup(CLI::App& app) {
  auto* log = app.add_subcommand("log", "The simulated management log (simulated platform only)");
  log->require_subcommand(1);

  auto args = std::make_shared<AddArgs>();
  auto* add = log->add_subcommand("add", "Add a record through the health driver");
  add->add_option("--class", args->event_class, "Event class")->required();
  add->add_option("--code", args->code, "Event code")->required();
  add->add_option("--severity", args->severity,
                  "2 informational, 6 repaired, 9 caution, 15 critical (default 2)");
  add->add_option("--data", args->data, "Event data in hexadecimal");
  add->add_option("--count", args->count, "Occurrence count (default 1)");
  add->add_option("--created", args->created, "Creation time \"YYYY-MM-DD HH:MM\" (default now)");
  add->add_option("--updated", args->updated, "Update time \"YYYY-MM-DD HH:MM\" (default now)");
  add->add_flag("--no-signal", args->no_signal, "Leave the change counters alone");
  add->callback([args] { Select([args] { Add(*args); }); });

  auto raw = std::make_shared<bool>(false);
  auto* list = log->add_subcommand("list", "Show every record with its description");
  list->add_flag("--raw", *raw, "Also print each record's bytes");
  list->callback([raw] { Select([raw] { List(*raw); }); });

  log->add_subcommand("clear", "Drop every record")->callback([] { Select(Clear); });
}

ZXSIM_COMMAND_GROUP("log", Setup);

}  // namespace
}  // namespace zxsim::log_commands
