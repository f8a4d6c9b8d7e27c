/*
 * Turns class definitions and variant values into a flat byte string and back. A class is written
 * field by field with no names or offsets, so each Decode method must read the fields in the order
 * its Encode partner writes them, and a change to one side needs the same change to the other.
 * EncodeClass works down through qualifiers, values and methods, calling itself for the signature
 * classes. Decoding mirrors that through DecodeClassAt, which also tracks depth. Failures travel
 * up as false, and the reader stays failed once a read has been refused.
 */
#include "compat/wmi/class_codec.h"

#include <utility>

#include "compat/com/bstr.h"
#include "compat/com/safearray.h"

namespace zx::wmi {

namespace {

// Signature classes hold no methods of their own, so a definition nests at
// most one level; a deeper input is damaged.
constexpr int kMaxNesting = 2;

// Bytes of a scalar of that type, 0 for types stored otherwise.
std::size_t ScalarSize(VARTYPE type) {
  // Encoder and decoder both take the payload length from this table, so changing a size changes
  // the stored form. A result of 0 sends the caller on to the array checks.
  switch (type) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
      return 8;
    default:
      return 0;
  }
}

// How a class's location is stored.
enum class Location : std::uint8_t { kNone = 0, kStoreServer = 1, kNamed = 2 };

}  // namespace

// The type tag goes first and decides what follows: nothing, a string, the raw scalar bytes, or an
// array header with its elements. Each check that can refuse a value comes before the first Put of
// its branch, so a false return leaves the writer as it was.
bool ClassCodec::EncodeValue(const VARIANT& value, ByteWriter* out) {
  const VARTYPE type = value.vt;
  if (type == VT_EMPTY || type == VT_NULL) {
    out->Put(type);
    return true;
  }
  if (type == VT_BSTR) {
    out->Put(type);
    // The length comes from the BSTR itself, so embedded null characters survive, and a null BSTR
    // is written as a string of length 0.
    out->PutString(std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal)));
    return true;
  }
  if (const std::size_t size = ScalarSize(type); size != 0) {
    out->Put(type);
    // The members of the VARIANT's union share one address, so the first bytes at llVal are the
    // scalar whatever its type; a VT_I2 takes two of them.
    out->PutBytes(&value.llVal, size);
    return true;
  }
  if ((type & VT_ARRAY) == 0 || (type & VT_BYREF) != 0 || value.parray == nullptr) return false;
  SAFEARRAY* array = value.parray;
  VARTYPE element = VT_EMPTY;
  LONG lower = 0;
  LONG upper = -1;
  if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &element)) ||
      FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return false;
  }
  const std::size_t size = ScalarSize(element);
  if (size == 0 && element != VT_BSTR) return false;
  // Widened before subtracting so that extreme bounds do not overflow a LONG. Bounds 5 to 7 give 3
  // elements; an empty array with bounds 0 to -1 gives 0.
  const auto count = static_cast<std::uint32_t>(static_cast<long long>(upper) - lower + 1);
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return false;
  // The tag takes its element type from the array's own descriptor, not from value.vt.
  out->Put(static_cast<VARTYPE>(VT_ARRAY | element));
  out->Put(static_cast<std::int32_t>(lower));
  out->Put(count);
  if (element == VT_BSTR) {
    const BSTR* texts = static_cast<const BSTR*>(data);
    for (std::uint32_t i = 0; i < count; ++i) {
      out->PutString(std::wstring_view(texts[i], SysStringLen(texts[i])));
    }
  } else {
    out->PutBytes(data, size * count);
  }
  SafeArrayUnaccessData(array);
  return true;
}

// The output is cleared first and filled only once a value has been read in full, so a failed read
// never leaves half a value there. Running out of memory for a string or an array throws, unlike
// damaged input, which returns false.
bool ClassCodec::DecodeValue(ByteReader* in, com::Variant* out) {
  out->Clear();
  VARTYPE type = VT_EMPTY;
  if (!in->Get(&type)) return false;
  if (type == VT_EMPTY || type == VT_NULL) {
    out->vt = type;
    return true;
  }
  if (type == VT_BSTR) {
    std::wstring text;
    if (!in->GetString(&text)) return false;
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (copy == nullptr) throw std::bad_alloc();
    out->vt = VT_BSTR;
    out->bstrVal = copy;
    return true;
  }
  if (const std::size_t size = ScalarSize(type); size != 0) {
    // Starts zeroed because a short scalar overwrites only its first bytes, and the whole llVal is
    // copied to the output.
    VARIANT scalar{};
    if (!in->GetBytes(&scalar.llVal, size)) return false;
    out->llVal = scalar.llVal;
    out->vt = type;
    return true;
  }
  // Only the array bit is removed, so a tag that also carries VT_BYREF keeps that bit, matches no
  // element type and is refused.
  const auto element = static_cast<VARTYPE>(type & ~VT_ARRAY);
  const std::size_t size = ScalarSize(element);
  if ((type & VT_ARRAY) == 0 || (size == 0 && element != VT_BSTR)) return in->Fail();
  std::int32_t lower = 0;
  std::uint32_t count = 0;
  // The count is checked against the input before anything is allocated. With 40 bytes left,
  // 4-byte elements allow a count of at most 10. A string takes at least its 4-byte length prefix.
  if (!in->Get(&lower) ||
      !in->GetCount(&count, element == VT_BSTR ? sizeof(std::uint32_t) : size)) {
    return false;
  }
  SAFEARRAY* array = SafeArrayCreateVector(element, lower, count);
  if (array == nullptr) throw std::bad_alloc();
  com::Variant held = com::Variant::AdoptArray(array);
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return in->Fail();
  bool ok = true;
  if (element == VT_BSTR) {
    BSTR* texts = static_cast<BSTR*>(data);
    std::wstring text;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
      ok = in->GetString(&text);
      if (ok) {
        texts[i] = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        ok = texts[i] != nullptr;
      }
    }
  } else {
    ok = in->GetBytes(data, size * count);
  }
  // Must run on success and failure alike: a SAFEARRAY that is still locked cannot be destroyed.
  SafeArrayUnaccessData(array);
  if (!ok) return in->Fail();
  *out = std::move(held);
  return true;
}

// The count goes out before the values are tried, so a value that cannot be encoded leaves a
// partial list in the writer; the output is usable only when the result is true.
bool ClassCodec::EncodeQualifiers(const QualifierList& list, ByteWriter* out) {
  out->Put(static_cast<std::uint32_t>(list.items_.size()));
  for (const Qualifier& qualifier : list.items_) {
    out->PutString(qualifier.name);
    if (!EncodeValue(qualifier.value, out)) return false;
    out->Put(static_cast<std::int32_t>(qualifier.flavor));
    out->Put(static_cast<std::uint8_t>(qualifier.propagated ? 1 : 0));
  }
  return true;
}

bool ClassCodec::DecodeQualifiers(ByteReader* in, QualifierList* out) {
  std::uint32_t count = 0;
  if (!in->GetCount(&count, sizeof(std::uint32_t))) return false;
  // Fills items_ directly because QualifierList::Set would mask the flavour and reset the
  // propagated mark, and both must come back as stored.
  out->items_.resize(count);
  for (Qualifier& qualifier : out->items_) {
    std::int32_t flavor = 0;
    std::uint8_t propagated = 0;
    if (!in->GetString(&qualifier.name) || !DecodeValue(in, &qualifier.value) ||
        !in->Get(&flavor) || !in->Get(&propagated)) {
      return false;
    }
    qualifier.flavor = static_cast<LONG>(flavor);
    qualifier.propagated = propagated != 0;
  }
  return true;
}

bool ClassCodec::EncodeClass(const ClassDefinition& definition, std::wstring_view server,
                             ByteWriter* out) {
  out->PutString(definition.name_);
  out->PutString(definition.superclass_);
  out->Put(static_cast<std::uint32_t>(definition.derivation_.size()));
  for (const std::wstring& ancestor : definition.derivation_) out->PutString(ancestor);
  // The empty case is tested first so that a class without a location stays without one, even when
  // the store's server name is empty too. The comparison is exact: a server name that differs only
  // in case is stored by name.
  if (definition.server_.empty()) {
    out->Put(Location::kNone);
  } else if (definition.server_ == server) {
    out->Put(Location::kStoreServer);
  } else {
    out->Put(Location::kNamed);
    out->PutString(definition.server_);
  }
  out->PutString(definition.namespace_);
  if (!EncodeQualifiers(definition.qualifiers_, out)) return false;
  out->Put(static_cast<std::uint32_t>(definition.properties_.size()));
  for (const PropertyDefinition& property : definition.properties_) {
    out->PutString(property.name);
    out->Put(static_cast<std::int32_t>(property.type));
    out->PutString(property.class_ref);
    if (!EncodeQualifiers(property.qualifiers, out) || !EncodeValue(property.default_value, out)) {
      return false;
    }
    out->PutString(property.origin);
  }
  out->Put(static_cast<std::uint32_t>(definition.methods_.size()));
  for (const MethodDefinition& method : definition.methods_) {
    out->PutString(method.name);
    if (!EncodeQualifiers(method.qualifiers, out)) return false;
    for (const auto* signature : {&method.in_signature, &method.out_signature}) {
      // One byte tells whether a signature follows, so a null signature comes back as null and not
      // as an empty class.
      out->Put(static_cast<std::uint8_t>(*signature ? 1 : 0));
      if (*signature && !EncodeClass(**signature, server, out)) return false;
    }
    out->PutString(method.origin);
  }
  return true;
}

bool ClassCodec::DecodeClass(ByteReader* in, std::wstring_view server,
                             std::shared_ptr<ClassDefinition>* out) {
  return DecodeClassAt(in, server, 0, out);
}

// Depth is 0 for the class asked for and 1 for its method signatures. A signature whose own
// methods carry signatures would reach 2 and is refused, which bounds the recursion on damaged
// input.
bool ClassCodec::DecodeClassAt(ByteReader* in, std::wstring_view server, int depth,
                               std::shared_ptr<ClassDefinition>* out) {
  if (depth >= kMaxNesting) return in->Fail();
  auto definition = std::make_shared<ClassDefinition>(std::wstring());
  ClassDefinition& d = *definition;
  std::uint32_t count = 0;
  if (!in->GetString(&d.name_) || !in->GetString(&d.superclass_) ||
      !in->GetCount(&count, sizeof(std::uint32_t))) {
    return false;
  }
  d.derivation_.resize(count);
  for (std::wstring& ancestor : d.derivation_) {
    if (!in->GetString(&ancestor)) return false;
  }
  Location location = Location::kNone;
  if (!in->Get(&location)) return false;
  switch (location) {
    case Location::kNone:
      break;
    case Location::kStoreServer:
      d.server_ = server;
      break;
    case Location::kNamed:
      if (!in->GetString(&d.server_)) return false;
      break;
    // The location is read as a raw byte, so it can hold a value that is none of the enumerators.
    default:
      return in->Fail();
  }
  if (!in->GetString(&d.namespace_) || !DecodeQualifiers(in, &d.qualifiers_) ||
      !in->GetCount(&count, sizeof(std::uint32_t))) {
    return false;
  }
  d.properties_.resize(count);
  for (PropertyDefinition& property : d.properties_) {
    std::int32_t type = 0;
    if (!in->GetString(&property.name) || !in->Get(&type) || !in->GetString(&property.class_ref) ||
        !DecodeQualifiers(in, &property.qualifiers) || !DecodeValue(in, &property.default_value) ||
        !in->GetString(&property.origin)) {
      return false;
    }
    property.type = static_cast<CIMTYPE>(type);
  }
  // The properties were filled in place, not through AddProperty, so the name index has to be
  // built here, once their names are known.
  d.IndexProperties();
  if (!in->GetCount(&count, sizeof(std::uint32_t))) return false;
  d.methods_.resize(count);
  for (MethodDefinition& method : d.methods_) {
    if (!in->GetString(&method.name) || !DecodeQualifiers(in, &method.qualifiers)) return false;
    for (auto* signature : {&method.in_signature, &method.out_signature}) {
      std::uint8_t present = 0;
      // A byte other than 0 or 1 means damaged input, so it fails the reader and is not taken as
      // true.
      if (!in->Get(&present) || present > 1) return in->Fail();
      if (present == 1) {
        std::shared_ptr<ClassDefinition> decoded;
        if (!DecodeClassAt(in, server, depth + 1, &decoded)) return false;
        *signature = std::move(decoded);
      }
    }
    if (!in->GetString(&method.origin)) return false;
  }
  *out = std::move(definition);
  return true;
}

}  // namespace zx::wmi
