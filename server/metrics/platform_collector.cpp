#include "server/metrics/platform_collector.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/object_path_text.h"

namespace zx::metrics {

namespace {

constexpr wchar_t kNamespace[] = L"root\\QRT";

using Objects = std::vector<com::ComPtr<IWbemClassObject>>;

HRESULT Enumerate(IWbemServices* services, const wchar_t* class_name, Objects* out) {
  com::Bstr name(class_name);
  com::ComPtr<IEnumWbemClassObject> enumerator;
  HRESULT hr = services->CreateInstanceEnum(
      name.Get(), WBEM_FLAG_DEEP | WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
      &enumerator);
  if (FAILED(hr)) return hr;
  constexpr ULONG kBatch = 128;
  for (;;) {
    IWbemClassObject* batch[kBatch] = {};
    ULONG returned = 0;
    hr = enumerator->Next(WBEM_INFINITE, kBatch, batch, &returned);
    for (ULONG i = 0; i < returned; ++i) out->push_back(com::AdoptRef(batch[i]));
    if (FAILED(hr)) return hr;
    if (hr != WBEM_S_NO_ERROR || returned < kBatch) return WBEM_S_NO_ERROR;
  }
}

// Property values in their canonical forms (compat/wmi/cim_value.h):
// the small integers as VT_I4 or VT_UI1, strings and datetimes as VT_BSTR.
std::optional<double> Number(IWbemClassObject* object, const wchar_t* name) {
  com::Variant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr))) return std::nullopt;
  switch (value.vt) {
    case VT_I4:
      return static_cast<double>(value.lVal);
    case VT_UI1:
      return static_cast<double>(value.bVal);
    case VT_I2:
      return static_cast<double>(value.iVal);
    default:
      return std::nullopt;
  }
}

std::wstring Text(IWbemClassObject* object, const wchar_t* name) {
  com::Variant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr)) || value.vt != VT_BSTR ||
      value.bstrVal == nullptr) {
    return {};
  }
  return value.bstrVal;
}

template <typename Element, typename Convert>
auto ArrayOf(IWbemClassObject* object, const wchar_t* name, VARTYPE element_type, Convert convert)
    -> std::vector<decltype(convert(Element{}))> {
  std::vector<decltype(convert(Element{}))> out;
  com::Variant value;
  if (FAILED(object->Get(name, 0, &value, nullptr, nullptr)) ||
      value.vt != (VT_ARRAY | element_type) || value.parray == nullptr) {
    return out;
  }
  LONG lower = 0;
  LONG upper = -1;
  void* data = nullptr;
  if (FAILED(SafeArrayGetLBound(value.parray, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(value.parray, 1, &upper)) ||
      FAILED(SafeArrayAccessData(value.parray, &data))) {
    return out;
  }
  const auto* elements = static_cast<const Element*>(data);
  for (LONG i = 0; i <= upper - lower; ++i) out.push_back(convert(elements[i]));
  SafeArrayUnaccessData(value.parray);
  return out;
}

std::vector<long> Numbers(IWbemClassObject* object, const wchar_t* name) {
  return ArrayOf<LONG>(object, name, VT_I4, [](LONG v) { return static_cast<long>(v); });
}

std::vector<std::wstring> Texts(IWbemClassObject* object, const wchar_t* name) {
  return ArrayOf<BSTR>(object, name, VT_BSTR,
                       [](BSTR v) { return v == nullptr ? std::wstring() : std::wstring(v); });
}

class FamilyOf {
 public:
  FamilyOf(const char* name, const char* help) {
    family_.name = name;
    family_.help = help;
    family_.type = prometheus::MetricType::Gauge;
  }
  FamilyOf& Add(double value, std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    family_.metric.push_back(std::move(metric));
    return *this;
  }
  prometheus::MetricFamily Take() { return std::move(family_); }

 private:
  prometheus::MetricFamily family_;
};

std::string Utf8(std::wstring_view text) { return text::ToUtf8(text); }

// Severity labels by the CIM perceived severity of QRT_CommonLogEntry.
constexpr std::array<const char*, 5> kSeverityLabels = {"critical", "caution", "informational",
                                                        "repaired", "unknown"};
std::size_t SeverityIndex(std::optional<double> severity) {
  if (!severity) return 4;
  switch (static_cast<int>(*severity)) {
    case 7:
      return 0;
    case 4:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    default:
      return 4;
  }
}

// LocationIndicator of the computer system: 2 on, 3 off, 5 blinking, and 0
// (or anything else) when the light cannot be read.
constexpr std::array<const char*, 4> kLightStates = {"on", "off", "blinking", "unknown"};
std::size_t LightIndex(std::optional<double> indicator) {
  if (!indicator) return 3;
  switch (static_cast<int>(*indicator)) {
    case 2:
      return 0;
    case 3:
      return 1;
    case 5:
      return 2;
    default:
      return 3;
  }
}

bool Same(const Objects& a, const Objects& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Get() != b[i].Get()) return false;
  }
  return true;
}

// "yyyymmdd" of a CIM datetime whose date fields are digits, as
// "yyyy-mm-dd"; "" otherwise.
std::string DateOf(std::wstring_view datetime) {
  if (datetime.size() < 8) return {};
  std::string date;
  for (std::size_t i = 0; i < 8; ++i) {
    if (datetime[i] < L'0' || datetime[i] > L'9') return {};
    if (i == 4 || i == 6) date.push_back('-');
    date.push_back(static_cast<char>(datetime[i]));
  }
  return date;
}

}  // namespace

bool CimDatetimeToUnixSeconds(std::wstring_view text, double* out) {
  if (text.size() != 25 || text[14] != L'.' || (text[21] != L'+' && text[21] != L'-')) {
    return false;
  }
  const auto digits = [&](std::size_t at, std::size_t count, int* value) {
    *value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < L'0' || text[i] > L'9') return false;
      *value = *value * 10 + (text[i] - L'0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0, offset = 0;
  if (!digits(0, 4, &year) || !digits(4, 2, &month) || !digits(6, 2, &day) ||
      !digits(8, 2, &hour) || !digits(10, 2, &minute) || !digits(12, 2, &second) ||
      !digits(15, 6, &micro) || !digits(22, 3, &offset)) {
    return false;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return false;
  const auto days = std::chrono::sys_days(date).time_since_epoch();
  // The offset is the local time's distance from UTC in minutes.
  const long long offset_minutes = text[21] == L'+' ? offset : -offset;
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(days).count() +
                            hour * 3600LL + minute * 60LL + second - offset_minutes * 60;
  *out = static_cast<double>(seconds) + micro / 1e6;
  return true;
}

std::vector<prometheus::MetricFamily> PlatformCollector::Collect() const {
  std::optional<platform::ScopedCallContext> as;
  if (identity_) as.emplace(identity_);
  std::vector<prometheus::MetricFamily> families;
  FamilyOf success("zxwmi_collect_success",
                   "Whether each source of these metrics could be read (1) or not (0).");

  com::ComPtr<IWbemServices> services;
  const bool connected = SUCCEEDED(backend_.Connect(kNamespace, &services)) && services;

  // The computer system, and through it the subsystem collections it hosts.
  Objects systems;
  const bool have_system =
      connected && SUCCEEDED(Enumerate(services.Get(), L"ZX_WinComputerSystem", &systems)) &&
      !systems.empty();
  success.Add(have_system ? 1 : 0, {{"source", "computer_system"}});
  wmi::ObjectPath system_path;
  bool have_path = false;
  if (have_system) {
    IWbemClassObject* system = systems.front().Get();
    if (auto health = Number(system, L"HealthState")) {
      families.push_back(FamilyOf("zxwmi_computer_system_health_state",
                                  "HealthState of the computer system: 0 unknown, 5 OK, "
                                  "10 degraded, 20 major failure.")
                             .Add(*health)
                             .Take());
    }
    const std::vector<long> status = Numbers(system, L"OperationalStatus");
    if (!status.empty()) {
      families.push_back(FamilyOf("zxwmi_computer_system_operational_status",
                                  "OperationalStatus of the computer system rolled up over its "
                                  "subsystems: 2 OK, 3 degraded, 6 error, 0 unknown, 1 other.")
                             .Add(static_cast<double>(status.front()))
                             .Take());
    }
    const std::size_t light = LightIndex(Number(system, L"LocationIndicator"));
    FamilyOf lights("zxwmi_identify_light",
                    "The unit-identification light: 1 for its current state, 0 for the others.");
    for (std::size_t i = 0; i < kLightStates.size(); ++i) {
      lights.Add(i == light ? 1 : 0, {{"state", kLightStates[i]}});
    }
    families.push_back(lights.Take());

    // The identity pairs of the computer system: a value and what it is.
    const std::vector<std::wstring> values = Texts(system, L"OtherIdentifyingInfo");
    const std::vector<std::wstring> kinds = Texts(system, L"IdentifyingDescriptions");
    std::wstring model, serial, product;
    for (std::size_t i = 0; i < values.size() && i < kinds.size(); ++i) {
      if (kinds[i] == L"QRT:ProductID") {
        product = values[i];
      } else if (kinds[i] == L"CIM:Model:SerialNumber") {
        // "model:serial"; the model may hold colons, a serial number does not.
        const std::size_t colon = values[i].rfind(L':');
        if (colon != std::wstring::npos) {
          model = values[i].substr(0, colon);
          serial = values[i].substr(colon + 1);
        }
      }
    }
    families.push_back(
        FamilyOf("zxwmi_system_info", "The server's model, serial number and product ID.")
            .Add(1, {{"model", Utf8(model)},
                     {"serial_number", Utf8(serial)},
                     {"product_id", Utf8(product)}})
            .Take());
    have_path = SUCCEEDED(wmi::GetObjectPath(system, &system_path));
  }

  Objects collections;
  cimxml::AssociationQuery hosted;
  hosted.assoc_class = L"ZX_GroupHostedCollection";
  hosted.result_class = L"ZX_SubsystemCollection";
  const bool have_collections =
      have_path && SUCCEEDED(backend_.Associations(services.Get(), kNamespace, system_path, hosted,
                                                   &collections));
  success.Add(have_collections ? 1 : 0, {{"source", "subsystems"}});
  if (have_collections) {
    FamilyOf subsystems("zxwmi_subsystem_operational_status",
                        "Status of each subsystem collection of the computer system "
                        "(GroupOperationalStatus): 2 OK, 3 degraded, 6 error, 0 unknown.");
    for (const auto& collection : collections) {
      std::wstring name = Text(collection.Get(), L"ElementName");
      if (name.empty()) name = Text(collection.Get(), L"InstanceID");
      const std::vector<long> status = Numbers(collection.Get(), L"GroupOperationalStatus");
      // A group without a status counts as unknown.
      subsystems.Add(status.empty() ? 0 : static_cast<double>(status.front()),
                     {{"subsystem", Utf8(name)}});
    }
    families.push_back(subsystems.Take());
  }

  // The management log: entries by severity, counted again only when the
  // provider hands out other objects than last time.
  Objects entries;
  const bool have_log =
      connected && SUCCEEDED(Enumerate(services.Get(), L"QRT_CommonLogEntry", &entries));
  success.Add(have_log ? 1 : 0, {{"source", "log"}});
  if (have_log) {
    SeverityCounts counts{};
    {
      std::lock_guard lock(mutex_);
      if (!Same(entries, counted_entries_)) {
        counts_ = {};
        for (const auto& entry : entries) {
          ++counts_[SeverityIndex(Number(entry.Get(), L"Severity"))];
        }
        counted_entries_ = std::move(entries);
      }
      counts = counts_;
    }
    FamilyOf by_severity("zxwmi_log_entries", "Entries of the management log by severity.");
    for (std::size_t i = 0; i < kSeverityLabels.size(); ++i) {
      by_severity.Add(static_cast<double>(counts[i]), {{"severity", kSeverityLabels[i]}});
    }
    families.push_back(by_severity.Take());
    Objects logs;
    double changed = 0;
    if (SUCCEEDED(Enumerate(services.Get(), L"QRT_CommonRecordLog", &logs)) && !logs.empty() &&
        CimDatetimeToUnixSeconds(Text(logs.front().Get(), L"TimeOfLastChange"), &changed)) {
      families.push_back(FamilyOf("zxwmi_log_last_change_timestamp_seconds",
                                  "When the management log last changed, in seconds since 1970.")
                             .Add(changed)
                             .Take());
    }
  }

  Objects images;
  const bool have_firmware =
      connected && SUCCEEDED(Enumerate(services.Get(), L"ZX_SystemROMFirmware", &images));
  success.Add(have_firmware ? 1 : 0, {{"source", "firmware"}});
  if (have_firmware && !images.empty()) {
    FamilyOf firmware("zxwmi_firmware_info", "The system ROM images: version and release date.");
    for (const auto& image : images) {
      firmware.Add(1, {{"instance_id", Utf8(Text(image.Get(), L"InstanceID"))},
                       {"version", Utf8(Text(image.Get(), L"VersionString"))},
                       {"release_date", DateOf(Text(image.Get(), L"ReleaseDate"))}});
    }
    families.push_back(firmware.Take());
  }

  families.push_back(success.Take());
  return families;
}

}  // namespace zx::metrics
