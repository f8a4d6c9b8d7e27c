// Cost of zxwmi's printers: N instances shaped like the management log's
// entries (the properties and types of QRT_CommonLogEntry, values like the
// demo log's: texts, two datetimes, a 43-byte RawData array, small
// integers) printed in each format, as `zxwmi enum` prints them, to a stream
// that counts the bytes and keeps none (as a pipe takes them). The
// per_record counter is the time of one record.
//
//   build-rel/bin/output_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "compat/com/com_ptr.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/class_object.h"
#include "tools/zxwmi/output.h"

namespace {

using zx::com::ComPtr;
using zx::com::Variant;
using zx::zxwmi::Format;
using zx::zxwmi::Objects;

std::shared_ptr<zx::wmi::ClassDefinition> LogEntryClass() {
  auto definition = std::make_shared<zx::wmi::ClassDefinition>(L"QRT_CommonLogEntry");
  definition->SetLocation(L"VM", L"root\\QRT");
  const std::vector<std::pair<const wchar_t*, CIMTYPE>> properties = {
      {L"Caption", CIM_STRING},
      {L"Description", CIM_STRING},
      {L"ElementName", CIM_STRING},
      {L"LogName", CIM_STRING},
      {L"CreationTimeStamp", CIM_DATETIME},
      {L"OccurrenceCount", CIM_UINT32},
      {L"RawData", CIM_UINT8 | CIM_FLAG_ARRAY},
      {L"RecordData", CIM_STRING},
      {L"RecordFormat", CIM_STRING},
      {L"InstanceID", CIM_STRING},
      {L"LogInstanceID", CIM_STRING},
      {L"RecordID", CIM_STRING},
      {L"Severity", CIM_UINT8},
      {L"UpdateTimeStamp", CIM_DATETIME},
      {L"LoggerType", CIM_UINT16},
      {L"MajorClass", CIM_UINT16},
      {L"MinorClass", CIM_UINT16},
      {L"OSType", CIM_UINT16},
      {L"ServerHardwareArchitecture", CIM_UINT16},
      {L"SystemModel", CIM_STRING},
      {L"SystemName", CIM_STRING},
      {L"SystemProductID", CIM_STRING},
      {L"SystemSerialNumber", CIM_STRING},
      {L"RecordDataType", CIM_UINT16},
      {L"VendorID", CIM_UINT16},
  };
  for (const auto& [name, type] : properties) {
    zx::wmi::PropertyDefinition property;
    property.name = name;
    property.type = type;
    if (std::wstring_view(name) == L"InstanceID") property.qualifiers.SetFlag(L"key");
    definition->AddProperty(std::move(property));
  }
  return definition;
}

void Put(IWbemClassObject* object, const wchar_t* name, Variant value) {
  object->Put(name, 0, &value, 0);
}

Variant Bytes(int record) {
  static constexpr std::uint8_t kRaw[] = {
      43, 0,  1, 0, 0, 0, 1,  2,  32, 0,  1,  0,  20, 23, 3,  14, 9,  12, 20, 23, 3, 14,
      9,  12, 1, 0, 0, 0, 86, 50, 55, 32, 48, 51, 47, 49, 52, 47, 50, 48, 50, 51, 0};
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, sizeof(kRaw));
  for (LONG i = 0; i < static_cast<LONG>(sizeof(kRaw)); ++i) {
    std::uint8_t byte = kRaw[i];
    if (i == 2) byte = static_cast<std::uint8_t>(record);
    SafeArrayPutElement(array, &i, &byte);
  }
  return Variant::AdoptArray(array);
}

Objects LogEntries(int count) {
  ComPtr<IWbemClassObject> klass;
  zx::wmi::CreateClassObject(LogEntryClass(), &klass);
  Objects objects;
  for (int i = 1; i <= count; ++i) {
    ComPtr<IWbemClassObject> entry;
    klass->SpawnInstance(0, &entry);
    const std::wstring number = std::to_wstring(i);
    const std::wstring caption = L"Quelvan Log Event " + number;
    IWbemClassObject* o = entry.Get();
    Put(o, L"Caption", Variant(std::wstring_view(caption)));
    Put(o, L"Description",
        Variant(i % 3 == 0 ? L"Power supply 2 \"failed\": input lost (AC)"
                           : L"ROM flashed (V27 03/14/2023)"));
    Put(o, L"ElementName", Variant(std::wstring_view(caption)));
    Put(o, L"LogName", Variant(L"Quelvan Log"));
    Put(o, L"CreationTimeStamp", Variant(L"20230314091200.000000+000"));
    Put(o, L"OccurrenceCount", Variant(1));
    Put(o, L"RawData", Bytes(i));
    Put(o, L"RecordData", Variant(L"*43*1*1*2*32*1*2023*3*14*9*12*2023*3*14*9*12*1*"));
    Put(o, L"RecordFormat",
        Variant(L"*uint16 length*uint32 EventID*uint8 HdrID*uint8 Severity*uint16 Class*uint16 "
                L"Code*uint16 InitYear*uint8 InitMonth*uint8 InitDay*uint8 InitHour*uint8 "
                L"InitMinute*uint16 ModYear*uint8 ModMonth*uint8 ModDay*uint8 ModHour*uint8 "
                L"ModMinute*uint32 Count*"));
    Put(o, L"InstanceID", Variant(std::wstring_view(L"QRT:" + number)));
    Put(o, L"LogInstanceID", Variant(L"QRT:QRT_CommonRecordLog"));
    Put(o, L"RecordID", Variant(std::wstring_view(number)));
    Put(o, L"Severity", Variant(i % 10 == 0 ? 7 : 2));
    Put(o, L"UpdateTimeStamp", Variant(L"20230314091200.000000+000"));
    Put(o, L"LoggerType", Variant(2));
    Put(o, L"MajorClass", Variant(18));
    Put(o, L"MinorClass", Variant(2));
    Put(o, L"OSType", Variant(36));
    Put(o, L"ServerHardwareArchitecture", Variant(10));
    Put(o, L"SystemModel", Variant(L"VEYRA RK460 G3"));
    Put(o, L"SystemName", Variant(L"vm"));
    Put(o, L"SystemProductID", Variant(L"P24841-B21"));
    Put(o, L"SystemSerialNumber", Variant(L"ZXC4401PLT"));
    Put(o, L"RecordDataType", Variant(3));
    Put(o, L"VendorID", Variant(3));
    objects.push_back(std::move(entry));
  }
  return objects;
}

// Counts what is written to it.
class CountingBuffer final : public std::streambuf {
 public:
  std::size_t count = 0;

 protected:
  std::streamsize xsputn(const char* /*bytes*/, std::streamsize n) override {
    count += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++count;
    return traits_type::not_eof(c);
  }
};

void PrintEntries(benchmark::State& state, Format format, std::vector<std::wstring> properties) {
  const int count = static_cast<int>(state.range(0));
  const Objects objects = LogEntries(count);
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingBuffer counter;
    std::ostream out(&counter);
    zx::zxwmi::PrintObjects(objects, format, properties, out);
    bytes = counter.count;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_record"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_record"] = static_cast<double>(bytes) / count;
}

void BM_PrintJson(benchmark::State& state) { PrintEntries(state, Format::kJson, {}); }
void BM_PrintText(benchmark::State& state) { PrintEntries(state, Format::kText, {}); }
void BM_PrintTable(benchmark::State& state) { PrintEntries(state, Format::kTable, {}); }
void BM_PrintTableProps(benchmark::State& state) {
  PrintEntries(state, Format::kTable, {L"RecordID", L"Severity", L"Description"});
}

BENCHMARK(BM_PrintJson)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintText)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintTable)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrintTableProps)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
