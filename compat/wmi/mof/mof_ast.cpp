#include "compat/wmi/mof/mof_ast.h"

#include <limits>

#include "compat/win32/text.h"

namespace zx::wmi::mof {

std::wstring CimTypeName(int cim_type) {
  switch (cim_type) {
    case kCimEmpty:
      return L"void";
    case kCimSint8:
      return L"sint8";
    case kCimUint8:
      return L"uint8";
    case kCimSint16:
      return L"sint16";
    case kCimUint16:
      return L"uint16";
    case kCimSint32:
      return L"sint32";
    case kCimUint32:
      return L"uint32";
    case kCimSint64:
      return L"sint64";
    case kCimUint64:
      return L"uint64";
    case kCimReal32:
      return L"real32";
    case kCimReal64:
      return L"real64";
    case kCimBoolean:
      return L"boolean";
    case kCimString:
      return L"string";
    case kCimDatetime:
      return L"datetime";
    case kCimReference:
      return L"ref";
    case kCimChar16:
      return L"char16";
    case kCimObject:
      return L"object";
    default:
      return {};
  }
}

bool Value::ToInt64(std::int64_t* out) const {
  if (kind != ValueKind::Integer) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return false;
    *out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (magnitude > kMax) return false;
  *out = static_cast<std::int64_t>(magnitude);
  return true;
}

bool Value::ToUint64(std::uint64_t* out) const {
  if (kind != ValueKind::Integer || (negative && magnitude != 0)) return false;
  *out = magnitude;
  return true;
}

const NamespaceDecls* Document::Find(std::wstring_view name) const {
  for (const auto& ns : namespaces) {
    if (zx::text::EqualsIgnoreCase(ns.name, name)) return &ns;
  }
  return nullptr;
}

std::size_t Document::ClassCount() const {
  std::size_t n = 0;
  for (const auto& ns : namespaces) n += ns.classes.size();
  return n;
}

std::size_t Document::InstanceCount() const {
  std::size_t n = 0;
  for (const auto& ns : namespaces) n += ns.instances.size();
  return n;
}

const Qualifier* FindQualifier(const std::vector<Qualifier>& qualifiers, std::wstring_view name) {
  for (const auto& q : qualifiers) {
    if (zx::text::EqualsIgnoreCase(q.name, name)) return &q;
  }
  return nullptr;
}

}  // namespace zx::wmi::mof
