// An owning interface pointer: holds one reference and releases it.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "compat/com/unknown.h"

namespace zx::com {

template <class T>
class ComPtr {
 public:
  using InterfaceType = T;

  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}  // NOLINT: implicit from nullptr on purpose
  // Takes a new reference to `pointer`.
  explicit ComPtr(T* pointer) noexcept : ptr_(pointer) { InternalAddRef(); }
  ComPtr(const ComPtr& other) noexcept : ptr_(other.ptr_) { InternalAddRef(); }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& other)
  noexcept : ptr_(other.Get()) {  // NOLINT: widening is safe
    InternalAddRef();
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& other)
  noexcept : ptr_(other.Detach()) {}  // NOLINT: widening is safe
  ~ComPtr() { InternalRelease(); }

  // Self-assignment is the pointer comparison: nothing to do then.
  ComPtr& operator=(const ComPtr& other) noexcept {  // NOLINT(bugprone-unhandled-self-assignment)
    if (ptr_ != other.ptr_) ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != std::addressof(other)) ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  T* Get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Releases the held reference and returns the slot for an out-parameter:
  // factory->CreateInstance(nullptr, IID_IWbemPath, ptr.PutVoid()).
  T** operator&() noexcept { return ReleaseAndGetAddressOf(); }
  T** ReleaseAndGetAddressOf() noexcept {
    InternalRelease();
    return &ptr_;
  }
  void** PutVoid() noexcept { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }
  // The slot without releasing; for callers that know it is empty.
  T* const* GetAddressOf() const noexcept { return &ptr_; }
  T** GetAddressOf() noexcept { return &ptr_; }

  // Adopts a reference the caller already owns (no AddRef).
  void Attach(T* pointer) noexcept {
    if (ptr_ != pointer) InternalRelease();
    ptr_ = pointer;
  }
  // Hands the reference to the caller (no Release).
  [[nodiscard]] T* Detach() noexcept { return std::exchange(ptr_, nullptr); }
  void Reset() noexcept { InternalRelease(); }
  void Swap(ComPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

  // Gives the caller a new reference in *out (null when empty).
  HRESULT CopyTo(T** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = ptr_;
    if (ptr_ != nullptr) ptr_->AddRef();
    return S_OK;
  }
  // QueryInterface for another interface into *out; E_POINTER when empty.
  template <class U>
  HRESULT CopyTo(U** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (ptr_ == nullptr) return E_POINTER;
    return ptr_->QueryInterface(U::kIid, reinterpret_cast<void**>(out));
  }

  // QueryInterface into an owning pointer. `p.As(&other)` lands here too:
  // ComPtr's operator& hands out the raw slot.
  template <class U>
  HRESULT As(ComPtr<U>* out) const noexcept {
    if (out == nullptr) return E_POINTER;
    return As(out->ReleaseAndGetAddressOf());
  }
  template <class U>
  HRESULT As(U** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (ptr_ == nullptr) return E_POINTER;
    return ptr_->QueryInterface(U::kIid, reinterpret_cast<void**>(out));
  }
  // The interface U of the same object, or an empty pointer when the object
  // does not implement it.
  template <class U>
  ComPtr<U> As() const noexcept {
    ComPtr<U> result;
    As(result.ReleaseAndGetAddressOf());
    return result;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.ptr_ == b.ptr_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.ptr_ == nullptr; }

 private:
  void InternalAddRef() const noexcept {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  void InternalRelease() noexcept {
    // Cleared before Release so that a destructor reached from Release never
    // sees this pointer again.
    if (T* old = std::exchange(ptr_, nullptr)) old->Release();
  }

  T* ptr_ = nullptr;
};

// Wraps a reference the caller already owns.
template <class T>
ComPtr<T> AdoptRef(T* pointer) noexcept {
  ComPtr<T> result;
  result.Attach(pointer);
  return result;
}

}  // namespace zx::com
