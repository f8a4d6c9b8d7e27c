// What the IPMI platform costs against a BMC: ipmi_sim with the tests'
// fixture (tests/ipmi/fixture/) and its SEL grown to kRecords entries.
//
// - BM_CachedEnumeration: QRT_CommonLogEntry through the in-process object
//   manager and the module, nothing changed: the IPMI requests per
//   enumeration (0 expected: the module asks the device nothing while its
//   change counters stand still, and reads come from the index).
// - BM_LogStateUnchanged: one log-state request on an unchanged SEL.
// - BM_NewRecord: one SEL entry added, then the log-state request that files
//   it: the requests per new record, whatever the log already holds.
// - BM_FullRead: a root that has never seen the SEL reads it whole: requests
//   and time per record read.
//
// Counters: "requests" per iteration; "records" per iteration where records
// are read. Run with --benchmark_repetitions=N for medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "backends/platform_backends.h"
#include "bench/log_entries.h"
#include "cimom/object_manager.h"
#include "cimom/providers/builtin_providers.h"
#include "compat/com/bstr.h"
#include "compat/com/com_ptr.h"
#include "compat/win32/registry.h"
#include "compat/win32/state_root.h"
#include "hostplatform/platform_choice.h"
#include "ipmi/ipmi_platform.h"
#include "sim/simulated_platform.h"
#include "tests/ipmi/ipmi_sim_fixture.h"
#include "tests/support/scratch_dir.h"

namespace {

using zx::com::ComPtr;

constexpr int kRecords = 200;

std::string SelAdd(int i) {
  // A fan event (Fan 2, lower non-critical going low), as the SEL's own.
  return "sel_add 0x20 0x02 0x00 0x00 0x00 0x00 0x20 0x00 0x04 0x04 0x41 0x01 0x0" +
         std::to_string(i % 2) + " 0xff 0xff";
}

class Bench {
 public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }
  ~Bench() {
    services_ = nullptr;
    manager_.reset();
    bmc_.reset();
  }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  zx::testing::IpmiSimulator& bmc() { return *bmc_; }
  IWbemServices* services() { return services_.Get(); }
  const std::filesystem::path& root() const { return root_; }
  zx::hostplatform::IpmiSettings settings() const { return settings_; }
  std::filesystem::path FreshRoot() {
    const auto root = scratch_->path() / ("fresh-" + std::to_string(++fresh_));
    std::filesystem::create_directories(root);
    return root;
  }
  // The platform object the object manager's providers and the module use.
  zx::ipmi::IpmiPlatform* platform() {
    return dynamic_cast<zx::ipmi::IpmiPlatform*>(zx::backends::CurrentPlatform().get());
  }

 private:
  Bench() {
    try {
      scratch_ = std::make_unique<zx::test::ScratchDir>("zxipmibench");
      bmc_ = std::make_unique<zx::testing::IpmiSimulator>(scratch_->path() / "bmc");
      for (int i = 12; i < kRecords; ++i) bmc_->Command(SelAdd(i));
      root_ = scratch_->path() / "root";
      const std::string zxsim = (std::filesystem::path(ZX_BINARY_DIR) / "bin" / "zxsim").string();
      if (std::system((zxsim + " --root '" + root_.string() + "' init >/dev/null").c_str()) != 0) {
        throw std::runtime_error("zxsim init failed");
      }
      zx::hostplatform::PlatformChoice choice;
      choice.kind = zx::hostplatform::PlatformKind::kIpmi;
      settings_.access = zx::hostplatform::IpmiAccess::kLan;
      settings_.host = bmc_->Host();
      settings_.port = static_cast<std::uint16_t>(bmc_->port());
      settings_.user = zx::testing::IpmiSimulator::kUser;
      settings_.password_file = bmc_->PasswordFile();
      settings_.workarounds = {"opensesspriv"};
      choice.ipmi = settings_;
      if (!zx::hostplatform::SavePlatformChoice(root_, choice, error_)) {
        throw std::runtime_error(error_);
      }
      zx::platform::SetStateRoot(root_);
      zx::backends::RegisterHealthDevice();
      zx::cimom::ObjectManager::Options options;
      options.builtin_providers = zx::cimom::BuiltinProviders();
      std::wstring why;
      if (FAILED(zx::cimom::ObjectManager::Start(options, &manager_, &why)) ||
          FAILED(manager_->ConnectServer(L"root\\QRT", &services_))) {
        throw std::runtime_error("the object manager did not start");
      }
      ready_ = true;
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  // The bench's folder: the simulated BMC's files and the roots, removed at
  // the end.
  std::unique_ptr<zx::test::ScratchDir> scratch_;
  std::filesystem::path root_;
  std::unique_ptr<zx::testing::IpmiSimulator> bmc_;
  zx::hostplatform::IpmiSettings settings_;
  std::unique_ptr<zx::cimom::ObjectManager> manager_;
  ComPtr<IWbemServices> services_;
  std::string error_;
  bool ready_ = false;
  int fresh_ = 0;
};

bool Ready(benchmark::State& state) {
  if (!Bench::Get().ready()) state.SkipWithError(Bench::Get().error().c_str());
  return Bench::Get().ready();
}

void BM_CachedEnumeration(benchmark::State& state) {
  if (!Ready(state)) return;
  Bench& bench = Bench::Get();
  // The first refresh reads the log, the next ones learn the counters.
  for (int i = 0; i < 3; ++i) zx::bench::EnumerateLogEntries(bench.services());
  zx::ipmi::IpmiPlatform* platform = bench.platform();
  if (platform == nullptr) {
    state.SkipWithError("the root does not run on the IPMI platform");
    return;
  }
  const std::uint64_t before = platform->RequestCount();
  std::size_t entries = 0;
  for (auto _ : state) entries = zx::bench::EnumerateLogEntries(bench.services());
  state.counters["requests"] = benchmark::Counter(
      static_cast<double>(platform->RequestCount() - before), benchmark::Counter::kAvgIterations);
  state.counters["entries"] = static_cast<double>(entries);
  if (entries < static_cast<std::size_t>(kRecords)) state.SkipWithError("entries are missing");
}
BENCHMARK(BM_CachedEnumeration)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogStateUnchanged(benchmark::State& state) {
  if (!Ready(state)) return;
  Bench& bench = Bench::Get();
  auto platform = std::make_shared<zx::ipmi::IpmiPlatform>(
      bench.root(), bench.settings(), std::make_shared<zx::sim::SimulatedPlatform>(bench.root()));
  platform->SyncLog();
  const std::uint64_t before = platform->RequestCount();
  for (auto _ : state) benchmark::DoNotOptimize(platform->SyncLog());
  state.counters["requests"] = benchmark::Counter(
      static_cast<double>(platform->RequestCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LogStateUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewRecord(benchmark::State& state) {
  if (!Ready(state)) return;
  Bench& bench = Bench::Get();
  auto platform = std::make_shared<zx::ipmi::IpmiPlatform>(
      bench.root(), bench.settings(), std::make_shared<zx::sim::SimulatedPlatform>(bench.root()));
  platform->SyncLog();
  std::uint64_t requests = 0;
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.bmc().Command(SelAdd(added++));
    const std::uint64_t before = platform->RequestCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(platform->SyncLog());
    requests += platform->RequestCount() - before;
  }
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
}
// The simulator's SEL holds 1,000 entries.
BENCHMARK(BM_NewRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void BM_FullRead(benchmark::State& state) {
  if (!Ready(state)) return;
  Bench& bench = Bench::Get();
  std::uint64_t requests = 0;
  std::uint32_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto root = bench.FreshRoot();
    auto platform = std::make_shared<zx::ipmi::IpmiPlatform>(
        root, bench.settings(), std::make_shared<zx::sim::SimulatedPlatform>(root));
    state.ResumeTiming();
    records = platform->SyncLog().record_count;
    requests += platform->RequestCount();
    state.PauseTiming();
    platform.reset();
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * records);
}
BENCHMARK(BM_FullRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
