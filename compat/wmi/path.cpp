/*
 * Builds and edits one parsed object path behind two COM interfaces, one for the path as a whole
 * and one for its keys. The parsed form sits in a PathState that both objects hold through a
 * shared_ptr, so an edit made through one is seen by the other, and its mutex guards reads and
 * writes from either side. Text enters through SetText, which parses into a local value and swaps
 * it in only when nothing can be refused any more. Text getters copy or compose a string under the
 * lock, release it, and then pass the string to CopyText, which alone deals with the caller's
 * buffer.
 */
#include "compat/wmi/path.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "compat/com/object_root.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/names.h"
#include "compat/wmi/object_path_text.h"
#include "compat/wmi/path_keys.h"

namespace zx::wmi {

namespace {

// Runs the body of an interface method and turns exceptions into result codes, since a C++
// exception must not cross a COM interface. Methods that build strings, grow vectors or copy keys
// go through it; a new method that allocates needs it too.
template <class F>
HRESULT Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return WBEM_E_OUT_OF_MEMORY;
  } catch (...) {
    return WBEM_E_FAILED;
  }
}

// The buffer protocol of interfaces.h.
HRESULT CopyText(std::wstring_view text, ULONG* length, LPWSTR buffer) {
  // Without a length there is nowhere to report a size, so this fails even when a buffer is given.
  if (length == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (text.size() >= std::numeric_limits<ULONG>::max()) return WBEM_E_OUT_OF_MEMORY;
  // The count includes the terminating null: "root" needs 5. A null buffer yields 5 and success; a
  // buffer with *length 4 is left untouched and gets 5 back with WBEM_E_BUFFER_TOO_SMALL. An empty
  // text still needs 1.
  const auto needed = static_cast<ULONG>(text.size() + 1);
  if (buffer == nullptr) {
    *length = needed;
    return WBEM_S_NO_ERROR;
  }
  if (*length < needed) {
    *length = needed;
    return WBEM_E_BUFFER_TOO_SMALL;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  *length = needed;
  return WBEM_S_NO_ERROR;
}

// Shared by a path object and its key lists.
struct PathState {
  std::mutex mutex;
  ObjectPath path;
  // Kept exactly as SetText received it. The editing methods change only the parsed path, so after
  // an edit this text and the path can differ.
  std::wstring original;
  bool from_text = false;
};

// Describes the key part of a path as information bits. The caller must hold the state's mutex,
// because the path is read by reference.
ULONGLONG KeyBits(const ObjectPath& path) {
  ULONGLONG bits = 0;
  if (path.keys.size() > 1) bits |= WBEMPATH_INFO_IS_COMPOUND;
  if (path.singleton) bits |= WBEMPATH_INFO_IS_SINGLETON | WBEMPATH_INFO_CONTAINS_SINGLETON;
  bool references = false;
  for (const PathKey& key : path.keys) {
    // An empty name marks a key whose property name was left out, so a path with the single
    // unnamed key 5 yields the implied-key and V1 bits.
    if (key.name.empty()) bits |= WBEMPATH_INFO_HAS_IMPLIED_KEY;
    if (key.kind == PathKeyKind::Reference) references = true;
  }
  // One reference key is enough to replace the V1 bit; the two bits are never set together here. A
  // singleton, having no keys, counts as V1 compliant.
  bits |= references ? WBEMPATH_INFO_HAS_V2_REF_PATHS : WBEMPATH_INFO_V1_COMPLIANT;
  return bits;
}

// An empty server and "." are local whatever the machine name is; a null machine leaves only those
// two cases.
bool IsLocalServer(std::wstring_view server, LPCWSTR machine) {
  return server.empty() || server == L"." || (machine != nullptr && NamesEqual(server, machine));
}

// Holds no data of its own. Its share in the PathState keeps the keys alive after the path object
// that handed it out has been released.
class KeyListObject final : public com::ObjectRoot<IWbemPathKeyList> {
 public:
  explicit KeyListObject(std::shared_ptr<PathState> state) : state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE GetCount(ULONG* key_count) override {
    if (key_count == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(state_->mutex);
    *key_count = static_cast<ULONG>(state_->path.keys.size());
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE SetKey2(LPCWSTR name, ULONG /*flags*/, ULONG cim_type,
                                    VARIANT* value) override {
    if (name == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
    // An empty name is let through and stands for an unnamed key; any other name must be an
    // identifier.
    if (*name != L'\0' && !IsIdentifier(name)) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      const auto type = static_cast<CIMTYPE>(cim_type);
      // Arrays, embedded objects and reals have no form as a path key, so they are refused before
      // any conversion is tried.
      if (IsArrayType(type) || type == CIM_OBJECT || type == CIM_REAL32 || type == CIM_REAL64) {
        return WBEM_E_INVALID_PARAMETER;
      }
      com::Variant canonical;
      // Coercion and key building happen before the lock is taken, so a value that does not fit
      // its type leaves the path unchanged and other threads are not held up by the conversion.
      if (const HRESULT hr = CoerceToCim(value, type, &canonical); FAILED(hr)) return hr;
      auto key = PathKeyFromValue(name, type, canonical);
      if (!key) return WBEM_E_INVALID_PARAMETER;
      std::lock_guard lock(state_->mutex);
      auto& keys = state_->path.keys;
      // A key of the same name is replaced in place and keeps its position. The limit therefore
      // applies only when a key is added: with kMaxPathKeys keys present, an existing one can
      // still be given a new value.
      const auto it = std::find_if(keys.begin(), keys.end(),
                                   [name](const PathKey& k) { return NamesEqual(k.name, name); });
      if (it != keys.end()) {
        *it = std::move(*key);
      } else {
        if (keys.size() >= kMaxPathKeys) return WBEM_E_INVALID_PARAMETER;
        keys.push_back(std::move(*key));
      }
      // A path is either a singleton or has keys. Setting a key drops the singleton mark, just as
      // MakeSingleton(true) drops the keys.
      state_->path.singleton = false;
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE GetKey2(ULONG index, ULONG /*flags*/, ULONG* name_length, LPWSTR name,
                                    VARIANT* value, ULONG* apparent_cim_type) override {
    if (name_length == nullptr) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      PathKey key;
      {
        std::lock_guard lock(state_->mutex);
        if (index >= state_->path.keys.size()) return WBEM_E_INVALID_PARAMETER;
        // The key is copied so that the name, value and type handed out belong together even if
        // another thread edits the list meanwhile.
        key = state_->path.keys[index];
      }
      // The name comes first: when its buffer is too small, the call ends here with value and type
      // untouched, and the caller can repeat it with a larger buffer.
      if (const HRESULT hr = CopyText(key.name, name_length, name); FAILED(hr)) return hr;
      if (name == nullptr) return WBEM_S_NO_ERROR;  // a length query only
      if (value != nullptr) {
        if (const HRESULT hr = PathKeyToVariant(key, value); FAILED(hr)) return hr;
      }
      if (apparent_cim_type != nullptr) *apparent_cim_type = static_cast<ULONG>(key.cim_type);
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE RemoveKey(LPCWSTR name, ULONG /*flags*/) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(state_->mutex);
    auto& keys = state_->path.keys;
    const auto it = std::find_if(keys.begin(), keys.end(),
                                 [name](const PathKey& k) { return NamesEqual(k.name, name); });
    // Later keys move down by one after a removal, so indexes used with GetKey2 are valid only
    // until the list changes.
    if (it == keys.end()) return WBEM_E_NOT_FOUND;
    keys.erase(it);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE RemoveAllKeys(ULONG /*flags*/) override {
    std::lock_guard lock(state_->mutex);
    // Only the keys go; the singleton mark keeps its value.
    state_->path.keys.clear();
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE MakeSingleton(bool set) override {
    std::lock_guard lock(state_->mutex);
    state_->path.singleton = set;
    // Clearing the mark with false leaves existing keys alone.
    if (set) state_->path.keys.clear();
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetInfo(ULONG requested_info, ULONGLONG* response) override {
    if (requested_info != 0 || response == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(state_->mutex);
    *response = KeyBits(state_->path);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetText(LONG flags, ULONG* length, LPWSTR text) override {
    return Guard([&]() -> HRESULT {
      std::wstring out;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->path.singleton) {
          out = L"@";
        } else {
          for (const PathKey& key : state_->path.keys) {
            // The comma goes in front of a key once something has been written. Keys A="x" and B=5
            // come out as A=x,B=5 without the quoting flag; an unnamed key contributes its value
            // alone.
            if (!out.empty()) out += L',';
            if (!key.name.empty()) out += key.name + L"=";
            out += (flags & WBEMPATH_QUOTEDTEXT) != 0 ? FormatPathKeyValue(key) : key.text;
          }
        }
      }
      return CopyText(out, length, text);
    });
  }

 private:
  std::shared_ptr<PathState> state_;
};

// Creates the PathState and passes it on to the key lists it makes. The setters validate their
// arguments before changing the state, so a refused call leaves the path as it was.
class PathObject final : public com::ObjectRoot<IWbemPath> {
 public:
  PathObject() : state_(std::make_shared<PathState>()) {}

  HRESULT STDMETHODCALLTYPE SetText(ULONG mode, LPCWSTR path) override {
    if (path == nullptr) return WBEM_E_INVALID_PARAMETER;
    constexpr ULONG kAccept = WBEMPATH_CREATE_ACCEPT_RELATIVE | WBEMPATH_CREATE_ACCEPT_ABSOLUTE |
                              WBEMPATH_CREATE_ACCEPT_ALL;
    // At least one ACCEPT bit is required, and bits outside the ACCEPT group and the
    // single-identifier option are refused rather than ignored.
    if ((mode & kAccept) == 0 || (mode & ~(kAccept | WBEMPATH_TREAT_SINGLE_IDENT_AS_NS)) != 0) {
      return WBEM_E_INVALID_PARAMETER;
    }
    return Guard([&]() -> HRESULT {
      ObjectPath parsed;
      const std::wstring_view text(path);
      if (FAILED(ParseObjectPath(text, &parsed))) return WBEM_E_INVALID_OBJECT_PATH;
      // A lone word such as "root" parses as a class name; with this option it becomes the only
      // namespace instead. A colon anywhere in the text keeps the class reading.
      if ((mode & WBEMPATH_TREAT_SINGLE_IDENT_AS_NS) != 0 && parsed.IsClassPath() &&
          parsed.server.empty() && parsed.namespaces.empty() &&
          text.find(L':') == std::wstring_view::npos) {
        parsed.namespaces.push_back(std::move(parsed.class_name));
        parsed.class_name.clear();
      }
      // Computed after the step above, so "root" read as a namespace counts as absolute: it is
      // refused under ACCEPT_RELATIVE alone and taken under ACCEPT_ABSOLUTE. Giving both bits
      // accepts either form.
      const bool absolute = parsed.HasServer() || !parsed.namespaces.empty();
      if ((mode & WBEMPATH_CREATE_ACCEPT_ALL) == 0) {
        const bool relative_ok = (mode & WBEMPATH_CREATE_ACCEPT_RELATIVE) != 0;
        const bool absolute_ok = (mode & WBEMPATH_CREATE_ACCEPT_ABSOLUTE) != 0;
        if ((absolute && !absolute_ok) || (!absolute && !relative_ok)) {
          return WBEM_E_INVALID_OBJECT_PATH;
        }
      }
      // The copy can run out of memory, so it is made before the state is touched; what follows
      // under the lock only moves finished values in, keeping path and original text in step.
      std::wstring original(text);
      std::lock_guard lock(state_->mutex);
      state_->path = std::move(parsed);
      state_->original = std::move(original);
      state_->from_text = true;
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE GetText(LONG flags, ULONG* length, LPWSTR text) override {
    return Guard([&]() -> HRESULT {
      std::wstring out;
      {
        std::lock_guard lock(state_->mutex);
        const ObjectPath& path = state_->path;
        // The compressed bit is masked out and has no effect on the text. The remaining bits must
        // match one selector exactly; anything else is an invalid parameter.
        switch (flags & ~WBEMPATH_COMPRESSED) {
          case 0: {
            // The server is removed from a copy, because the shared path must keep it.
            ObjectPath local = path;
            local.server.clear();
            out = FormatObjectPath(local);
            break;
          }
          case WBEMPATH_GET_SERVER_TOO:
            out = FormatObjectPath(path);
            break;
          case WBEMPATH_GET_RELATIVE_ONLY:
            // Without a class there is no relative part; the result is then an empty text with
            // length 1, not an error.
            if (!path.class_name.empty()) out = FormatRelativePath(path);
            break;
          case WBEMPATH_GET_SERVER_AND_NAMESPACE_ONLY: {
            ObjectPath location;
            location.server = path.server;
            location.namespaces = path.namespaces;
            out = FormatObjectPath(location);
            break;
          }
          case WBEMPATH_GET_NAMESPACE_ONLY:
            out = path.NamespaceText();
            break;
          case WBEMPATH_GET_ORIGINAL:
            // Edits made since SetText do not show here. A path assembled only through the setters
            // has no original, so it is composed from its parts.
            out = state_->from_text ? state_->original : FormatObjectPath(path);
            break;
          default:
            return WBEM_E_INVALID_PARAMETER;
        }
      }
      return CopyText(out, length, text);
    });
  }

  HRESULT STDMETHODCALLTYPE GetInfo(ULONG requested_info, ULONGLONG* response) override {
    if (requested_info != 0 || response == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(state_->mutex);
    const ObjectPath& path = state_->path;
    ULONGLONG bits = 0;
    // A path written with "." as its server gets both the had-server bit and the local-machine
    // bit, while one with no server gets only the latter.
    if (!path.server.empty()) bits |= WBEMPATH_INFO_PATH_HAD_SERVER;
    bits |= path.server.empty() || path.server == L"." ? WBEMPATH_INFO_ANON_LOCAL_MACHINE
                                                       : WBEMPATH_INFO_HAS_MACHINE_NAME;
    if (path.class_name.empty()) {
      bits |= WBEMPATH_INFO_SERVER_NAMESPACE_ONLY;
    } else if (path.IsInstancePath()) {
      bits |= WBEMPATH_INFO_IS_INST_REF | KeyBits(path);
    } else {
      bits |= WBEMPATH_INFO_IS_CLASS_REF | WBEMPATH_INFO_V1_COMPLIANT;
    }
    // Stays set through later edits, since only SetText touches from_text.
    if (state_->from_text) bits |= WBEMPATH_INFO_NATIVE_PATH;
    *response = bits;
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE SetServer(LPCWSTR name) override {
    // A null or empty name removes the server.
    return Guard([&]() -> HRESULT {
      std::wstring server = name == nullptr ? std::wstring() : std::wstring(name);
      // These characters separate the parts of a path, so a server name holding one could not be
      // read back from the composed text.
      if (server.find_first_of(L"\\/:\"=@") != std::wstring::npos) {
        return WBEM_E_INVALID_PARAMETER;
      }
      std::lock_guard lock(state_->mutex);
      state_->path.server = std::move(server);
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE GetServer(ULONG* length, LPWSTR name) override {
    return Guard([&]() -> HRESULT {
      std::wstring server;
      {
        std::lock_guard lock(state_->mutex);
        server = state_->path.server;
      }
      // Checked before the empty case, so a null length is an invalid parameter whether or not the
      // path has a server.
      if (length == nullptr) return WBEM_E_INVALID_PARAMETER;
      if (server.empty()) return WBEM_E_NOT_AVAILABLE;
      return CopyText(server, length, name);
    });
  }

  HRESULT STDMETHODCALLTYPE GetNamespaceCount(ULONG* count) override {
    if (count == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(state_->mutex);
    *count = static_cast<ULONG>(state_->path.namespaces.size());
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE SetNamespaceAt(ULONG index, LPCWSTR name) override {
    if (name == nullptr || !IsIdentifier(name)) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(state_->mutex);
      auto& namespaces = state_->path.namespaces;
      // This inserts and does not overwrite. With root as the only component, index 1 appends
      // after it, index 0 puts the new name in front, and index 2 is refused. To replace a
      // component, remove it first.
      if (index > namespaces.size() || namespaces.size() >= kMaxPathNamespaces) {
        return WBEM_E_INVALID_PARAMETER;
      }
      namespaces.insert(namespaces.begin() + static_cast<std::ptrdiff_t>(index), name);
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE GetNamespaceAt(ULONG index, ULONG* length, LPWSTR name) override {
    return Guard([&]() -> HRESULT {
      std::wstring component;
      {
        std::lock_guard lock(state_->mutex);
        if (index >= state_->path.namespaces.size()) return WBEM_E_INVALID_PARAMETER;
        component = state_->path.namespaces[index];
      }
      return CopyText(component, length, name);
    });
  }

  HRESULT STDMETHODCALLTYPE RemoveNamespaceAt(ULONG index) override {
    std::lock_guard lock(state_->mutex);
    auto& namespaces = state_->path.namespaces;
    if (index >= namespaces.size()) return WBEM_E_INVALID_PARAMETER;
    // The components behind the removed one move down, so a caller removing several by index
    // should go from the highest to the lowest.
    namespaces.erase(namespaces.begin() + static_cast<std::ptrdiff_t>(index));
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE RemoveAllNamespaces() override {
    std::lock_guard lock(state_->mutex);
    state_->path.namespaces.clear();
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE SetClassName(LPCWSTR name) override {
    if (name == nullptr || !IsIdentifier(name)) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(state_->mutex);
      // Renames the class and keeps its keys and singleton mark; CreateClassPart is the call that
      // starts with a bare class.
      state_->path.class_name = name;
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE GetClassName(ULONG* length, LPWSTR name) override {
    return Guard([&]() -> HRESULT {
      std::wstring class_name;
      {
        std::lock_guard lock(state_->mutex);
        class_name = state_->path.class_name;
      }
      if (length == nullptr) return WBEM_E_INVALID_PARAMETER;
      if (class_name.empty()) return WBEM_E_NOT_AVAILABLE;
      return CopyText(class_name, length, name);
    });
  }

  HRESULT STDMETHODCALLTYPE GetKeyList(IWbemPathKeyList** key_list) override {
    if (key_list == nullptr) return WBEM_E_INVALID_PARAMETER;
    *key_list = nullptr;
    return Guard([&]() -> HRESULT {
      {
        std::lock_guard lock(state_->mutex);
        // The class is required only at this moment. A list obtained earlier keeps working after
        // DeleteClassPart and then shows no keys.
        if (state_->path.class_name.empty()) return WBEM_E_NOT_AVAILABLE;
      }
      auto list = com::MakeObject<KeyListObject>(state_);
      if (!list) return WBEM_E_OUT_OF_MEMORY;
      *key_list = list.Detach();
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE CreateClassPart(LONG /*flags*/, LPCWSTR name) override {
    if (name == nullptr || !IsIdentifier(name)) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(state_->mutex);
      state_->path.class_name = name;
      // Keys belong to the class they were set for, so the new class starts without them and
      // without the singleton mark.
      state_->path.keys.clear();
      state_->path.singleton = false;
      return WBEM_S_NO_ERROR;
    });
  }

  HRESULT STDMETHODCALLTYPE DeleteClassPart(LONG /*flags*/) override {
    std::lock_guard lock(state_->mutex);
    state_->path.class_name.clear();
    state_->path.keys.clear();
    state_->path.singleton = false;
    return WBEM_S_NO_ERROR;
  }

  BOOL STDMETHODCALLTYPE IsRelative(LPWSTR machine, LPWSTR name_space) override {
    // The result is a BOOL with no room for an error code, so Guard does not fit; a failure such
    // as lack of memory answers FALSE.
    try {
      std::lock_guard lock(state_->mutex);
      const ObjectPath& path = state_->path;
      if (!IsLocalServer(path.server, machine)) return FALSE;
      // A path that names no namespace is relative to whichever one the caller gives, so
      // name_space is not even looked at and may be null.
      if (path.namespaces.empty()) return TRUE;
      std::vector<std::wstring> wanted;
      if (name_space == nullptr || !SplitNamespace(name_space, &wanted)) return FALSE;
      // Both ranges are given with their ends, so the component counts must agree as well: a path
      // in root\cimv2 matches root\cimv2 but not root.
      return std::equal(
                 path.namespaces.begin(), path.namespaces.end(), wanted.begin(), wanted.end(),
                 [](const std::wstring& a, const std::wstring& b) { return NamesEqual(a, b); })
                 ? TRUE
                 : FALSE;
    } catch (...) {
      return FALSE;
    }
  }

  BOOL STDMETHODCALLTYPE IsLocal(LPCWSTR machine) override {
    std::lock_guard lock(state_->mutex);
    return IsLocalServer(state_->path.server, machine) ? TRUE : FALSE;
  }

  BOOL STDMETHODCALLTYPE IsSameClassName(LPCWSTR class_name) override {
    if (class_name == nullptr) return FALSE;
    std::lock_guard lock(state_->mutex);
    // A path without a class matches no name, not even an empty one.
    return !state_->path.class_name.empty() && NamesEqual(state_->path.class_name, class_name)
               ? TRUE
               : FALSE;
  }

 private:
  std::shared_ptr<PathState> state_;
};

}  // namespace

// On failure *out is null; on success the caller owns the one reference passed on by Detach.
HRESULT CreatePathParser(IWbemPath** out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  auto parser = com::MakeObject<PathObject>();
  if (!parser) return WBEM_E_OUT_OF_MEMORY;
  *out = parser.Detach();
  return WBEM_S_NO_ERROR;
}

}  // namespace zx::wmi
