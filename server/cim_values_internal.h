// Helpers the parts of the CIM-XML value conversion share (scalars, paths,
// writing and reading objects); not for use outside them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"
#include "compat/wmi/object_path_text.h"
#include "server/cim_values.h"

namespace zx::cimxml {

bool IsIntegerType(CIMTYPE t);
std::string_view Trim(std::string_view text);
// A real as the shortest text that reads back to the same value.
std::string FormatReal(double value, bool single);
std::wstring BstrText(const VARIANT& v);
// The elements of an array value; empty for NULL.
std::vector<com::Variant> ArrayElements(const VARIANT& value);
bool IsNull(const VARIANT& v);
// <VALUE> with the scalar's text (FormatScalar's), written in place.
void WriteScalar(XmlWriter& w, const VARIANT& value, CIMTYPE element_type);
// <VALUE.ARRAY> with one VALUE per element of a canonical array of
// scalars (not references or embedded objects).
void WriteScalarArray(XmlWriter& w, const VARIANT& value, CIMTYPE element_type);

// The class definition the context knows, or null.
std::shared_ptr<const wmi::ClassDefinition> Resolve(const PathContext& context,
                                                    std::wstring_view name_space,
                                                    std::wstring_view class_name);
// The path's own namespace, else the context's.
std::wstring PathNamespace(const wmi::ObjectPath& path, const PathContext& context);

}  // namespace zx::cimxml
