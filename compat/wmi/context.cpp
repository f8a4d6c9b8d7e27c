/*
 * Keeps a call's named values in a vector, so insertion order is also enumeration order, and finds
 * names by a linear search. One mutex guards the vector together with a single enumeration cursor
 * that all users of the object share; two threads enumerating the same context therefore split the
 * names between them, and each should work on a Clone. Next needs a preceding BeginEnumeration,
 * while the lookups by name work at any time.
 */
#include "compat/wmi/context.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "compat/com/bstr.h"
#include "compat/com/object_root.h"
#include "compat/com/safearray.h"
#include "compat/wmi/names.h"

namespace zx::wmi {

namespace {

struct NamedValue {
  std::wstring name;
  com::Variant value;
};

class ContextObject final : public com::ObjectRoot<IWbemContext> {
 public:
  ContextObject() = default;
  explicit ContextObject(std::vector<NamedValue> values) : values_(std::move(values)) {}

  // Copies the entries under the lock but builds the new object after releasing it. The cursor is
  // not carried over: the clone needs its own BeginEnumeration.
  HRESULT STDMETHODCALLTYPE Clone(IWbemContext** copy) override {
    if (copy == nullptr) return WBEM_E_INVALID_PARAMETER;
    *copy = nullptr;
    return Guard([&]() -> HRESULT {
      std::vector<NamedValue> values;
      {
        std::lock_guard lock(mutex_);
        for (const NamedValue& item : values_) {
          NamedValue entry{item.name, {}};
          if (FAILED(VariantCopy(&entry.value, &item.value))) return WBEM_E_OUT_OF_MEMORY;
          values.push_back(std::move(entry));
        }
      }
      auto clone = com::MakeObject<ContextObject>(std::move(values));
      if (!clone) return WBEM_E_OUT_OF_MEMORY;
      *copy = clone.Detach();
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetNames(LONG flags, SAFEARRAY** names) override {
    if (names == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    *names = nullptr;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      // An empty context gives an array with zero elements, not a null pointer.
      com::SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values_.size())));
      if (!array) return WBEM_E_OUT_OF_MEMORY;
      for (std::size_t i = 0; i < values_.size(); ++i) {
        com::Bstr name(values_[i].name);
        LONG index = static_cast<LONG>(i);
        // SafeArrayPutElement stores its own copy of the string, so the local Bstr still frees its
        // one on each pass.
        if (!name || FAILED(SafeArrayPutElement(array.Get(), &index, name.Get()))) {
          return WBEM_E_OUT_OF_MEMORY;
        }
      }
      *names = array.Detach();
      return S_OK;
    });
  }

  // Calling this during an enumeration restarts it at the first value.
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG flags) override {
    if (flags != 0) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    enumerating_ = true;
    next_ = 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Next(LONG flags, BSTR* name, VARIANT* value) override {
    if (flags != 0) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (!enumerating_) return WBEM_E_UNEXPECTED;
      if (next_ >= values_.size()) return WBEM_S_NO_MORE_DATA;
      const NamedValue& item = values_[next_];
      // Copying the name first, and advancing only at the end, means a failed copy leaves the
      // cursor in place, so the same entry can be asked for again.
      com::Bstr name_copy(item.name);
      if (!name_copy) return WBEM_E_OUT_OF_MEMORY;
      if (value != nullptr) {
        // VariantInit overwrites without releasing, so the caller must clear whatever the VARIANT
        // held beforehand.
        VariantInit(value);
        if (FAILED(VariantCopy(value, &item.value))) return WBEM_E_OUT_OF_MEMORY;
      }
      if (name != nullptr) *name = name_copy.Detach();
      ++next_;
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE EndEnumeration() override {
    std::lock_guard lock(mutex_);
    enumerating_ = false;
    next_ = 0;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR name, LONG flags, VARIANT* value) override {
    if (name == nullptr || *name == L'\0' || value == nullptr || flags != 0) {
      return WBEM_E_INVALID_PARAMETER;
    }
    return Guard([&]() -> HRESULT {
      com::Variant copy;
      if (FAILED(VariantCopyInd(&copy, value))) return WBEM_E_INVALID_PARAMETER;
      std::lock_guard lock(mutex_);
      // A replaced value keeps its position; a new name goes to the end, where an enumeration in
      // progress still reaches it.
      if (auto it = Find(name); it != values_.end()) {
        it->value = std::move(copy);
      } else {
        values_.push_back(NamedValue{name, std::move(copy)});
      }
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR name, LONG flags, VARIANT* value) override {
    if (name == nullptr || value == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    return Guard([&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      const auto it = Find(name);
      if (it == values_.end()) return WBEM_E_NOT_FOUND;
      VariantInit(value);
      return FAILED(VariantCopy(value, &it->value)) ? WBEM_E_OUT_OF_MEMORY : S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE DeleteValue(LPCWSTR name, LONG flags) override {
    if (name == nullptr || flags != 0) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    const auto it = Find(name);
    if (it == values_.end()) return WBEM_E_NOT_FOUND;
    const auto position = static_cast<std::size_t>(it - values_.begin());
    values_.erase(it);
    // An enumeration in progress continues with the value after the erased one.
    if (enumerating_ && position < next_) --next_;
    return S_OK;
  }

  // Leaves enumerating_ as it was, so a following Next reports the end of the data rather than a
  // missing BeginEnumeration.
  HRESULT STDMETHODCALLTYPE DeleteAll() override {
    std::lock_guard lock(mutex_);
    values_.clear();
    next_ = 0;
    return S_OK;
  }

 private:
  // Turns exceptions into HRESULTs, since none may cross a COM method boundary.
  template <class F>
  static HRESULT Guard(F&& body) noexcept {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return WBEM_E_OUT_OF_MEMORY;
    } catch (...) {
      return WBEM_E_FAILED;
    }
  }

  // The caller must hold mutex_, and the iterator is valid only until the vector changes.
  std::vector<NamedValue>::iterator Find(std::wstring_view name) {
    return std::find_if(values_.begin(), values_.end(),
                        [name](const NamedValue& item) { return NamesEqual(item.name, name); });
  }

  std::mutex mutex_;
  std::vector<NamedValue> values_;
  bool enumerating_ = false;
  // Index of the entry Next returns; it stays at or below values_.size().
  std::size_t next_ = 0;
};

}  // namespace

HRESULT CreateContext(IWbemContext** out) {
  if (out == nullptr) return WBEM_E_INVALID_PARAMETER;
  *out = nullptr;
  auto context = com::MakeObject<ContextObject>();
  if (!context) return WBEM_E_OUT_OF_MEMORY;
  *out = context.Detach();
  return S_OK;
}

}  // namespace zx::wmi
