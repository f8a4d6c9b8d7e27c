// The MOF compiler front end over any bytes (UTF-8, or UTF-16 behind a
// byte-order mark). Includes stay off, as for any text from outside.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compat/win32/text.h"
#include "compat/wmi/mof/mof_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

using zx::text::EqualsIgnoreCase;
namespace mof = zx::wmi::mof;

// Integer accessors agree with each other for every value in the tree.
void CheckValue(const mof::Value& value) {
  std::int64_t sint = 0;
  std::uint64_t uint = 0;
  const bool as_signed = value.ToInt64(&sint);
  const bool as_unsigned = value.ToUint64(&uint);
  if (value.kind != mof::ValueKind::Integer) {
    ZX_FUZZ_CHECK(!as_signed && !as_unsigned);
  } else {
    if (as_signed && sint >= 0)
      ZX_FUZZ_CHECK(as_unsigned && uint == static_cast<std::uint64_t>(sint));
    if (as_unsigned && !value.negative) ZX_FUZZ_CHECK(uint == value.magnitude);
    ZX_FUZZ_CHECK(as_signed || as_unsigned || value.negative);
  }
  for (const auto& element : value.elements) {
    ZX_FUZZ_CHECK(value.kind == mof::ValueKind::Array);
    ZX_FUZZ_CHECK(element.kind != mof::ValueKind::Array);
    CheckValue(element);
  }
}

template <typename T>
void CheckNamesUnique(const std::vector<T>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      ZX_FUZZ_CHECK(!EqualsIgnoreCase(items[i].name, items[j].name));
    }
  }
}

void CheckQualifiers(const std::vector<mof::Qualifier>& qualifiers) {
  CheckNamesUnique(qualifiers);
  for (const auto& q : qualifiers) CheckValue(q.value);
}

void CheckDocument(const mof::Document& doc) {
  CheckNamesUnique(doc.namespaces);
  std::size_t classes = 0;
  std::size_t instances = 0;
  for (const auto& ns : doc.namespaces) {
    ZX_FUZZ_CHECK(doc.Find(ns.name) == &ns);
    classes += ns.classes.size();
    instances += ns.instances.size();
    CheckNamesUnique(ns.classes);
    for (const auto& q : ns.qualifiers) CheckValue(q.default_value);
    for (const auto& c : ns.classes) {
      CheckQualifiers(c.qualifiers);
      CheckNamesUnique(c.properties);
      CheckNamesUnique(c.methods);
      for (const auto& p : c.properties) {
        ZX_FUZZ_CHECK(p.type.cim_type != mof::kCimEmpty);
        CheckQualifiers(p.qualifiers);
        CheckValue(p.default_value);
        for (const auto& m : c.methods) ZX_FUZZ_CHECK(!EqualsIgnoreCase(p.name, m.name));
      }
      for (const auto& m : c.methods) {
        CheckQualifiers(m.qualifiers);
        CheckNamesUnique(m.parameters);
        for (const auto& parameter : m.parameters) CheckQualifiers(parameter.qualifiers);
      }
    }
    for (const auto& instance : ns.instances) {
      CheckQualifiers(instance.qualifiers);
      CheckNamesUnique(instance.values);
      for (const auto& v : instance.values) {
        CheckQualifiers(v.qualifiers);
        CheckValue(v.value);
      }
    }
  }
  ZX_FUZZ_CHECK(doc.ClassCount() == classes);
  ZX_FUZZ_CHECK(doc.InstanceCount() == instances);
  for (const auto& pragma : doc.other_pragmas) CheckValue(pragma.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const mof::ParseResult result = mof::ParseMof(text, "fuzz.mof");
  if (!result) {
    ZX_FUZZ_CHECK(!result.error.message.empty());
    ZX_FUZZ_CHECK(result.error.ToString().rfind("fuzz.mof:", 0) == 0);
    return 0;
  }
  CheckDocument(result.document);
  return 0;
}
