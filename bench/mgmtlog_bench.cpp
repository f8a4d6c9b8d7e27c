// Cost of the management-log cache: an enumeration of QRT_CommonLogEntry
// with 1,000 entries through the in-process object manager and the module,
// while nothing changed (the cached instances handed out again) and right
// after a change (the log re-read and every instance rebuilt); one poll of
// an event subscription on the unchanged log (to set beside the cached
// enumeration); and the reader's re-read alone, per record. The enumeration
// after a change and the re-read run at 100, 1,000 and 2,000 records (the
// benchmark's argument), to show that a record costs the same however long
// the log is.
//
// The platform is a fresh state root in a temporary folder: the simulated
// health driver with a log of 1,000 records (or the argument's count), the
// module registered, both change counters raised once. Run with
// --benchmark_repetitions=N to get medians.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "bench/log_entries.h"
#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/win32/library.h"
#include "compat/win32/registry.h"
#include "compat/win32/resources.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"
#include "compat/wmi/object_sink.h"
#include "sim/demo_platform.h"
#include "sim/health_device.h"
#include "sim/health_store.h"
#include "sim/log_record.h"
#include "tests/support/scratch_dir.h"
#include "zxwmisys/framework/resource_strings.h"
#include "zxwmisys/mgmtlog/quelvan_access.h"
#include "zxwmisys/resources/string_table.h"

namespace {

using zx::com::ComPtr;

constexpr std::size_t kRecords = 1000;

void SetCounter(const wchar_t* key_path, const wchar_t* value_name, DWORD value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                 sizeof(value));
  RegCloseKey(key);
}

// The platform of every benchmark of this program, made once.
class Platform {
 public:
  static Platform& Get() {
    static Platform platform;
    return platform;
  }
  ~Platform() {
    services_ = nullptr;
    manager_.reset();
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  IWbemServices* services() const { return services_.Get(); }
  zx::cimom::ObjectManager& manager() const { return *manager_; }
  zx::sim::HealthStore& store() { return *zx::sim::HealthStore::Open(root_); }

  // A log of `records` records (kept when it holds that many already),
  // each with its own times, the log-event counter raised.
  void FillLog(std::size_t records) {
    if (records_ == records) return;
    store().Clear();
    for (std::size_t n = 0; n < records; ++n) {
      const int i = static_cast<int>(n);
      zx::sim::RecordFields record;
      record.event_class = 14;
      record.code = static_cast<std::uint16_t>(i % 2 == 0 ? 4 : 6);
      record.severity = i % 10 == 0 ? zx::sim::kSeverityCaution : zx::sim::kSeverityInformational;
      record.created = zx::sim::RecordTime{2023, 1 + i % 12, 1 + i % 28, i % 24, i % 60};
      record.updated = record.created;
      store().Add(zx::sim::BuildRecord(record));
    }
    records_ = records;
    ++changes_;
    SetCounter(zx::mgmtlog::kLogEventCounterKey, zx::mgmtlog::kLogEventCounterValue,
               static_cast<DWORD>(changes_ + 1));
  }

  // A change of the log as an agent makes it: one record rewritten (the
  // driver's change stamp moves) and the log-event counter raised.
  void Change() {
    const auto records = store().Records();
    const zx::sim::StoredRecord& record = records.at(changes_ % records.size());
    std::vector<std::uint8_t> bytes = record.bytes;
    ++bytes[24];  // the occurrence count
    store().Update(record.number, bytes);
    ++changes_;
    SetCounter(zx::mgmtlog::kLogEventCounterKey, zx::mgmtlog::kLogEventCounterValue,
               static_cast<DWORD>(changes_ + 1));
  }

 private:
  Platform() {
    try {
      scratch_ = std::make_unique<zx::test::ScratchDir>("zxbench");
    } catch (const std::system_error& e) {
      error_ = e.what();
      return;
    }
    root_ = scratch_->path() / "root";
    setenv("TZ", "UTC", 1);
    zx::platform::SetStateRoot(root_);
    zx::sim::RegisterHealthDriver();
    if (!zx::sim::SeedDemoPlatform(root_, error_)) return;
    FillLog(kRecords);
    SetCounter(zx::mgmtlog::kLogEventCounterKey, zx::mgmtlog::kLogEventCounterValue, 1);
    SetCounter(zx::mgmtlog::kProcessorEventCounterKey, zx::mgmtlog::kProcessorEventCounterValue, 1);
    if (!RegisterModule()) return;
    // The module's texts for the reader of this program.
    zx::platform::RegisterStringResources(GetModuleHandleW(zx::framework::kModuleFileName),
                                          &zx_string_resources);

    zx::cimom::ObjectManager::Options options;
    options.builtin_providers = zx::cimom::BuiltinProviders();
    std::wstring error;
    if (FAILED(zx::cimom::ObjectManager::Start(options, &manager_, &error)) ||
        FAILED(manager_->ConnectServer(L"root\\QRT", &services_))) {
      error_ = "object manager: " + zx::text::ToUtf8(error);
      return;
    }
    ready_ = true;
  }

  // DllRegisterServer of the module built beside this program, run in this
  // process against the root, as `zxsim init` does.
  bool RegisterModule() {
    std::vector<wchar_t> buffer(4096);
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    const std::filesystem::path program(std::wstring(buffer.data(), length));
    const std::filesystem::path module = program.parent_path() / ".." / "lib" / "ZXWmiSys.so";
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error_ = "cannot load " + module.string();
      return false;
    }
    using Register = HRESULT (*)();
    const auto function = reinterpret_cast<Register>(dlsym(handle, "DllRegisterServer"));
    const bool registered = function != nullptr && SUCCEEDED(function());
    dlclose(handle);
    if (!registered) error_ = "DllRegisterServer failed";
    return registered;
  }

  // The bench's folder, removed at the end; the root lives in it.
  std::unique_ptr<zx::test::ScratchDir> scratch_;
  std::filesystem::path root_;
  std::unique_ptr<zx::cimom::ObjectManager> manager_;
  ComPtr<IWbemServices> services_;
  std::string error_;
  bool ready_ = false;
  std::size_t changes_ = 0;
  std::size_t records_ = 0;
};

// The platform, its log holding `records` records.
bool Ready(benchmark::State& state, std::size_t records = kRecords) {
  Platform& platform = Platform::Get();
  if (!platform.ready()) state.SkipWithError(platform.error().c_str());
  if (platform.ready()) platform.FillLog(records);
  return platform.ready();
}

// The time of one record: the iteration's time over its records.
void CountRecords(benchmark::State& state, std::size_t records) {
  const auto all = static_cast<double>(state.iterations()) * static_cast<double>(records);
  state.SetItemsProcessed(static_cast<std::int64_t>(all));
  state.counters["per_record"] =
      benchmark::Counter(all, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CachedEnumeration(benchmark::State& state) {
  if (!Ready(state)) return;
  IWbemServices* services = Platform::Get().services();
  // The first refresh reads the log, the second learns the counters; from
  // the third on nothing changed.
  for (int i = 0; i < 3; ++i) zx::bench::EnumerateLogEntries(services);
  std::size_t entries = 0;
  for (auto _ : state) entries = zx::bench::EnumerateLogEntries(services);
  state.counters["entries"] = static_cast<double>(entries);
  if (entries != kRecords) state.SkipWithError("not every entry came");
}
BENCHMARK(BM_CachedEnumeration)->Unit(benchmark::kMillisecond)->UseRealTime();

// One poll of a subscription to the entries' creation events while the log
// is unchanged: the enumeration through the cache and the comparison with
// the last poll.
void BM_UnchangedLogPoll(benchmark::State& state) {
  if (!Ready(state)) return;
  Platform& platform = Platform::Get();
  for (int i = 0; i < 3; ++i) zx::bench::EnumerateLogEntries(platform.services());
  auto sink = zx::com::MakeObject<zx::wmi::CollectingSink>();
  const zx::com::Bstr language(L"WQL");
  const zx::com::Bstr query(
      L"SELECT * FROM __InstanceOperationEvent WITHIN 3600 WHERE TargetInstance ISA "
      L"'QRT_CommonLogEntry'");
  if (FAILED(platform.services()->ExecNotificationQueryAsync(language.Get(), query.Get(), 0,
                                                             nullptr, sink.Get()))) {
    state.SkipWithError("the subscription was refused");
    return;
  }
  for (auto _ : state) {
    if (FAILED(platform.manager().PollEvents(sink.Get()))) state.SkipWithError("a poll failed");
  }
  if (!sink->Objects().empty()) state.SkipWithError("an unchanged log gave events");
  // The polls compared all the entries: one changed record is one event.
  platform.Change();
  platform.manager().PollEvents(sink.Get());
  if (sink->Objects().size() != 1) state.SkipWithError("a changed record gave no single event");
  platform.services()->CancelAsyncCall(sink.Get());
}
BENCHMARK(BM_UnchangedLogPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnumerationAfterChange(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  if (!Ready(state, records)) return;
  Platform& platform = Platform::Get();
  std::size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform.Change();
    state.ResumeTiming();
    entries = zx::bench::EnumerateLogEntries(platform.services());
  }
  CountRecords(state, records);
  state.counters["entries"] = static_cast<double>(entries);
  if (entries != records) state.SkipWithError("not every entry came");
}
BENCHMARK(BM_EnumerationAfterChange)
    ->Arg(100)
    ->Arg(kRecords)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reader of this program alone, re-reading after each change: the time
// per record is the re-read's cost of one entry (driver read, decoding,
// derived values, its path).
void BM_ReReadPerRecord(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  if (!Ready(state, records)) return;
  Platform& platform = Platform::Get();
  zx::mgmtlog::CZXQuelvanAccess reader;
  for (auto _ : state) {
    state.PauseTiming();
    platform.Change();
    state.ResumeTiming();
    zx::provider::ListLock lock(reader);
    benchmark::DoNotOptimize(reader.Refresh(nullptr));
  }
  CountRecords(state, records);
  if (reader.Count() != records) state.SkipWithError("not every record was read");
}
BENCHMARK(BM_ReReadPerRecord)
    ->Arg(100)
    ->Arg(kRecords)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
