// The simulated health store's records as read back from sim/health.db:
// ParseRecord, and BuildRecord over what it gives; the hex and time texts
// of zxsim log add.
//
// Input: a selector byte, then a record's bytes (or the text).
//
// Checked: a record that parses is built again into a record that parses
// to the same fields; hex text that parses is written as hex that parses to
// the same bytes; a time that parses is written as text that parses to it.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/log_record.h"

namespace s = zx::sim;

namespace {

bool SameTime(const std::optional<s::RecordTime>& a, const std::optional<s::RecordTime>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || s::FormatRecordTime(*a) == s::FormatRecordTime(*b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t selector = input.Byte();
  const auto rest = input.Rest();
  const std::string text(rest.begin(), rest.end());
  switch (selector % 3) {
    case 0: {
      const auto fields = s::ParseRecord(rest);
      if (!fields) break;
      ZX_FUZZ_CHECK(fields->data.size() <= s::kMaxEventDataSize);
      const std::vector<std::uint8_t> built = s::BuildRecord(*fields);
      const auto again = s::ParseRecord(built);
      ZX_FUZZ_CHECK(again.has_value());
      ZX_FUZZ_CHECK(again->hdr_id == fields->hdr_id && again->event_class == fields->event_class &&
                    again->code == fields->code && again->severity == fields->severity &&
                    again->count == fields->count && again->data == fields->data &&
                    SameTime(again->created, fields->created) &&
                    SameTime(again->updated, fields->updated));
      break;
    }
    case 1: {
      const auto data = s::ParseHex(text);
      if (!data) break;
      const auto again = s::ParseHex(s::FormatHex(*data));
      ZX_FUZZ_CHECK(again && *again == *data);
      break;
    }
    default: {
      const auto time = s::ParseRecordTime(text);
      if (!time) break;
      const auto again = s::ParseRecordTime(s::FormatRecordTime(*time));
      ZX_FUZZ_CHECK(again && s::FormatRecordTime(*again) == s::FormatRecordTime(*time));
      break;
    }
  }
  return 0;
}
