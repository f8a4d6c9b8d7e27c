// A compact binary form of class definitions and CIM values, for stores
// that keep compiled classes (the object manager's precompiled repository)
// and load them back without compiling their MOF again.
//
// The form is this build's own: integers and wide characters in the host's
// byte order and width, so a stored form is read only by the kind of build
// that wrote it (callers record that in their own headers). Decoding checks
// every length against the bytes left and every type against the forms it
// knows; a damaged or foreign input fails, it never reads past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "compat/com/variant.h"
#include "compat/wmi/class_definition.h"

namespace zx::wmi {

// Appends fixed-size integers and length-prefixed strings to a byte string.
class ByteWriter {
 public:
  template <typename T>
  void Put(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* bytes = reinterpret_cast<const char*>(&value);
    out_.append(bytes, sizeof(T));
  }
  void PutBytes(const void* data, std::size_t size) {
    out_.append(static_cast<const char*>(data), size);
  }
  void PutString(std::wstring_view text) {
    Put(static_cast<std::uint32_t>(text.size()));
    PutBytes(text.data(), text.size() * sizeof(wchar_t));
  }

  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads what ByteWriter wrote; every read fails (false) once the input is
// exhausted, and stays failed.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : rest_(bytes) {}

  template <typename T>
  bool Get(T* value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return GetBytes(value, sizeof(T));
  }
  bool GetBytes(void* out, std::size_t size) {
    if (!ok_ || rest_.size() < size) return ok_ = false;
    std::memcpy(out, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
  }
  bool GetString(std::wstring* out) {
    std::uint32_t length = 0;
    if (!Get(&length) || rest_.size() / sizeof(wchar_t) < length) return ok_ = false;
    out->resize(length);
    return GetBytes(out->data(), std::size_t{length} * sizeof(wchar_t));
  }
  // A count of items that each take at least `min_item_bytes`: refused when
  // the input cannot hold that many, so that no decoder reserves for a
  // count that is not there.
  bool GetCount(std::uint32_t* count, std::size_t min_item_bytes = 1) {
    if (!Get(count)) return false;
    if (min_item_bytes != 0 && rest_.size() / min_item_bytes < *count) return ok_ = false;
    return true;
  }
  bool Skip(std::size_t size) {
    if (!ok_ || rest_.size() < size) return ok_ = false;
    rest_.remove_prefix(size);
    return true;
  }
  bool Fail() { return ok_ = false; }

  std::size_t remaining() const { return rest_.size(); }

  bool ok() const { return ok_; }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

class ClassCodec {
 public:
  // A value in one of the forms class definitions and objects hold: empty,
  // null, the integer, real and boolean scalars, strings, and
  // one-dimensional arrays of those. False (nothing written) for anything
  // else, embedded objects among them.
  static bool EncodeValue(const VARIANT& value, ByteWriter* out);
  static bool DecodeValue(ByteReader* in, com::Variant* out);

  // Everything a definition holds. `server` is the server name of the store
  // being written: a class located on it is stored without the name and
  // decodes onto the server DecodeClass is given, so that a store compiled
  // on one host serves another. False when a value cannot be encoded.
  static bool EncodeClass(const ClassDefinition& definition, std::wstring_view server,
                          ByteWriter* out);
  static bool DecodeClass(ByteReader* in, std::wstring_view server,
                          std::shared_ptr<ClassDefinition>* out);

 private:
  static bool EncodeQualifiers(const QualifierList& list, ByteWriter* out);
  static bool DecodeQualifiers(ByteReader* in, QualifierList* out);
  static bool DecodeClassAt(ByteReader* in, std::wstring_view server, int depth,
                            std::shared_ptr<ClassDefinition>* out);
};

}  // namespace zx::wmi
