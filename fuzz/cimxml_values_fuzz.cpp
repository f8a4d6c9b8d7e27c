// CIM-XML value conversion over any text: scalars in their VALUE text, the
// values a PROPERTY-like element holds, and instance paths, each read, then
// written and read again.
//
// Input: type (1 byte: the low four bits pick an element type, bit 7 makes
// it an array), mode (1 byte: 0 scalar text, 1 an element holding a value,
// 2 an instance path element), then the text.
//
// Checked: a scalar that reads is written in a form that reads back to the
// same value and is written the same again; a value or path that reads is
// written as well-formed XML that reads back to the same value or path.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "compat/wmi/cim_types.h"
#include "compat/wmi/cim_value.h"
#include "fuzz/cim_namespace.h"
#include "fuzz/fuzz_support.h"
#include "server/cim_values.h"
#include "server/xml_reader.h"
#include "server/xml_writer.h"

namespace {

using zx::cimxml::CimStatus;
using zx::cimxml::XmlElement;

constexpr CIMTYPE kTypes[] = {CIM_BOOLEAN, CIM_STRING,   CIM_CHAR16,    CIM_UINT8,
                              CIM_SINT8,   CIM_UINT16,   CIM_SINT16,    CIM_UINT32,
                              CIM_SINT32,  CIM_UINT64,   CIM_SINT64,    CIM_REAL32,
                              CIM_REAL64,  CIM_DATETIME, CIM_REFERENCE, CIM_OBJECT};

const zx::cimxml::PathContext& Context() {
  static const zx::cimxml::PathContext context{
      zx::fuzz::kCimNamespace, "fuzzhost:5988", zx::fuzz::kCimServer,
      [](std::wstring_view name_space, std::wstring_view class_name) {
        return zx::wmi::NamesEqual(name_space, zx::fuzz::kCimNamespace)
                   ? zx::fuzz::FindCimClass(class_name)
                   : nullptr;
      }};
  return context;
}

bool IsNaN(const VARIANT& v) {
  return (v.vt == VT_R8 && std::isnan(v.dblVal)) || (v.vt == VT_R4 && std::isnan(v.fltVal));
}

bool Accepted(const CimStatus& status) {
  return status.ok() || status.code == zx::cimxml::CIM_ERR_TYPE_MISMATCH ||
         status.code == zx::cimxml::CIM_ERR_INVALID_PARAMETER;
}

void Scalar(std::string_view text, CIMTYPE type) {
  zx::com::Variant value;
  const CimStatus status = zx::cimxml::ParseScalar(text, type, &value);
  ZX_FUZZ_CHECK(Accepted(status));
  if (!status.ok()) return;
  ZX_FUZZ_CHECK(value.vt == zx::wmi::CanonicalVarType(type));
  const std::string written = zx::cimxml::FormatScalar(value, type);
  zx::com::Variant again;
  ZX_FUZZ_CHECK(zx::cimxml::ParseScalar(written, type, &again).ok());
  ZX_FUZZ_CHECK(IsNaN(value) ? IsNaN(again) : zx::wmi::CimValuesEqual(value, again));
  ZX_FUZZ_CHECK(zx::cimxml::FormatScalar(again, type) == written);
}

// The value written inside a PROPERTY element, read back.
std::string WriteHeld(const VARIANT& value, CIMTYPE type) {
  std::string out;
  zx::cimxml::XmlWriter w(&out);
  w.Start("PROPERTY");
  zx::cimxml::WriteValue(w, value, type, Context());
  w.End();
  return out;
}

zx::com::Variant ReadHeld(const std::string& xml, CIMTYPE type) {
  XmlElement root;
  ZX_FUZZ_CHECK(zx::cimxml::ParseXml(xml, zx::cimxml::XmlLimits{}, &root).ok());
  zx::com::Variant value;
  ZX_FUZZ_CHECK(zx::cimxml::ReadValue(root, type, Context(), &value).ok());
  return value;
}

void Held(const XmlElement& holder, CIMTYPE type) {
  zx::com::Variant value;
  const CimStatus status = zx::cimxml::ReadValue(holder, type, Context(), &value);
  if (!status.ok()) return;
  const std::string written = WriteHeld(value, type);
  const zx::com::Variant again = ReadHeld(written, type);
  if (zx::wmi::ElementType(type) == CIM_REFERENCE) {
    // A reference gains the context's namespace on its first way out; from
    // then on it stays as it is.
    ZX_FUZZ_CHECK(WriteHeld(again, type) ==
                  WriteHeld(ReadHeld(WriteHeld(again, type), type), type));
  } else {
    // NaN equals nothing, not even itself: such values compare by their text.
    const bool has_nan =
        written.find("NaN") != std::string::npos &&
        (zx::wmi::ElementType(type) == CIM_REAL32 || zx::wmi::ElementType(type) == CIM_REAL64);
    ZX_FUZZ_CHECK(has_nan || zx::wmi::CimValuesEqual(value, again));
    ZX_FUZZ_CHECK(WriteHeld(again, type) == written);
  }
}

void InstancePath(const XmlElement& element) {
  zx::wmi::ObjectPath path;
  if (!zx::cimxml::ReadAnyInstancePath(element, Context(), &path).ok()) return;
  // The definition the reader typed the keys by: the class in the path's
  // own namespace.
  const auto definition = Context().resolve(path.NamespaceText(), path.class_name);
  std::string written;
  zx::cimxml::XmlWriter w(&written);
  zx::cimxml::WriteInstancePath(w, path, definition.get(), Context());
  XmlElement root;
  ZX_FUZZ_CHECK(zx::cimxml::ParseXml(written, zx::cimxml::XmlLimits{}, &root).ok());
  zx::wmi::ObjectPath again;
  const CimStatus status = zx::cimxml::ReadAnyInstancePath(root, Context(), &again);
  if (!status.ok() || !zx::wmi::SameObjectPath(path, again)) {
    std::fprintf(stderr, "path: %s\nwritten: %s\nread back: %s (%s)\n",
                 zx::cimxml::Utf8(zx::wmi::FormatObjectPath(path)).c_str(), written.c_str(),
                 zx::cimxml::Utf8(zx::wmi::FormatObjectPath(again)).c_str(),
                 status.description.c_str());
  }
  ZX_FUZZ_CHECK(status.ok());
  ZX_FUZZ_CHECK(zx::wmi::SameObjectPath(path, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t type_byte = input.Byte();
  const std::uint8_t mode = input.Byte() % 3;
  const auto rest = input.Rest();
  const std::string text(rest.begin(), rest.end());
  const CIMTYPE element = kTypes[type_byte & 0x0F];
  const CIMTYPE type = (type_byte & 0x80) != 0 ? (element | CIM_FLAG_ARRAY) : element;

  if (mode == 0) {
    if (element != CIM_REFERENCE && element != CIM_OBJECT) Scalar(text, element);
    return 0;
  }
  XmlElement root;
  if (!zx::cimxml::ParseXml(text, zx::cimxml::XmlLimits{16, 4096, 16, 1u << 16}, &root).ok()) {
    return 0;
  }
  if (mode == 1) {
    Held(root, type);
  } else {
    InstancePath(root);
  }
  return 0;
}
