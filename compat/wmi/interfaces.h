// The WMI interfaces the providers, the object manager and the clients talk
// through, with their published IIDs and parameter lists, and the class ids
// of the in-process helper objects.
#pragma once

#include "compat/com/safearray.h"
#include "compat/com/unknown.h"
#include "compat/com/variant.h"
#include "compat/wmi/cim_types.h"

// Declared ahead because the interfaces refer to each other: IWbemCallResult, for one, hands out
// an IWbemServices that is defined further down. A pointer parameter needs no more than the
// incomplete type.
struct IWbemClassObject;
struct IWbemQualifierSet;
struct IWbemContext;
struct IWbemServices;
struct IWbemObjectSink;
struct IWbemCallResult;
struct IEnumWbemClassObject;
struct IWbemPathKeyList;

// Named qualifier values of a class, a property or a method. Names compare
// without regard to case.
struct IWbemQualifierSet : IUnknown {
  // The IID and the order of the virtual methods form the binary contract, here and in the
  // interfaces below. Callers reach a method through its vtable slot: QueryInterface, AddRef and
  // Release take slots 0 to 2, so Get is slot 3. Inserting, removing or reordering methods, or
  // changing their parameters, breaks every caller built against the old layout.
  static constexpr IID kIid = zx::com::MakeGuid("{DC12A680-737F-11CF-884D-00AA004B2E24}");
  using InterfaceBase = IUnknown;

  // The flavor bits tell whether the qualifier propagates to derived classes or instances, whether
  // it may be overridden, and whether it is local or inherited.
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG flags, VARIANT* value, LONG* flavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, VARIANT* value, LONG flavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR name) = 0;
  // The array holds BSTRs and belongs to the caller, who releases it with SafeArrayDestroy.
  virtual HRESULT STDMETHODCALLTYPE GetNames(LONG flags, SAFEARRAY** names) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG flags) = 0;
  // The end is reported as WBEM_S_NO_MORE_DATA, which is a success code. A loop that tests only
  // SUCCEEDED would not stop there; compare with that code explicitly.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG flags, BSTR* name, VARIANT* value, LONG* flavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
};

// A class definition or an instance.
struct IWbemClassObject : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{DC12A681-737F-11CF-884D-00AA004B2E24}");
  using InterfaceBase = IUnknown;

  // The set is a view onto this object, so a Put or Delete on it changes the object without a
  // separate step to write it back.
  virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** qualifiers) = 0;
  // The CIM type is returned beside the VARIANT because several CIM types share one VARIANT type.
  // A CIM_UINT32 travels as VT_I4, so 4294967295 arrives as -1 and must be reinterpreted as
  // unsigned; 64-bit integers travel as decimal strings.
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type,
                                        LONG* flavor) = 0;
  // The type matters when a class gains a new property. For a property that exists already,
  // callers pass 0 and its declared type stands.
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
  // On a class this removes a property. An instance has the set of properties its class gives it,
  // so there the property goes back to the class default instead.
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR name) = 0;
  // The qualifier name and value act as a filter whose meaning the flags select. With
  // WBEM_FLAG_ONLY_IF_TRUE and the name "key", for example, the result lists the key properties.
  virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR qualifier_name, LONG flags,
                                             VARIANT* qualifier_value, SAFEARRAY** names) = 0;
  // Starts the enumeration of properties, whose position is part of the object's state. Code that
  // shares an object should enumerate a Clone.
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG enum_flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Next(LONG flags, BSTR* name, VARIANT* value, CIMTYPE* type,
                                         LONG* flavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
  // Property qualifiers carry much of the schema; "key", for one, marks the properties that make
  // up an instance's path.
  virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR property,
                                                            IWbemQualifierSet** qualifiers) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectText(LONG flags, BSTR* object_text) = 0;
  // Valid on a class object. The new class has no name yet: the caller puts __CLASS on it before
  // handing it to PutClass.
  virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG flags, IWbemClassObject** new_class) = 0;
  // The instance exists in memory only until PutInstance is called with it.
  virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG flags, IWbemClassObject** new_instance) = 0;
  // Equality is in the particular code, not in success or failure: WBEM_S_SAME and
  // WBEM_S_DIFFERENT both pass SUCCEEDED.
  virtual HRESULT STDMETHODCALLTYPE CompareTo(LONG flags, IWbemClassObject* other) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR name, BSTR* class_name) = 0;
  // A class that is not derived from the ancestor gives WBEM_S_FALSE, again a success code, so
  // compare with WBEM_S_NO_ERROR.
  virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR ancestor) = 0;
  // Each signature is a class object whose properties are the parameters, and is null when the
  // method has none in that direction. To call the method, spawn an instance of the input
  // signature, fill it in and pass it to ExecMethod.
  virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR name, LONG flags,
                                              IWbemClassObject** in_signature,
                                              IWbemClassObject** out_signature) = 0;
  // Parameters are properties, which have no call order of their own; the "ID" qualifier on each
  // one, counted from 0, supplies it.
  virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR name, LONG flags,
                                              IWbemClassObject* in_signature,
                                              IWbemClassObject* out_signature) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR name) = 0;
  // Methods are enumerated by calls of their own, separate from BeginEnumeration and Next, which
  // deal with properties.
  virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG enum_flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextMethod(LONG flags, BSTR* name,
                                               IWbemClassObject** in_signature,
                                               IWbemClassObject** out_signature) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR method,
                                                          IWbemQualifierSet** qualifiers) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR method_name, BSTR* class_name) = 0;
};

// Named values that travel with a call (provider hints, client options).
struct IWbemContext : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{44ACA674-E8FC-11D0-A07C-00C04FB68820}");
  using InterfaceBase = IUnknown;

  // The copy can be given further values for a nested call without disturbing the context it came
  // from.
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemContext** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNames(LONG flags, SAFEARRAY** names) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG flags) = 0;
  // A success code marks the end here too, as in the qualifier set's Next.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG flags, BSTR* name, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
  // The value is an input although its pointer is not const; ContextObject copies it, so the
  // caller keeps ownership of the original.
  virtual HRESULT STDMETHODCALLTYPE SetValue(LPCWSTR name, LONG flags, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR name, LONG flags, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteValue(LPCWSTR name, LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAll() = 0;
};

// Receives the results of an asynchronous call.
struct IWbemObjectSink : IUnknown {
  // A call delivers any number of Indicate calls, followed by one SetStatus with
  // WBEM_STATUS_COMPLETE. They can arrive on another thread, and even before the method that
  // started the call has returned, so a sink must be ready before it is passed in.
  static constexpr IID kIid = zx::com::MakeGuid("{7C857801-7381-11CF-884D-00AA004B2E24}");
  using InterfaceBase = IUnknown;

  // The array and its references belong to the caller and last for this call only; a sink that
  // keeps an object must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Indicate(LONG object_count, IWbemClassObject** objects) = 0;
  // flags: WBEM_STATUS_COMPLETE ends the call with `result`.
  virtual HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR param,
                                              IWbemClassObject* object_param) = 0;
};

// The outcome of a semisynchronous call.
struct IWbemCallResult : IUnknown {
  // Obtained by passing WBEM_FLAG_RETURN_IMMEDIATELY to an IWbemServices method. Which of the
  // result getters applies depends on the operation: an object for GetObject, a namespace for
  // OpenNamespace, a path string for PutInstance.
  static constexpr IID kIid = zx::com::MakeGuid("{44ACA675-E8FC-11D0-A07C-00C04FB68820}");
  using InterfaceBase = IUnknown;

  virtual HRESULT STDMETHODCALLTYPE GetResultObject(LONG timeout,
                                                    IWbemClassObject** result_object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResultString(LONG timeout, BSTR* result_string) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResultServices(LONG timeout, IWbemServices** services) = 0;
  // Two results are involved: the return value says whether the outcome is known yet, with
  // WBEM_S_TIMEDOUT if it is not, and *status receives the HRESULT of the operation itself.
  virtual HRESULT STDMETHODCALLTYPE GetCallStatus(LONG timeout, LONG* status) = 0;
};

// A sequence of objects read by a client.
struct IEnumWbemClassObject : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{027947E1-D731-11CE-A357-000000000001}");
  using InterfaceBase = IUnknown;

  // An enumerator created with WBEM_FLAG_FORWARD_ONLY cannot be rewound, because the objects
  // already delivered are not kept.
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  // Up to `count` objects within `timeout` milliseconds (WBEM_INFINITE waits
  // for them): WBEM_S_NO_ERROR with all of them, WBEM_S_TIMEDOUT with fewer
  // when the time ran out, WBEM_S_FALSE with fewer at the end.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                                         ULONG* returned) = 0;
  // Returns without waiting; the objects, up to the count, go to the sink, which then gets its own
  // SetStatus.
  virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG count, IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(LONG timeout, ULONG count) = 0;
};

// A namespace: the operations of clients and of the object manager on
// providers.
struct IWbemServices : IUnknown {
  // Most operations come in two forms. The plain one waits, or hands back a call result or
  // enumerator at once when the flags ask for it; the Async one reports through a sink.
  static constexpr IID kIid = zx::com::MakeGuid("{9556DC99-828C-11CF-A37E-00AA003240C7}");
  using InterfaceBase = IUnknown;

  // In `const BSTR` the const applies to the pointer, not to the characters, and a top-level const
  // on a parameter is not part of the function's type.
  virtual HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR name, LONG flags,
                                                  IWbemContext* context,
                                                  IWbemServices** working_namespace,
                                                  IWbemCallResult** result) = 0;
  // The sink pointer identifies the call, so pass the same one that started it.
  virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG flags,
                                                    IWbemObjectSink** response_handler) = 0;
  // The object is filled in when the call waits; with WBEM_FLAG_RETURN_IMMEDIATELY it is fetched
  // later through *call_result.
  virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR object_path, LONG flags,
                                              IWbemContext* context, IWbemClassObject** object,
                                              IWbemCallResult** call_result) = 0;
  // Success here means the request was accepted. Whether the object was found is known only from
  // the sink's SetStatus.
  virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR object_path, LONG flags,
                                                   IWbemContext* context,
                                                   IWbemObjectSink* response_handler) = 0;
  // There is no name parameter: the class is identified by the __CLASS property of the object
  // passed in.
  virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* object, LONG flags,
                                             IWbemContext* context,
                                             IWbemCallResult** call_result) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* object, LONG flags,
                                                  IWbemContext* context,
                                                  IWbemObjectSink* response_handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR class_name, LONG flags,
                                                IWbemContext* context,
                                                IWbemCallResult** call_result) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR class_name, LONG flags,
                                                     IWbemContext* context,
                                                     IWbemObjectSink* response_handler) = 0;
  // A null or empty superclass starts at the top of the hierarchy. WBEM_FLAG_SHALLOW stops at
  // immediate subclasses, while a deep enumeration descends through all levels.
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR superclass, LONG flags,
                                                    IWbemContext* context,
                                                    IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR superclass, LONG flags,
                                                         IWbemContext* context,
                                                         IWbemObjectSink* response_handler) = 0;
  // The key properties in the instance decide which stored instance is meant, so changing a key
  // addresses another instance rather than renaming this one.
  virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* instance, LONG flags,
                                                IWbemContext* context,
                                                IWbemCallResult** call_result) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* instance, LONG flags,
                                                     IWbemContext* context,
                                                     IWbemObjectSink* response_handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR object_path, LONG flags,
                                                   IWbemContext* context,
                                                   IWbemCallResult** call_result) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR object_path, LONG flags,
                                                        IWbemContext* context,
                                                        IWbemObjectSink* response_handler) = 0;
  // Despite its name, `filter` takes a class name and not a condition; selecting by property
  // values needs ExecQuery.
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR filter, LONG flags,
                                                       IWbemContext* context,
                                                       IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR filter, LONG flags,
                                                            IWbemContext* context,
                                                            IWbemObjectSink* response_handler) = 0;
  // The language is "WQL". In semisynchronous use, an error may show up only when the enumerator
  // is read, so the result of Next must be checked as well.
  virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR query_language, const BSTR query,
                                              LONG flags, IWbemContext* context,
                                              IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR query_language, const BSTR query,
                                                   LONG flags, IWbemContext* context,
                                                   IWbemObjectSink* response_handler) = 0;
  // Events have no natural end, so the flags must include both WBEM_FLAG_RETURN_IMMEDIATELY and
  // WBEM_FLAG_FORWARD_ONLY.
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR query_language,
                                                          const BSTR query, LONG flags,
                                                          IWbemContext* context,
                                                          IEnumWbemClassObject** enumerator) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  ExecNotificationQueryAsync(const BSTR query_language, const BSTR query, LONG flags,
                             IWbemContext* context, IWbemObjectSink* response_handler) = 0;
  // The path names an instance, or the class itself for a static method. The HRESULT covers the
  // delivery of the call; what the method returned is in the ReturnValue property of *out_params,
  // so both need checking.
  virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR object_path, const BSTR method_name,
                                               LONG flags, IWbemContext* context,
                                               IWbemClassObject* in_params,
                                               IWbemClassObject** out_params,
                                               IWbemCallResult** call_result) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR object_path, const BSTR method_name,
                                                    LONG flags, IWbemContext* context,
                                                    IWbemClassObject* in_params,
                                                    IWbemObjectSink* response_handler) = 0;
};

// Tells the object manager that a provider finished its initialisation.
struct IWbemProviderInitSink : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{1BE41571-91DD-11D1-AEB2-00C04FB68820}");
  using InterfaceBase = IUnknown;

  // The status is WBEM_S_INITIALIZED when the provider is ready, or a failure code when it cannot
  // serve requests.
  virtual HRESULT STDMETHODCALLTYPE SetStatus(LONG status, LONG flags) = 0;
};

// The first call the object manager makes on a provider object.
struct IWbemProviderInit : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{1BE41572-91DD-11D1-AEB2-00C04FB68820}");
  using InterfaceBase = IUnknown;

  // The provider must report through init_sink->SetStatus, as returning S_OK alone does not make
  // it ready. It needs an AddRef on name_space to use it after this call.
  virtual HRESULT STDMETHODCALLTYPE Initialize(LPWSTR user, LONG flags, LPWSTR namespace_name,
                                               LPWSTR locale, IWbemServices* name_space,
                                               IWbemContext* context,
                                               IWbemProviderInitSink* init_sink) = 0;
};

// Connects a client to a namespace.
struct IWbemLocator : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{DC12A687-737F-11CF-884D-00AA004B2E24}");
  using InterfaceBase = IUnknown;

  // The resource is a namespace path such as "root\cimv2", with "\\server\" in front for another
  // machine. A null user and password mean the caller's current identity.
  virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR network_resource, const BSTR user,
                                                  const BSTR password, const BSTR locale,
                                                  LONG security_flags, const BSTR authority,
                                                  IWbemContext* context,
                                                  IWbemServices** name_space) = 0;
};

// The keys of a parsed object path.
//
// Buffer protocol shared by every method that writes text: *length holds the
// buffer's capacity in wide characters, the terminating NUL included. A null
// buffer asks for the length only: *length receives what is needed and the
// call succeeds. A buffer that is too small gives WBEM_E_BUFFER_TOO_SMALL
// with the needed length in *length and nothing written.
struct IWbemPathKeyList : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{9AE62877-7544-4BB0-AA26-A13824659ED6}");
  using InterfaceBase = IUnknown;

  virtual HRESULT STDMETHODCALLTYPE GetCount(ULONG* key_count) = 0;
  // Adds a key or replaces the value of the key of that name (compared
  // without regard to case).
  virtual HRESULT STDMETHODCALLTYPE SetKey2(LPCWSTR name, ULONG flags, ULONG cim_type,
                                            VARIANT* value) = 0;
  // Indexes run from 0 to GetCount minus 1. For a key called "Name" a null buffer yields a length
  // of 5, four characters and the NUL; passing a capacity of 4 gives WBEM_E_BUFFER_TOO_SMALL and
  // again 5.
  virtual HRESULT STDMETHODCALLTYPE GetKey2(ULONG index, ULONG flags, ULONG* name_length,
                                            LPWSTR name, VARIANT* value,
                                            ULONG* apparent_cim_type) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveKey(LPCWSTR name, ULONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAllKeys(ULONG flags) = 0;
  // Switches the "Class=@" form on or off. The parameter is a C++ bool, not the four-byte BOOL
  // that IWbemPath returns, and the two are not interchangeable in the signature.
  virtual HRESULT STDMETHODCALLTYPE MakeSingleton(bool set) = 0;
  // The response is a set of bits, to be tested with a mask and not compared as a whole.
  virtual HRESULT STDMETHODCALLTYPE GetInfo(ULONG requested_info, ULONGLONG* response) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetText(LONG flags, ULONG* length, LPWSTR text) = 0;
};

// An object-path parser and builder. Text buffers follow the protocol
// described at IWbemPathKeyList.
struct IWbemPath : IUnknown {
  static constexpr IID kIid = zx::com::MakeGuid("{3BC15AF2-736C-477E-9E51-238AF8667DCC}");
  using InterfaceBase = IUnknown;

  // The mode says which forms of path are acceptable, for example whether a relative path without
  // a server will do.
  virtual HRESULT STDMETHODCALLTYPE SetText(ULONG mode, LPCWSTR path) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetText(LONG flags, ULONG* length, LPWSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInfo(ULONG requested_info, ULONGLONG* response) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetServer(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetServer(ULONG* length, LPWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNamespaceCount(ULONG* count) = 0;
  // Namespaces count from the left, starting at 0: in "\\srv\root\cimv2", "root" is 0 and "cimv2"
  // is 1.
  virtual HRESULT STDMETHODCALLTYPE SetNamespaceAt(ULONG index, LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNamespaceAt(ULONG index, ULONG* length, LPWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveNamespaceAt(ULONG index) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAllNamespaces() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetClassName(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetClassName(ULONG* length, LPWSTR name) = 0;
  // The caller receives a reference to the key list and must release it.
  virtual HRESULT STDMETHODCALLTYPE GetKeyList(IWbemPathKeyList** key_list) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassPart(LONG flags, LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClassPart(LONG flags) = 0;
  // This and the two tests below return the answer itself as a BOOL, so FAILED and SUCCEEDED must
  // not be applied to them.
  virtual BOOL STDMETHODCALLTYPE IsRelative(LPWSTR machine, LPWSTR name_space) = 0;
  virtual BOOL STDMETHODCALLTYPE IsLocal(LPCWSTR machine) = 0;
  virtual BOOL STDMETHODCALLTYPE IsSameClassName(LPCWSTR class_name) = 0;
};

// Conventional names for code that expects the IID_ spelling. Each is initialised from kIid, so
// the two cannot drift apart; a new interface needs its line here as well.
inline constexpr IID IID_IWbemQualifierSet = IWbemQualifierSet::kIid;
inline constexpr IID IID_IWbemClassObject = IWbemClassObject::kIid;
inline constexpr IID IID_IWbemContext = IWbemContext::kIid;
inline constexpr IID IID_IWbemObjectSink = IWbemObjectSink::kIid;
inline constexpr IID IID_IWbemCallResult = IWbemCallResult::kIid;
inline constexpr IID IID_IEnumWbemClassObject = IEnumWbemClassObject::kIid;
inline constexpr IID IID_IWbemServices = IWbemServices::kIid;
inline constexpr IID IID_IWbemProviderInitSink = IWbemProviderInitSink::kIid;
inline constexpr IID IID_IWbemProviderInit = IWbemProviderInit::kIid;
inline constexpr IID IID_IWbemLocator = IWbemLocator::kIid;
inline constexpr IID IID_IWbemPathKeyList = IWbemPathKeyList::kIid;
inline constexpr IID IID_IWbemPath = IWbemPath::kIid;

// The object-path parser and the call context are served by this library
// (registered when it loads); the locators by the object manager.
inline constexpr CLSID CLSID_WbemDefPath =
    zx::com::MakeGuid("{CF4CC405-E2C5-4DDD-B3CE-5E7582D8C9FA}");
// Class ids select the object to create and are distinct from the IID asked of it: this one goes
// with IWbemContext.
inline constexpr CLSID CLSID_WbemContext =
    zx::com::MakeGuid("{674B6698-EE92-11D0-AD71-00C04FD8FDFF}");
// Both locator classes are used through IWbemLocator, so client code differs only in the class id
// it passes.
inline constexpr CLSID CLSID_WbemLocator =
    zx::com::MakeGuid("{4590F811-1D3A-11D0-891F-00AA004B2E24}");
inline constexpr CLSID CLSID_WbemAdministrativeLocator =
    zx::com::MakeGuid("{CB8555CC-9128-11D1-AD9B-00C04FD8FDFF}");
