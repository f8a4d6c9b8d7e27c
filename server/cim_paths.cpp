// Namespaces and instance paths in CIM-XML.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "compat/com/bstr.h"
#include "compat/com/safearray.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/names.h"
#include "server/cim_values.h"
#include "server/cim_values_internal.h"

namespace zx::cimxml {

using wmi::ClassDefinition;
using wmi::ObjectPath;
using wmi::PathKey;
using wmi::PathKeyKind;
using wmi::PropertyDefinition;

namespace {

// The key's own kind decides: WMI paths write numbers and booleans bare and
// everything else quoted, and keys read from CIM-XML are typed by their
// class on the way in, so the kind always says what the value is.
std::string_view ValueTypeOfKey(const PathKey& key) {
  switch (key.kind) {
    case PathKeyKind::Boolean:
      return "boolean";
    case PathKeyKind::SignedInt:
    case PathKeyKind::UnsignedInt:
      return "numeric";
    default:
      return "string";
  }
}

}  // namespace

// A null result means the class is not known, and callers go on without it: reading then checks
// less, and writing keeps the path's own spelling. Hold the returned pointer for as long as the
// raw definition is in use.
std::shared_ptr<const ClassDefinition> Resolve(const PathContext& context,
                                               std::wstring_view name_space,
                                               std::wstring_view class_name) {
  if (!context.resolve || class_name.empty()) return nullptr;
  return context.resolve(name_space, class_name);
}

// The path's own namespace wins; the context's fills in for a path that names none.
std::wstring PathNamespace(const ObjectPath& path, const PathContext& context) {
  return path.namespaces.empty() ? context.name_space : path.NamespaceText();
}

// Joins the NAMESPACE children in document order. A child may itself hold several parts:
// root/cimv2 followed by test gives root\cimv2\test. The output is assigned on success only, so a
// caller's default survives an error.
CimStatus ReadNamespace(const XmlElement& local_namespace_path, std::wstring* out) {
  std::wstring joined;
  std::size_t parts = 0;
  for (const XmlElement* ns : local_namespace_path.ChildrenNamed("NAMESPACE")) {
    const std::string* name = ns->Attribute("NAME");
    if (name == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "a NAMESPACE element without NAME");
    }
    std::wstring component = Wide(*name);
    std::replace(component.begin(), component.end(), L'/', L'\\');
    std::size_t start = 0;
    // The bound includes the size itself so that an empty last piece is seen. For root/ the slash
    // is at 4, start becomes 5, which equals the size, and the empty piece is refused.
    while (start <= component.size()) {
      const std::size_t slash = component.find(L'\\', start);
      const std::wstring_view piece = std::wstring_view(component).substr(
          start, slash == std::wstring::npos ? slash : slash - start);
      if (piece.empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "an empty namespace name");
      }
      if (!joined.empty()) joined.push_back(L'\\');
      joined.append(piece);
      ++parts;
      if (slash == std::wstring::npos) break;
      start = slash + 1;
    }
  }
  if (parts == 0) return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "no namespace given");
  *out = std::move(joined);
  return CimStatus::Ok();
}

// Splits at either slash and skips empty pieces where ReadNamespace would refuse them, so a
// leading or doubled separator leaves no empty NAMESPACE.
void WriteLocalNamespacePath(XmlWriter& w, std::wstring_view name_space) {
  w.Start("LOCALNAMESPACEPATH");
  std::size_t start = 0;
  while (start <= name_space.size()) {
    std::size_t end = name_space.find_first_of(L"\\/", start);
    if (end == std::wstring_view::npos) end = name_space.size();
    if (end > start) {
      w.Start("NAMESPACE").Attr("NAME", name_space.substr(start, end - start)).End();
    }
    start = end + 1;
  }
  w.End();
}

namespace {

// One key's value from a KEYBINDING (or a bare KEYVALUE / VALUE.REFERENCE)
// typed by the key property when known.
CimStatus ReadKeyValue(const XmlElement& holder, std::wstring name,
                       const PropertyDefinition* property, const PathContext& context,
                       PathKey* out) {
  // A nested path takes precedence over a KEYVALUE. It is read in full and then flattened to path
  // text, the form in which a key holds a reference.
  if (const XmlElement* ref = holder.Child("VALUE.REFERENCE")) {
    if (property != nullptr && wmi::ElementType(property->type) != CIM_REFERENCE) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "key " + Utf8(name) + " is not a reference");
    }
    const XmlElement* inner =
        ref->FirstChildOf({"INSTANCEPATH", "LOCALINSTANCEPATH", "INSTANCENAME"});
    if (inner == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "reference key " + Utf8(name) + " holds no instance path");
    }
    ObjectPath target;
    // This closes a recursion: ReadAnyInstancePath calls ReadInstanceName, which comes back here
    // for the target's own keys. A target without a namespace takes the context's, not that of the
    // path referring to it.
    if (CimStatus s = ReadAnyInstancePath(*inner, context, &target); !s.ok()) return s;
    *out = PathKey::Reference(std::move(name), wmi::FormatObjectPath(target));
    return CimStatus::Ok();
  }
  const XmlElement* key_value = holder.name == "KEYVALUE" ? &holder : holder.Child("KEYVALUE");
  if (key_value == nullptr) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "key " + Utf8(name) + " has no value");
  }
  const std::string& text = key_value->text;
  // CIM_ILLEGAL stands for a type not settled yet. The key property decides when there is one;
  // otherwise TYPE does, and VALUETYPE counts only if TYPE is absent or unknown.
  CIMTYPE type = CIM_ILLEGAL;
  if (property != nullptr) {
    type = wmi::ElementType(property->type);
  } else {
    const std::string* value_type = key_value->Attribute("VALUETYPE");
    const std::string* typed = key_value->Attribute("TYPE");
    if (typed != nullptr) type = CimTypeFromXmlName(*typed);
    if (type == CIM_ILLEGAL && value_type != nullptr) {
      if (*value_type == "boolean") type = CIM_BOOLEAN;
      if (*value_type == "numeric") {
        // Numeric says nothing about width, so the widest type for the sign is used: -5 is read as
        // sint64 and 5 as uint64, which lets values above the sint64 maximum through.
        type = !Trim(text).empty() && Trim(text).front() == '-' ? CIM_SINT64 : CIM_UINT64;
      }
    }
    if (type == CIM_ILLEGAL) type = CIM_STRING;
  }
  // Parsing and formatting again gives the key the same text form as the branch above, but here no
  // class is looked up and no namespace is filled in.
  if (type == CIM_REFERENCE) {
    // A reference written as path text.
    ObjectPath target;
    if (FAILED(wmi::ParseObjectPath(Wide(text), &target))) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "reference key " + Utf8(name) + " is no object path");
    }
    *out = PathKey::Reference(std::move(name), wmi::FormatObjectPath(target));
    return CimStatus::Ok();
  }
  if (type == CIM_BOOLEAN) {
    com::Variant v;
    if (CimStatus s = ParseScalar(text, CIM_BOOLEAN, &v); !s.ok()) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "key " + Utf8(name) + ": " + s.description);
    }
    *out = PathKey::Boolean(std::move(name), v.boolVal != VARIANT_FALSE);
    return CimStatus::Ok();
  }
  // ParseScalar checks syntax and range, and FormatScalar gives plain decimal digits, so 0x10 ends
  // as 16. Types not handled up to here, such as datetime, keep their text as a string key.
  if (IsIntegerType(type)) {
    com::Variant v;
    if (CimStatus s = ParseScalar(text, type, &v); !s.ok()) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                              "key " + Utf8(name) + ": " + s.description);
    }
    const std::string_view digits = Trim(text);
    // The sign of the value picks the kind, not the declared type: 5 for a sint32 key becomes
    // unsigned, -5 signed. The comparison with 0 sends -0 to the unsigned branch, so it makes the
    // same key as 0.
    if (!digits.empty() && digits.front() == '-' && FormatScalar(v, type) != "0") {
      *out = PathKey::Signed(std::move(name), std::stoll(FormatScalar(v, type)));
    } else {
      *out = PathKey::Unsigned(std::move(name), std::stoull(FormatScalar(v, type)));
    }
    return CimStatus::Ok();
  }
  *out = PathKey::String(std::move(name), Wide(text));
  return CimStatus::Ok();
}

}  // namespace

// With a definition, keys are checked against the class and take its spelling; with null, the
// names and types in the XML are accepted as they stand. A failed read leaves the output as it
// was.
CimStatus ReadInstanceName(const XmlElement& instance_name, std::wstring_view name_space,
                           const ClassDefinition* definition, const PathContext& context,
                           ObjectPath* out) {
  const std::string* class_attr = instance_name.Attribute("CLASSNAME");
  if (class_attr == nullptr || class_attr->empty()) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "INSTANCENAME without CLASSNAME");
  }
  if (!wmi::IsIdentifier(Wide(*class_attr))) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, *class_attr + " is no class name");
  }
  ObjectPath path;
  path.server = context.server;
  if (!wmi::SplitNamespace(name_space, &path.namespaces)) {
    return CimStatus::Error(CIM_ERR_INVALID_NAMESPACE, "bad namespace " + Utf8(name_space));
  }
  path.class_name = definition != nullptr ? definition->name() : Wide(*class_attr);

  // Returns null both for an unknown class and for a name that is not a key, so a caller that must
  // tell them apart also tests the definition.
  const auto key_property = [&](std::wstring_view name) -> const PropertyDefinition* {
    if (definition == nullptr) return nullptr;
    const PropertyDefinition* p = definition->FindProperty(name);
    return (p != nullptr && p->IsKey()) ? p : nullptr;
  };

  // The one-key form without a name stands alone: beside named keys it
  // would make a path that names no key.
  bool unnamed_key = false;
  for (const XmlElement& child : instance_name.children) {
    if (child.name == "KEYBINDING") {
      if (unnamed_key) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "an unnamed key among others");
      }
      const std::string* key_name = child.Attribute("NAME");
      if (key_name == nullptr || key_name->empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "KEYBINDING without NAME");
      }
      std::wstring name = Wide(*key_name);
      if (!wmi::IsIdentifier(name)) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, *key_name + " is no key name");
      }
      const PropertyDefinition* property = key_property(name);
      if (definition != nullptr && property == nullptr) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                *key_name + " is not a key of " + Utf8(definition->name()));
      }
      // The class's spelling replaces the sender's before the key is compared and stored, so the
      // path holds the names as the class declares them.
      if (property != nullptr) name = property->name;
      for (const PathKey& seen : path.keys) {
        if (wmi::NamesEqual(seen.name, name)) {
          return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "key " + *key_name + " given twice");
        }
      }
      PathKey key;
      if (CimStatus s = ReadKeyValue(child, std::move(name), property, context, &key); !s.ok()) {
        return s;
      }
      path.keys.push_back(std::move(key));
    } else if (child.name == "KEYVALUE" || child.name == "VALUE.REFERENCE") {
      // The one-key form without a name.
      const std::vector<const PropertyDefinition*> keys =
          definition != nullptr ? definition->KeyProperties()
                                : std::vector<const PropertyDefinition*>{};
      // For an unknown class the number of keys cannot be checked, and the key is then stored with
      // an empty name.
      if (definition != nullptr && keys.size() != 1) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                "an unnamed key for a class without exactly one key");
      }
      if (!path.keys.empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "an unnamed key among others");
      }
      const PropertyDefinition* property = keys.empty() ? nullptr : keys.front();
      PathKey key;
      // ReadKeyValue looks for VALUE.REFERENCE among its holder's children, so a bare one is
      // copied into a KEYBINDING made here. A bare KEYVALUE is accepted as the holder itself.
      XmlElement holder;
      const XmlElement* source = &child;
      if (child.name == "VALUE.REFERENCE") {
        holder.name = "KEYBINDING";
        holder.children.push_back(child);
        source = &holder;
      }
      if (CimStatus s = ReadKeyValue(*source, property != nullptr ? property->name : L"", property,
                                     context, &key);
          !s.ok()) {
        return s;
      }
      path.keys.push_back(std::move(key));
      unnamed_key = true;
    }
  }
  if (definition != nullptr) {
    const std::vector<const PropertyDefinition*> keys = definition->KeyProperties();
    if (keys.empty()) {
      if (!path.keys.empty()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                Utf8(definition->name()) + " has no keys");
      }
      // A class without keys can be addressed only as a singleton, and then the path carries the
      // flag instead of keys.
      if (!definition->IsSingleton()) {
        return CimStatus::Error(CIM_ERR_INVALID_PARAMETER,
                                Utf8(definition->name()) + " has no keys to name an instance by");
      }
      path.singleton = true;
    } else {
      // The loop above refused repeated names and names that are not keys, so once each class key
      // is found the path holds exactly the class's keys.
      for (const PropertyDefinition* key : keys) {
        const bool given = std::any_of(path.keys.begin(), path.keys.end(), [&](const PathKey& k) {
          return wmi::NamesEqual(k.name, key->name);
        });
        if (!given) {
          return CimStatus::Error(
              CIM_ERR_INVALID_PARAMETER,
              "key " + Utf8(key->name) + " of " + Utf8(definition->name()) + " is missing");
        }
      }
    }
  } else if (path.keys.empty()) {
    path.singleton = true;
  }
  *out = std::move(path);
  return CimStatus::Ok();
}

// The namespace starts as the context's and is replaced when the element carries its own. The
// class is then looked up in whichever namespace results.
CimStatus ReadAnyInstancePath(const XmlElement& element, const PathContext& context,
                              ObjectPath* out) {
  std::wstring name_space = context.name_space;
  const XmlElement* instance_name = nullptr;
  if (element.name == "INSTANCEPATH") {
    const XmlElement* nsp = element.Child("NAMESPACEPATH");
    const XmlElement* local = nsp != nullptr ? nsp->Child("LOCALNAMESPACEPATH") : nullptr;
    if (local == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "INSTANCEPATH without namespace");
    }
    if (CimStatus s = ReadNamespace(*local, &name_space); !s.ok()) return s;
    instance_name = element.Child("INSTANCENAME");
  } else if (element.name == "LOCALINSTANCEPATH") {
    const XmlElement* local = element.Child("LOCALNAMESPACEPATH");
    if (local == nullptr) {
      return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "LOCALINSTANCEPATH without namespace");
    }
    if (CimStatus s = ReadNamespace(*local, &name_space); !s.ok()) return s;
    instance_name = element.Child("INSTANCENAME");
  } else if (element.name == "INSTANCENAME") {
    instance_name = &element;
  }
  if (instance_name == nullptr) {
    return CimStatus::Error(CIM_ERR_INVALID_PARAMETER, "no INSTANCENAME in " + element.name);
  }
  const std::string* class_attr = instance_name->Attribute("CLASSNAME");
  // A missing CLASSNAME becomes an empty name, for which Resolve returns null; ReadInstanceName
  // then reports the error. The shared pointer keeps the definition alive through that call.
  const auto definition =
      Resolve(context, name_space, class_attr != nullptr ? Wide(*class_attr) : L"");
  return ReadInstanceName(*instance_name, name_space, definition.get(), context, out);
}

// The definition may be null. With it, a key takes the class's spelling, and one stored as text is
// still written as a reference if its property is one.
void WriteInstanceName(XmlWriter& w, const ObjectPath& path, const ClassDefinition* definition,
                       const PathContext& context) {
  w.Start("INSTANCENAME").Attr("CLASSNAME", std::wstring_view(path.class_name));
  for (const PathKey& key : path.keys) {
    const PropertyDefinition* property = nullptr;
    if (definition != nullptr) {
      property = definition->FindProperty(key.name);
      // The unnamed form Class="v" names the class's only key.
      if (property == nullptr && key.name.empty()) {
        const auto keys = definition->KeyProperties();
        if (keys.size() == 1) property = keys.front();
      }
    }
    const bool is_reference =
        key.kind == PathKeyKind::Reference ||
        (property != nullptr && wmi::ElementType(property->type) == CIM_REFERENCE);
    const std::wstring& name = property != nullptr ? property->name : key.name;
    // A key without a name goes out in DSP0201's one-key form: the value
    // right inside INSTANCENAME.
    if (!name.empty()) w.Start("KEYBINDING").Attr("NAME", std::wstring_view(name));
    if (is_reference) {
      WriteReference(w, key.text, context);
    } else {
      w.Start("KEYVALUE").Attr("VALUETYPE", ValueTypeOfKey(key));
      w.Text(std::wstring_view(key.text));
      w.End();
    }
    if (!name.empty()) w.End();
  }
  w.End();
}

// Keeps the fixed text in markup so that a run of instances of one class formats only the key
// values. The definition takes no part in the comparison of shapes, so one markup must stay with
// one definition.
void WriteInstanceName(XmlWriter& w, const ObjectPath& path, const ClassDefinition* definition,
                       const PathContext& context, InstanceNameMarkup& markup) {
  const auto same_shape = [&] {
    // A shape is the class name and the keys' names and kinds in order. The kinds count because
    // they decide VALUETYPE, which is part of the stored text.
    if (!markup.ready || markup.class_name != path.class_name ||
        markup.keys.size() != path.keys.size()) {
      return false;
    }
    for (std::size_t i = 0; i < path.keys.size(); ++i) {
      if (markup.keys[i].second != path.keys[i].kind || markup.keys[i].first != path.keys[i].name) {
        return false;
      }
    }
    return true;
  };
  if (!same_shape()) {
    // Cleared before the rebuild because the loop below can return halfway; a half-built key list
    // is then not taken for a finished one. Nothing has gone to w by then, so the long way can
    // still write the whole name.
    markup.ready = false;
    markup.keys.clear();
    markup.key_open.clear();
    for (const PathKey& key : path.keys) {
      const PropertyDefinition* property =
          definition != nullptr ? definition->FindProperty(key.name) : nullptr;
      // References and the one-key form go the long way.
      if (key.name.empty() || key.kind == PathKeyKind::Reference ||
          (property != nullptr && wmi::ElementType(property->type) == CIM_REFERENCE)) {
        WriteInstanceName(w, path, definition, context);
        return;
      }
      std::string& open = markup.key_open.emplace_back();
      // A temporary writer leaves both elements open in the string, and the bracket ending the
      // KEYVALUE start tag is added by hand, so the value can follow directly.
      XmlWriter(&open)
          .Start("KEYBINDING")
          .Attr("NAME", std::wstring_view(property != nullptr ? property->name : key.name))
          .Start("KEYVALUE")
          .Attr("VALUETYPE", ValueTypeOfKey(key));
      open.push_back('>');
      markup.keys.emplace_back(key.name, key.kind);
    }
    markup.open.clear();
    XmlWriter(&markup.open)
        .Start("INSTANCENAME")
        .Attr("CLASSNAME", std::wstring_view(path.class_name));
    markup.open.push_back('>');
    markup.class_name = path.class_name;
    markup.ready = true;
  }
  w.Raw(markup.open);
  for (std::size_t i = 0; i < path.keys.size(); ++i) {
    w.Raw(markup.key_open[i]);
    w.Text(std::wstring_view(path.keys[i].text));
    // These elements were opened with raw text, so w has no record of them and End would not close
    // them.
    w.Raw("</KEYVALUE></KEYBINDING>");
  }
  w.Raw("</INSTANCENAME>");
}

void WriteLocalInstancePath(XmlWriter& w, const ObjectPath& path, const ClassDefinition* definition,
                            const PathContext& context) {
  w.Start("LOCALINSTANCEPATH");
  WriteLocalNamespacePath(w, PathNamespace(path, context));
  WriteInstanceName(w, path, definition, context);
  w.End();
}

void WriteInstancePath(XmlWriter& w, const ObjectPath& path, const ClassDefinition* definition,
                       const PathContext& context) {
  w.Start("INSTANCEPATH");
  w.Start("NAMESPACEPATH");
  w.Element("HOST", context.host);
  WriteLocalNamespacePath(w, PathNamespace(path, context));
  w.End();
  WriteInstanceName(w, path, definition, context);
  w.End();
}

// The class is resolved in the target's namespace, which may differ from that of the instance
// holding the reference.
void WriteReference(XmlWriter& w, std::wstring_view wmi_path, const PathContext& context) {
  w.Start("VALUE.REFERENCE");
  ObjectPath target;
  if (SUCCEEDED(wmi::ParseObjectPath(wmi_path, &target)) && !target.class_name.empty()) {
    const auto definition = Resolve(context, PathNamespace(target, context), target.class_name);
    WriteLocalInstancePath(w, target, definition.get(), context);
  } else {
    // Text that does not parse, or that names no class, still yields a well-formed
    // VALUE.REFERENCE. ReadInstanceName refuses the empty CLASSNAME when it is read back.
    w.Start("INSTANCENAME").Attr("CLASSNAME", "").End();
  }
  w.End();
}

}  // namespace zx::cimxml
