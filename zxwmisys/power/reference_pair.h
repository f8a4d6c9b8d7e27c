// The shape of the power-management associations: no data list of their
// own, one instance per request built from two object paths. A provider
// object keeps a one-item list whose refresh builds both references anew
// (and answers a new generation every time), so that every enumeration and
// every get by path sees the paths as they are now.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "compat/com/types.h"
#include "zxwmisys/framework/mutex.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/list_refresh.h"
#include "zxwmisys/framework/provider/provider_base.h"

namespace zx::power {

// The two references of an association, in the order of the provider's
// key properties; either is empty when its path cannot be built.
struct ReferencePair {
  std::wstring first;
  std::wstring second;
};

class CReferencePairList final : public zx::provider::DataList<ReferencePair> {
 public:
  using Builder = std::function<ReferencePair()>;
  explicit CReferencePairList(Builder build) : build_(std::move(build)) {}

  void Lock() override { mutex_.Lock(); }
  void Unlock() override { mutex_.Unlock(); }
  // Builds both references and answers the next generation; 0 when they
  // could not be built for lack of memory. Called with the lock held.
  LONG Refresh(IWbemContext* context) override;
  std::size_t Count() const override { return generation_.Current() == 0 ? 0 : 1; }
  const ReferencePair& Item(std::size_t /*index*/) const override { return item_; }

 private:
  Builder build_;
  zx::framework::CMutex mutex_;  // this object's only
  ReferencePair item_;
  zx::provider::ListGeneration generation_{1};
};

class CReferencePairProv : public zx::provider::CListProvider<ReferencePair> {
 protected:
  explicit CReferencePairProv(const zx::provider::ProviderTraits& traits);

  // Both references, with the list's lock held.
  virtual ReferencePair BuildReferences() = 0;

  // Every enumeration spawns and fills the one instance anew.
  HRESULT Enumerate(IWbemContext* context, IWbemObjectSink* sink) override;
  zx::provider::DataList<ReferencePair>& Items() override { return list_; }
  std::wstring KeyValue(const ReferencePair& item, std::size_t key) const override {
    return key == 0 ? item.first : item.second;
  }
  // Exactly, case included; a key the path did not carry, or a reference
  // that could not be built, matches nothing.
  bool KeyEquals(const std::wstring& path_value, const std::wstring& item_value) const override {
    return !path_value.empty() && path_value == item_value;
  }

 private:
  CReferencePairList list_;
};

}  // namespace zx::power
