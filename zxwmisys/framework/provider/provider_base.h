// The provider frame: one COM object class per served CIM class, built on
// CProviderBase, which carries the whole request frame (initialisation,
// enumeration with the instance cache and generation test, get by path,
// the method frame, the refusals, the lock order and the log lines).
//
// A provider class supplies only:
//  - its constants (ProviderTraits): class name, served class, whether its
//    mutex is named, key properties, path-info mask, method names;
//  - its data list (DataList<Item>, data_list.h);
//  - its hooks: Fill (the property table), KeyValue (the item's value of a
//    key property), and for classes with methods RunMethod.
//
//   class CZXExampleProv final : public CListProvider<ExampleItem> {
//    public:
//     CZXExampleProv() : CListProvider(kTraits) {}
//    private:
//     DataList<ExampleItem>& Items() override { return TheExampleList(); }
//     HRESULT Fill(IWbemClassObject* instance, const ExampleItem& item) override;
//     std::wstring KeyValue(const ExampleItem& item, std::size_t key) const override;
//   };
//
// Departures from the frame are overrides of one named step:
//  - Enumerate (the generation test, the cache rebuild and the delivery,
//    under both locks) for classes that rebuild on every request: built from RebuildCache and
//    DeliverCache;
//  - KeyEquals (how a path's key value compares with an item's) for
//    classes whose references compare ignoring case;
//  - FindItem / MatchesKeys for a match rule of another shape;
//  - PrepareRequest for work that must happen before the locks are taken;
//  - PutInstanceAsync for the classes that accept writes;
//  - SharedValues / FillShared for items that share many values: those
//    are put once into a prototype that each item's instance is cloned
//    from, and Fill puts the rest.
//
// Lock order: provider mutex, then the list's lock (then whatever the list
// takes itself), then the diagnostic log's locks for one line; the entry
// line is written before any lock is taken. No exception leaves a COM
// method: allocation failures become WBEM_E_OUT_OF_MEMORY, anything else
// WBEM_E_FAILED, and no lock stays held.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compat/com/class_factory.h"
#include "compat/com/com_ptr.h"
#include "compat/com/object_root.h"
#include "compat/com/type_info.h"
#include "compat/wmi/interfaces.h"
#include "zxwmisys/framework/mutex.h"
#include "zxwmisys/framework/provider/data_list.h"
#include "zxwmisys/framework/provider/instance_helper.h"

namespace zx::provider {

// The module's type library ("ZXWmiSys 1.0 Type Library"), from which
// IProvideClassInfo answers; the module registers it.
inline constexpr GUID kTypeLibraryId = zx::com::MakeGuid("{FA3CF7C1-57E4-4127-AE8B-EE22F8154060}");

// The path-info masks of GetInstanceByPath: an instance path, or a path
// with several keys; the two operating-system associations take instance
// paths only.
inline constexpr ULONGLONG kInstanceOrCompoundPath =
    WBEMPATH_INFO_IS_INST_REF | WBEMPATH_INFO_IS_COMPOUND;
inline constexpr ULONGLONG kInstancePathOnly = WBEMPATH_INFO_IS_INST_REF;

// The frame's log texts.
inline constexpr wchar_t kLogEntering[] = L"Entering";
inline constexpr wchar_t kLogReturningInstances[] = L"Returning %d instances";
inline constexpr wchar_t kLogCannotReturnInstances[] = L"Cannot return instances";
inline constexpr wchar_t kLogReturningInstanceByPath[] = L"Returning instance by path";
inline constexpr wchar_t kLogCannotReturnInstanceByPath[] = L"Cannot return instance by path";

// The constants of one provider class. The spans and strings must outlive
// every object of the class (make them constexpr arrays).
struct ProviderTraits {
  // "CZXCommonRecordLogProv": the log labels, the coclass in the type
  // library, and (without its first character) the mutex name.
  LPCWSTR class_name = nullptr;
  // "QRT_CommonRecordLog".
  LPCWSTR served_class = nullptr;
  // false: the provider mutex is process-local.
  bool named_mutex = true;
  // Key property names; a path's key is taken when its name equals one of
  // them ignoring case and its value is a string.
  std::span<const LPCWSTR> key_properties;
  ULONGLONG path_info_mask = kInstanceOrCompoundPath;
  // Method names, compared ignoring case; empty for classes without
  // methods, whose ExecMethodAsync refuses at once.
  std::span<const LPCWSTR> methods;
  // false: ExecMethodAsync writes no "Entering" line (the class's methods
  // keep no record in the diagnostic log).
  bool log_method_entry = true;
};

// The key values a path carried, one per key property in ProviderTraits
// order; empty for a key the path did not carry as a string.
using KeyValues = std::vector<std::wstring>;

// The property puts of a FillInstance, in order: once a put fails the later
// ones are not run and the fill's result is WBEM_E_FAILED; otherwise it is
// the result of the last put.
//
//   FillSteps fill;
//   fill([&] { return PutString(instance, L"Caption", item.caption); });
//   fill([&] { return PutUInt16(instance, L"HealthState", item.health); });
//   return fill.Result();
class FillSteps {
 public:
  template <class Put>
  FillSteps& operator()(Put&& put) {
    if (!failed_) {
      last_ = put();
      failed_ = FAILED(last_);
    }
    return *this;
  }
  bool failed() const { return failed_; }
  HRESULT Result() const { return failed_ ? WBEM_E_FAILED : last_; }

 private:
  HRESULT last_ = WBEM_S_NO_ERROR;
  bool failed_ = false;
};

class CProviderBase
    : public zx::com::ObjectRoot<IWbemServices, IWbemProviderInit, IProvideClassInfo> {
 public:
  explicit CProviderBase(const ProviderTraits& traits);
  ~CProviderBase() override;

  // IWbemProviderInit
  HRESULT STDMETHODCALLTYPE Initialize(LPWSTR user, LONG flags, LPWSTR namespace_name,
                                       LPWSTR locale, IWbemServices* name_space,
                                       IWbemContext* context,
                                       IWbemProviderInitSink* init_sink) override;

  // IWbemServices: the operations the frame serves.
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR class_name, LONG flags,
                                                    IWbemContext* context,
                                                    IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR object_path, LONG flags,
                                           IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR object_path, const BSTR method_name,
                                            LONG flags, IWbemContext* context,
                                            IWbemClassObject* in_params,
                                            IWbemObjectSink* sink) override;
  // "Entering" and WBEM_E_PROVIDER_NOT_CAPABLE; the writable classes
  // override it.
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                             IWbemContext* context, IWbemObjectSink* sink) override;
  // "Entering" and WBEM_E_PROVIDER_NOT_CAPABLE.
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR object_path, LONG flags,
                                                IWbemContext* context,
                                                IWbemObjectSink* sink) override;
  // "Entering" and WBEM_E_NOT_SUPPORTED.
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR query_language, const BSTR query, LONG flags,
                                           IWbemContext* context, IWbemObjectSink* sink) override;

  // IWbemServices: refused at once with WBEM_E_NOT_SUPPORTED, no log line.
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR name, LONG flags, IWbemContext* context,
                                          IWbemServices** working_namespace,
                                          IWbemCallResult** result) override;
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG flags, IWbemObjectSink** handler) override;
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR object_path, LONG flags, IWbemContext* context,
                                      IWbemClassObject** object,
                                      IWbemCallResult** call_result) override;
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* object, LONG flags, IWbemContext* context,
                                     IWbemCallResult** call_result) override;
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* object, LONG flags,
                                          IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR class_name, LONG flags, IWbemContext* context,
                                        IWbemCallResult** call_result) override;
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR class_name, LONG flags,
                                             IWbemContext* context, IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR superclass, LONG flags,
                                            IWbemContext* context,
                                            IEnumWbemClassObject** enumerator) override;
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR superclass, LONG flags,
                                                 IWbemContext* context,
                                                 IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* instance, LONG flags,
                                        IWbemContext* context,
                                        IWbemCallResult** call_result) override;
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR object_path, LONG flags,
                                           IWbemContext* context,
                                           IWbemCallResult** call_result) override;
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR filter, LONG flags, IWbemContext* context,
                                               IEnumWbemClassObject** enumerator) override;
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR query_language, const BSTR query, LONG flags,
                                      IWbemContext* context,
                                      IEnumWbemClassObject** enumerator) override;
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR query_language, const BSTR query,
                                                  LONG flags, IWbemContext* context,
                                                  IEnumWbemClassObject** enumerator) override;
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR query_language, const BSTR query,
                                                       LONG flags, IWbemContext* context,
                                                       IWbemObjectSink* sink) override;
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR object_path, const BSTR method_name, LONG flags,
                                       IWbemContext* context, IWbemClassObject* in_params,
                                       IWbemClassObject** out_params,
                                       IWbemCallResult** call_result) override;

  // IProvideClassInfo: the coclass of this class in the module's type
  // library (TYPE_E_LIBNOTREGISTERED while the module has not made the
  // library available, TYPE_E_ELEMENTNOTFOUND for a class it lacks).
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override;

  // Parses `path`, finds the matching list item and hands out one instance
  // with a reference for the caller; the cached instance when the list is
  // unchanged since the cache was built, else a freshly filled one that is
  // not cached. WBEM_E_INVALID_PARAMETER for a path that is not an instance
  // path of the served class, WBEM_E_NOT_FOUND when nothing matches.
  HRESULT GetInstanceByPath(const BSTR path, IWbemClassObject** instance);

  const ProviderTraits& traits() const { return traits_; }
  // "Global\wmi_" + short name, or empty for a process-local mutex.
  const std::wstring& MutexName() const { return provider_mutex_.Name(); }

  // What the frame holds, for tests and for subclasses' own steps.
  std::size_t CachedInstanceCount() const { return cache_.size(); }
  IWbemClassObject* CachedInstance(std::size_t index) const { return cache_.at(index); }
  LONG LastSeenGeneration() const { return last_seen_generation_; }

 protected:
  // --- the class's hooks ---------------------------------------------------
  virtual DataListBase& List() = 0;
  // The property table: puts every property of the served class from item
  // `index` of the list (both locks held). Algorithm's entry line and
  // failure rule live in FillInstance below.
  virtual HRESULT FillItem(IWbemClassObject* instance, std::size_t index) = 0;
  // Whether item `index` matches the path's keys (both locks held).
  virtual bool MatchesKeys(std::size_t index, const KeyValues& keys) = 0;
  // The instance item `index` is filled into (both locks held): a new
  // instance of the served class unless the class starts from one of its
  // own (CListProvider's shared values).
  virtual HRESULT SpawnItem(std::size_t index, IWbemClassObject** instance);
  // The first matching item, nullopt when none matches.
  virtual std::optional<std::size_t> FindItem(const KeyValues& keys);
  // Runs method `method` (an index into traits().methods) on `instance`,
  // the object the path named; *return_value is the method's outcome. A
  // failure code ends ExecMethodAsync with that code.
  virtual HRESULT RunMethod(std::size_t method, IWbemClassObject* instance,
                            IWbemClassObject* in_params, IWbemContext* context,
                            DWORD* return_value);
  // The object a method runs on: the instance the path names, fetched by
  // GetInstanceByPath (whose failure ends the call with its code). A class
  // may answer success with no instance where its methods can still give
  // an outcome; RunMethod then gets a null instance.
  virtual HRESULT MethodTarget(const BSTR path, IWbemClassObject** instance) {
    return GetInstanceByPath(path, instance);
  }
  // Work before the locks of an enumeration or a get by path (after the
  // path was parsed). Nothing by default.
  virtual void PrepareRequest() {}
  // The part of an enumeration that runs with both locks held: the
  // generation test, the rebuild of the cache when the list changed, and
  // the delivery. Returns the request's result.
  virtual HRESULT Enumerate(IWbemContext* context, IWbemObjectSink* sink);

  // --- building blocks for departures ---------------------------------------
  // The generation test: refreshes the list; true (and last-seen updated)
  // when its generation differs from last-seen.
  bool ListChanged(IWbemContext* context);
  // Empties the cache and spawns and fills one instance per list item, in
  // order, stopping at the first failure (whose code it returns; what was
  // cached before stays).
  HRESULT RebuildCache();
  // "Returning %d instances" and one Indicate with the whole cache (none
  // when it is empty). Returns Indicate's result or WBEM_S_NO_ERROR.
  HRESULT DeliverCache(IWbemObjectSink* sink);
  // Releases every cached instance.
  void ClearCache();
  void SetLastSeenGeneration(LONG generation) { last_seen_generation_ = generation; }
  // Spawns the item's instance (SpawnItem) and fills it from item `index`;
  // *instance receives it with one reference.
  HRESULT SpawnAndFill(std::size_t index, IWbemClassObject** instance);
  // Algorithm of FillInstance: "Entering" under its label, then FillItem.
  HRESULT FillInstance(IWbemClassObject* instance, std::size_t index);

  IWbemServices* Namespace() const { return namespace_.Get(); }
  IWbemClassObject* ClassObject() const { return class_object_.Get(); }
  IClassFactory* PathFactory() const { return path_factory_.Get(); }
  zx::framework::CMutex& ProviderMutex() { return provider_mutex_; }

  // "CZXExampleProv::" + method: the label of a line of this class.
  std::wstring Label(std::wstring_view method) const;
  // Writes "Entering" (Verbose) under `label`.
  static void LogEntering(const std::wstring& label);

 private:
  struct Labels {
    std::wstring initialize, enumerate, get_object, get_by_path, fill, exec_method, put_instance,
        delete_instance, exec_query;
  };

  HRESULT InitializeFrame(IWbemServices* name_space, IWbemContext* context,
                          IWbemProviderInitSink* init_sink);
  HRESULT EnumerateFrame(IWbemContext* context, IWbemObjectSink* sink);
  HRESULT GetObjectFrame(const BSTR object_path, IWbemObjectSink* sink);
  HRESULT GetInstanceByPathFrame(const BSTR path, IWbemClassObject** instance);
  HRESULT ExecMethodFrame(const BSTR object_path, const BSTR method_name, IWbemContext* context,
                          IWbemClassObject* in_params, IWbemObjectSink* sink);
  HRESULT ReadKeys(const BSTR path, KeyValues* keys);

  const ProviderTraits traits_;
  const Labels labels_;
  zx::com::ComPtr<IWbemServices> namespace_;
  zx::com::ComPtr<IWbemClassObject> class_object_;
  zx::com::ComPtr<IClassFactory> path_factory_;
  CInstanceProviderHelper* instance_helper_ = nullptr;
  zx::framework::CMutex provider_mutex_;
  // One owned reference each, in list order.
  std::vector<IWbemClassObject*> cache_;
  LONG last_seen_generation_ = 0;
};

// The frame over a typed list: the class names its list and says how an
// item fills an instance and what its key values are.
template <class Item>
class CListProvider : public CProviderBase {
 public:
  using CProviderBase::CProviderBase;

 protected:
  virtual DataList<Item>& Items() = 0;
  virtual HRESULT Fill(IWbemClassObject* instance, const Item& item) = 0;
  // The item's value of key property `key` (an index into
  // traits().key_properties).
  virtual std::wstring KeyValue(const Item& item, std::size_t key) const = 0;
  // How a path's key value compares with the item's: exactly, case
  // included, unless a class says otherwise.
  virtual bool KeyEquals(const std::wstring& path_value, const std::wstring& item_value) const {
    return path_value == item_value;
  }

  // Values that many items share (the same for every item of one state of
  // the list) can be put once into a prototype that each such item's
  // instance is cloned from: SharedValues names what an item shares (one
  // object for every item sharing the same values, held by the prototype
  // while it serves them; null when the item shares nothing), FillShared
  // puts those values, and Fill then puts the item's own ones.
  virtual std::shared_ptr<const void> SharedValues(const Item& /*item*/) const { return nullptr; }
  virtual HRESULT FillShared(IWbemClassObject* /*instance*/, const Item& /*item*/) {
    return WBEM_S_NO_ERROR;
  }

  // An instance made and filled for an item before whose values a fresh
  // fill of `item` would give again, never handed out: the new instance is
  // cloned from it and not filled (null: there is none). The fill's result
  // is given in *filled.
  virtual IWbemClassObject* MadeBefore(const Item& /*item*/, HRESULT* /*filled*/) {
    return nullptr;
  }
  // Told of each instance just filled for `item`, before it is handed out.
  virtual void Filled(const Item& /*item*/, IWbemClassObject* /*instance*/, HRESULT /*filled*/) {}

  DataListBase& List() final { return Items(); }
  HRESULT FillItem(IWbemClassObject* instance, std::size_t index) final {
    if (cloned_filled_) return *std::exchange(cloned_filled_, std::nullopt);
    const Item& item = Items().Item(index);
    const HRESULT hr = Fill(instance, item);
    if (SUCCEEDED(hr)) Filled(item, instance, hr);
    return hr;
  }
  HRESULT SpawnItem(std::size_t index, IWbemClassObject** instance) final {
    const Item& item = Items().Item(index);
    cloned_filled_.reset();
    HRESULT filled = WBEM_S_NO_ERROR;
    if (IWbemClassObject* made = MadeBefore(item, &filled)) {
      const HRESULT hr = made->Clone(instance);
      if (SUCCEEDED(hr)) cloned_filled_ = filled;
      return hr;
    }
    std::shared_ptr<const void> shared = SharedValues(item);
    if (!shared) return CProviderBase::SpawnItem(index, instance);
    if (!prototype_ || prototype_values_ != shared) {
      prototype_ = nullptr;
      prototype_values_.reset();
      zx::com::ComPtr<IWbemClassObject> fresh;
      if (const HRESULT hr = CProviderBase::SpawnItem(index, &fresh); FAILED(hr)) return hr;
      if (const HRESULT hr = FillShared(fresh.Get(), item); FAILED(hr)) return hr;
      prototype_ = std::move(fresh);
      prototype_values_ = std::move(shared);
    }
    return prototype_->Clone(instance);
  }
  // Every key property equal.
  bool MatchesKeys(std::size_t index, const KeyValues& keys) override {
    const Item& item = Items().Item(index);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!KeyEquals(keys[k], KeyValue(item, k))) return false;
    }
    return true;
  }

 private:
  zx::com::ComPtr<IWbemClassObject> prototype_;
  std::shared_ptr<const void> prototype_values_;
  // The result of the fill of the instance SpawnItem just cloned from one
  // made before, which FillItem then gives without filling.
  std::optional<HRESULT> cloned_filled_;
};

// The creator a class-table row points at: builds a T holding the module's
// lock (see zx::com::CreateObjectInstance).
template <class T>
HRESULT CreateProvider(zx::com::Module* module, REFIID riid, void** object) noexcept {
  return zx::com::CreateObjectInstance<T>(module, riid, object);
}

}  // namespace zx::provider
