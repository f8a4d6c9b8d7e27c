// The WQL parser over any text, the writer and the evaluator: whatever
// parses must be written as text that parses to the same query, and any
// condition must evaluate against any object without fault.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/hresult.h"
#include "compat/wmi/wql.h"
#include "fuzz/fuzz_support.h"

namespace {

using zx::wmi::WqlValue;

// An object whose properties take values chosen by the name's hash: absent,
// NULL, every numeric kind at its extremes, text, or the literal the query
// itself compares the property with (so that equal comparisons happen).
class FuzzObject final : public zx::wmi::PropertyLookup {
 public:
  explicit FuzzObject(const zx::wmi::Condition& where) { Collect(where); }

  bool Get(std::wstring_view name, WqlValue* value) const override {
    const std::size_t h = std::hash<std::wstring_view>{}(name);
    switch (h % 12) {
      case 0:
        return false;
      case 1:
        *value = std::monostate{};
        return true;
      case 2:
        *value = (h & 0x100) != 0;
        return true;
      case 3:
        *value = std::numeric_limits<std::int64_t>::min();
        return true;
      case 4:
        *value = std::numeric_limits<std::uint64_t>::max();
        return true;
      case 5:
        *value = std::numeric_limits<double>::infinity();
        return true;
      case 6:
        *value = std::nan("");
        return true;
      case 7:
        *value = 1e300;
        return true;
      case 8:
        *value = std::wstring(name);
        return true;
      default:
        for (const auto& [property, literal] : literals_) {
          if (property == name) {
            *value = literal;
            return true;
          }
        }
        *value = static_cast<std::int64_t>(h % 7) - 3;
        return true;
    }
  }
  bool IsA(std::wstring_view property, std::wstring_view class_name) const override {
    return (std::hash<std::wstring_view>{}(property) ^ class_name.size()) % 2 == 0;
  }

 private:
  void Collect(const zx::wmi::Condition& c) {
    if (c.kind == zx::wmi::Condition::Kind::Compare) {
      literals_.emplace_back(c.property, c.literal);
    }
    for (const auto& operand : c.operands) Collect(operand);
  }
  std::vector<std::pair<std::wstring, WqlValue>> literals_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::wstring text = zx::fuzz::WideFromBytes({bytes, size});
  zx::wmi::WqlQuery query;
  std::wstring error;
  const HRESULT hr = zx::wmi::ParseWql(text, &query, &error);
  ZX_FUZZ_CHECK(hr == S_OK || hr == WBEM_E_INVALID_QUERY);
  if (hr != S_OK) {
    ZX_FUZZ_CHECK(!error.empty());
    return 0;
  }
  ZX_FUZZ_CHECK(!query.class_name.empty());
  ZX_FUZZ_CHECK(query.select_all || !query.properties.empty());

  const std::wstring written = zx::wmi::FormatWql(query);
  zx::wmi::WqlQuery again;
  ZX_FUZZ_CHECK(zx::wmi::ParseWql(written, &again) == S_OK);
  ZX_FUZZ_CHECK(again == query);
  ZX_FUZZ_CHECK(zx::wmi::FormatWql(again) == written);

  const FuzzObject object(query.where);
  const bool matches = zx::wmi::Matches(query, object);
  ZX_FUZZ_CHECK(query.has_where || matches);
  if (query.has_where) {
    ZX_FUZZ_CHECK(matches == zx::wmi::Evaluate(query.where, object));
  }
  (void)query.WhereProperties();
  return 0;
}
