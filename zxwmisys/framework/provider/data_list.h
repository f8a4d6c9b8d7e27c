// The data-list contract: what the provider frame asks of the object that
// holds a provider's data (the management-log cache, the chassis list, an
// association list kept inside a provider object, ...).
//
// A list has a lock of its own, taken after the provider mutex; a refresh
// that brings it up to date and answers its generation; and, while its lock
// is held, a count and item access by index. The generation changes on
// every rebuild and is 0 when the list cannot be built; a provider compares
// it with the generation its instance cache was built for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compat/com/types.h"
#include "compat/wmi/interfaces.h"
#include "zxwmisys/framework/mutex.h"

namespace zx::provider {

// The part of the contract the frame works with; items are reached by index
// through the provider's own hooks.
class DataListBase {
 public:
  DataListBase() = default;
  DataListBase(const DataListBase&) = delete;
  DataListBase& operator=(const DataListBase&) = delete;
  virtual ~DataListBase() = default;

  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Re-reads the sources when they changed and answers the current
  // generation. `context` is the caller's during enumeration and null
  // otherwise. Called with the lock held.
  virtual LONG Refresh(IWbemContext* context) = 0;
  // Valid while the lock is held.
  virtual std::size_t Count() const = 0;
};

// The whole contract, with typed items.
template <class T>
class DataList : public DataListBase {
 public:
  using ItemType = T;
  // 0-based; index < Count(). Valid while the lock is held.
  virtual const T& Item(std::size_t index) const = 0;
};

// The generation after a rebuild: one more than before, and never below 2,
// so that 0 (cannot be built) and 1 (never built) are never mistaken for a
// built list.
constexpr LONG NextGeneration(LONG current) noexcept {
  return current < 2 || current == 0x7FFFFFFF ? 2 : current + 1;
}

// Holds a list's lock for a scope.
class ListLock {
 public:
  explicit ListLock(DataListBase& list) : list_(list) { list_.Lock(); }
  ~ListLock() { list_.Unlock(); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  DataListBase& list_;
};

// A list over a vector of items guarded by a CMutex (named "Global\wmi_" +
// name, or process-local without a name). Subclasses implement Refresh and
// fill items() while the lock is held.
template <class T>
class VectorDataList : public DataList<T> {
 public:
  VectorDataList() = default;
  explicit VectorDataList(LPCWSTR mutex_name) : mutex_(mutex_name) {}

  void Lock() override { mutex_.Lock(); }
  void Unlock() override { mutex_.Unlock(); }
  std::size_t Count() const override { return items_.size(); }
  const T& Item(std::size_t index) const override { return items_.at(index); }

 protected:
  std::vector<T>& items() { return items_; }
  const std::vector<T>& items() const { return items_; }
  zx::framework::CMutex& mutex() { return mutex_; }

 private:
  zx::framework::CMutex mutex_;
  std::vector<T> items_;
};

}  // namespace zx::provider
