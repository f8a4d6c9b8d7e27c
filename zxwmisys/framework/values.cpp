#include "zxwmisys/framework/values.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "compat/com/safearray.h"
#include "compat/com/variant.h"
#include "compat/win32/library.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_object.h"

namespace zx::framework {

namespace {

std::atomic<detail::StringAllocator> g_allocator{&SysAllocStringLen};

BSTR CopyText(const wchar_t* text, std::size_t length) {
  if (length > 0x7FFFFFFFu) return nullptr;
  return g_allocator.load(std::memory_order_relaxed)(text, static_cast<UINT>(length));
}

// Puts `value` with flags 0 and CIM type 0 (the class supplies the type),
// then clears it; a text goes into the instance without a second copy.
HRESULT PutAndClear(IWbemClassObject* object, LPCWSTR name, VARIANT* value) {
  return zx::wmi::PutAndClear(object, name, value);
}

HRESULT PutI4(IWbemClassObject* object, LPCWSTR name, LONG bits) {
  if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = bits;
  return PutAndClear(object, name, &v);
}

HRESULT PutText(IWbemClassObject* object, LPCWSTR name, const wchar_t* text, std::size_t length) {
  if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
  BSTR copy = CopyText(text == nullptr ? L"" : text, length);
  if (copy == nullptr) return WBEM_E_OUT_OF_MEMORY;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = copy;
  return PutAndClear(object, name, &v);
}

// Reads one property into *out (cleared before); Get's own code on failure.
HRESULT GetValue(IWbemClassObject* object, LPCWSTR name, zx::com::Variant* out) {
  return object->Get(name, 0, out->ReleaseAndGetAddressOf(), nullptr, nullptr);
}

// The 32 bits of an integer VARIANT, or nothing for other types.
bool IntegerBits(const VARIANT& v, DWORD* bits) {
  switch (v.vt) {
    case VT_I1:
      *bits = static_cast<DWORD>(static_cast<LONG>(v.cVal));
      return true;
    case VT_I2:
      *bits = static_cast<DWORD>(static_cast<LONG>(v.iVal));
      return true;
    case VT_UI1:
      *bits = v.bVal;
      return true;
    case VT_UI2:
      *bits = v.uiVal;
      return true;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      *bits = v.ulVal;
      return true;
    default:
      return false;
  }
}

// A one-dimensional array of one of `accepted` element types, with its
// bounds.
struct ArrayView {
  SAFEARRAY* array = nullptr;
  VARTYPE element = VT_EMPTY;
  LONG lower = 0;
  LONG upper = -1;
};

template <std::size_t N>
bool ViewArray(const VARIANT& v, const VARTYPE (&accepted)[N], ArrayView* view) {
  if ((v.vt & VT_ARRAY) == 0 || (v.vt & VT_BYREF) != 0 || v.parray == nullptr) return false;
  const VARTYPE element = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
  bool known = false;
  for (VARTYPE type : accepted) known = known || type == element;
  if (!known) return false;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &view->lower)) ||
      FAILED(SafeArrayGetUBound(v.parray, 1, &view->upper))) {
    return false;
  }
  view->array = v.parray;
  view->element = element;
  return true;
}

// Element `index` of an integer array as 32 bits.
bool IntegerElement(const ArrayView& view, LONG index, DWORD* bits) {
  VARIANT element;
  VariantInit(&element);
  element.vt = view.element;
  element.llVal = 0;
  if (FAILED(SafeArrayGetElement(view.array, &index, &element.llVal))) return false;
  return IntegerBits(element, bits);
}

bool IsCalendarTime(const SYSTEMTIME& time) {
  FILETIME ignored{};
  return SystemTimeToFileTime(&time, &ignored) != FALSE;
}

}  // namespace

// --- setters -------------------------------------------------------------

HRESULT PutBoolean(IWbemClassObject* object, LPCWSTR name, bool value) {
  if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return PutAndClear(object, name, &v);
}

HRESULT PutUInt8(IWbemClassObject* object, LPCWSTR name, BYTE value) {
  if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = value;
  return PutAndClear(object, name, &v);
}

HRESULT PutUInt16(IWbemClassObject* object, LPCWSTR name, WORD value) {
  return PutI4(object, name, static_cast<LONG>(value));
}

HRESULT PutSInt16(IWbemClassObject* object, LPCWSTR name, SHORT value) {
  return PutI4(object, name, static_cast<LONG>(value));
}

HRESULT PutUInt32(IWbemClassObject* object, LPCWSTR name, DWORD value) {
  return PutI4(object, name, static_cast<LONG>(value));
}

HRESULT PutSInt32(IWbemClassObject* object, LPCWSTR name, LONG value) {
  return PutI4(object, name, value);
}

HRESULT PutUInt64(IWbemClassObject* object, LPCWSTR name, ULONGLONG value) {
  wchar_t text[64];
  const int length = std::swprintf(text, 64, L"%llu", static_cast<unsigned long long>(value));
  return PutText(object, name, text, length < 0 ? 0 : static_cast<std::size_t>(length));
}

HRESULT PutString(IWbemClassObject* object, LPCWSTR name, LPCWSTR value) {
  return PutText(object, name, value, value == nullptr ? 0 : std::wcslen(value));
}

HRESULT PutString(IWbemClassObject* object, LPCWSTR name, const std::wstring& value) {
  return PutText(object, name, value.data(), value.size());
}

HRESULT PutString(IWbemClassObject* object, LPCWSTR name, const zx::com::Bstr& value) {
  return PutText(object, name, value.View().data(), value.View().size());
}

HRESULT PutDatetime(IWbemClassObject* object, LPCWSTR name, const std::wstring& value) {
  return PutString(object, name, value);
}

HRESULT PutStringArray(IWbemClassObject* object, LPCWSTR name,
                       const std::vector<std::wstring>& values) {
  if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (values.size() > 0x7FFFFFFFu) return WBEM_E_OUT_OF_MEMORY;
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(values.size()));
  if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
  LONG index = 0;
  for (const std::wstring& text : values) {
    BSTR copy = CopyText(text.data(), text.size());
    if (copy == nullptr) continue;  // skipped; the index stays
    const HRESULT put = SafeArrayPutElement(array, &index, copy);
    SysFreeString(copy);  // the array keeps its own copy
    if (SUCCEEDED(put)) ++index;
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = array;
  return PutAndClear(object, name, &v);
}

HRESULT PutUInt16Array(IWbemClassObject* object, LPCWSTR name, const std::vector<WORD>& values) {
  if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (values.size() > 0x7FFFFFFFu) return WBEM_E_OUT_OF_MEMORY;
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
  if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
  LONG index = 0;
  for (WORD value : values) {
    LONG bits = value;
    SafeArrayPutElement(array, &index, &bits);
    ++index;
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = array;
  return PutAndClear(object, name, &v);
}

HRESULT PutUInt8Array(IWbemClassObject* object, LPCWSTR name, const std::vector<BYTE>& values) {
  if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
  if (values.size() > 0x7FFFFFFFu) return WBEM_E_OUT_OF_MEMORY;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(values.size()));
  if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
  if (!values.empty()) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
      SafeArrayDestroy(array);
      return WBEM_E_OUT_OF_MEMORY;
    }
    std::memcpy(data, values.data(), values.size());
    SafeArrayUnaccessData(array);
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = array;
  return PutAndClear(object, name, &v);
}

// --- getters -------------------------------------------------------------

HRESULT GetBoolean(IWbemClassObject* object, LPCWSTR name, bool* value) {
  if (object == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
  zx::com::Variant v;
  const HRESULT hr = GetValue(object, name, &v);
  if (FAILED(hr)) return hr;
  if (v.vt != VT_BOOL) return WBEM_E_FAILED;
  *value = v.boolVal != 0;
  return hr;
}

HRESULT GetUInt32(IWbemClassObject* object, LPCWSTR name, DWORD* value) {
  if (object == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
  zx::com::Variant v;
  const HRESULT hr = GetValue(object, name, &v);
  if (FAILED(hr)) return hr;
  DWORD bits = 0;
  if (!IntegerBits(v, &bits)) return WBEM_E_FAILED;
  *value = bits;
  return hr;
}

HRESULT GetSInt32(IWbemClassObject* object, LPCWSTR name, LONG* value) {
  if (value == nullptr) return WBEM_E_INVALID_PARAMETER;
  DWORD bits = 0;
  const HRESULT hr = GetUInt32(object, name, &bits);
  if (SUCCEEDED(hr)) *value = static_cast<LONG>(bits);
  return hr;
}

HRESULT GetUInt8(IWbemClassObject* object, LPCWSTR name, BYTE* value) {
  if (object == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
  DWORD bits = 0;
  if (FAILED(GetUInt32(object, name, &bits))) return WBEM_E_FAILED;
  *value = static_cast<BYTE>(bits);
  return WBEM_S_NO_ERROR;
}

HRESULT GetUInt16(IWbemClassObject* object, LPCWSTR name, WORD* value) {
  if (object == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
  DWORD bits = 0;
  if (FAILED(GetUInt32(object, name, &bits))) return WBEM_E_FAILED;
  *value = static_cast<WORD>(bits);
  return WBEM_S_NO_ERROR;
}

HRESULT GetSInt8(IWbemClassObject* object, LPCWSTR name, signed char* value) {
  if (object == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
  LONG bits = 0;
  if (FAILED(GetSInt32(object, name, &bits))) return WBEM_E_FAILED;
  *value = static_cast<signed char>(bits);
  return WBEM_S_NO_ERROR;
}

HRESULT GetSInt16(IWbemClassObject* object, LPCWSTR name, SHORT* value) {
  if (object == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
  LONG bits = 0;
  if (FAILED(GetSInt32(object, name, &bits))) return WBEM_E_FAILED;
  *value = static_cast<SHORT>(bits);
  return WBEM_S_NO_ERROR;
}

HRESULT GetString(IWbemClassObject* object, LPCWSTR name, std::wstring* value) {
  if (object == nullptr || value == nullptr) return WBEM_E_INVALID_PARAMETER;
  zx::com::Variant v;
  const HRESULT hr = GetValue(object, name, &v);
  if (FAILED(hr)) return hr;
  if (v.vt != VT_BSTR) return WBEM_E_FAILED;
  value->assign(v.bstrVal == nullptr ? L"" : v.bstrVal, SysStringLen(v.bstrVal));
  return hr;
}

HRESULT GetUInt64(IWbemClassObject* object, LPCWSTR name, ULONGLONG* value) {
  if (value == nullptr) return WBEM_E_INVALID_PARAMETER;
  std::wstring text;
  const HRESULT hr = GetString(object, name, &text);
  if (FAILED(hr)) return hr;
  *value = _wcstoui64(text.c_str(), nullptr, 10);
  return hr;
}

HRESULT GetStringArray(IWbemClassObject* object, LPCWSTR name, std::vector<std::wstring>* values) {
  if (object == nullptr || values == nullptr) return WBEM_E_INVALID_PARAMETER;
  zx::com::Variant v;
  if (FAILED(GetValue(object, name, &v))) return WBEM_E_FAILED;
  static constexpr VARTYPE kAccepted[] = {VT_BSTR};
  ArrayView view;
  if (!ViewArray(v, kAccepted, &view)) return WBEM_E_FAILED;
  values->clear();
  for (std::int64_t i = view.lower; i <= view.upper; ++i) {
    LONG index = static_cast<LONG>(i);
    BSTR element = nullptr;
    if (FAILED(SafeArrayGetElement(view.array, &index, &element))) return WBEM_E_FAILED;
    values->emplace_back(element == nullptr ? L"" : element, SysStringLen(element));
    SysFreeString(element);
  }
  return WBEM_S_NO_ERROR;
}

HRESULT GetUInt16Array(IWbemClassObject* object, LPCWSTR name, std::vector<WORD>* values) {
  if (object == nullptr || values == nullptr) return WBEM_E_INVALID_PARAMETER;
  zx::com::Variant v;
  if (FAILED(GetValue(object, name, &v))) return WBEM_E_FAILED;
  static constexpr VARTYPE kAccepted[] = {VT_UI4, VT_I4, VT_UI2, VT_I2};
  ArrayView view;
  if (!ViewArray(v, kAccepted, &view)) return WBEM_E_FAILED;
  values->clear();
  for (std::int64_t i = view.lower; i <= view.upper; ++i) {
    DWORD bits = 0;
    if (!IntegerElement(view, static_cast<LONG>(i), &bits)) return WBEM_E_FAILED;
    values->push_back(static_cast<WORD>(bits));
  }
  return WBEM_S_NO_ERROR;
}

HRESULT GetUInt8Array(IWbemClassObject* object, LPCWSTR name, BYTE* buffer, DWORD* count) {
  if (object == nullptr || count == nullptr || (buffer == nullptr && *count != 0)) {
    return WBEM_E_INVALID_PARAMETER;
  }
  zx::com::Variant v;
  if (FAILED(GetValue(object, name, &v))) return WBEM_E_FAILED;
  static constexpr VARTYPE kAccepted[] = {VT_UI4, VT_I4, VT_UI2, VT_I2, VT_UI1, VT_I1};
  ArrayView view;
  if (!ViewArray(v, kAccepted, &view)) return WBEM_E_FAILED;
  const DWORD capacity = *count;
  DWORD copied = 0;
  for (std::int64_t i = view.lower; i <= view.upper; ++i) {
    DWORD bits = 0;
    if (!IntegerElement(view, static_cast<LONG>(i), &bits)) return WBEM_E_FAILED;
    if (copied < capacity) buffer[copied++] = static_cast<BYTE>(bits);
  }
  *count = copied;
  return WBEM_S_NO_ERROR;
}

// --- datetimes -----------------------------------------------------------

bool LocalTimeToUtc(const SYSTEMTIME& local, SYSTEMTIME* utc) {
  return detail::LocalTimeToUtcThrough(L"Kernel32.dll", "TzSpecificLocalTimeToSystemTime", local,
                                       utc);
}

std::wstring LogTimestampToDatetime(std::span<const BYTE, kLogTimestampSize> stamp) {
  return detail::LogTimestampToDatetimeThrough(stamp, L"Kernel32.dll",
                                               "TzSpecificLocalTimeToSystemTime");
}

LogTimestampConverter::LogTimestampConverter()
    : LogTimestampConverter(L"Kernel32.dll", "TzSpecificLocalTimeToSystemTime") {}

LogTimestampConverter::LogTimestampConverter(LPCWSTR library, LPCSTR export_name)
    : module_(LoadLibraryW(library)) {
  if (module_ == nullptr) return;
  GetTimeZoneInformation(&zone_);
  conversion_ = reinterpret_cast<Conversion>(GetProcAddress(module_, export_name));
}

LogTimestampConverter::~LogTimestampConverter() {
  if (module_ != nullptr) FreeLibrary(module_);
}

const std::wstring& LogTimestampConverter::Convert(std::span<const BYTE, kLogTimestampSize> stamp) {
  std::uint64_t key = 0;
  for (const BYTE b : stamp) key = (key << 8) | b;
  auto it = converted_.find(key);
  if (it == converted_.end()) it = converted_.emplace(key, ConvertAnew(stamp)).first;
  return it->second;
}

namespace {

// Writes `value` as `width` decimal digits (the value has no more).
wchar_t* PutDigits(wchar_t* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

std::wstring LogTimestampConverter::ConvertAnew(
    std::span<const BYTE, kLogTimestampSize> stamp) const {
  if (stamp[0] == 0) return kEmptyDatetime;
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(stamp[0] * 100 + stamp[1]);
  local.wMonth = stamp[2];
  local.wDay = stamp[3];
  local.wHour = stamp[4];
  local.wMinute = stamp[5];
  SYSTEMTIME utc{};
  SYSTEMTIME out{};
  if (conversion_ != nullptr && conversion_(&zone_, &local, &out) != FALSE) {
    utc = out;
  } else {
    if (!IsCalendarTime(local)) return kEmptyDatetime;
    utc = local;  // the recorded clock reading, unconverted
  }
  // Four digits of year are all the text form holds. A converted or
  // calendar time has a month, day, hour and minute of two digits.
  if (utc.wYear > 9999) return kEmptyDatetime;
  std::wstring text(kEmptyDatetime);
  wchar_t* at = text.data();
  at = PutDigits(at, utc.wYear, 4);
  at = PutDigits(at, utc.wMonth, 2);
  at = PutDigits(at, utc.wDay, 2);
  at = PutDigits(at, utc.wHour, 2);
  PutDigits(at, utc.wMinute, 2);
  return text;
}

namespace detail {

bool LocalTimeToUtcThrough(LPCWSTR library, LPCSTR export_name, const SYSTEMTIME& local,
                           SYSTEMTIME* utc) {
  if (utc == nullptr) return false;
  HMODULE module = LoadLibraryW(library);
  if (module == nullptr) return false;
  TIME_ZONE_INFORMATION zone{};
  GetTimeZoneInformation(&zone);
  using Convert = BOOL (*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, SYSTEMTIME*);
  const auto convert = reinterpret_cast<Convert>(GetProcAddress(module, export_name));
  bool converted = false;
  if (convert != nullptr) {
    SYSTEMTIME out{};
    if (convert(&zone, &local, &out) != FALSE) {
      *utc = out;
      converted = true;
    }
  }
  FreeLibrary(module);
  return converted;
}

std::wstring LogTimestampToDatetimeThrough(std::span<const BYTE, kLogTimestampSize> stamp,
                                           LPCWSTR library, LPCSTR export_name) {
  return LogTimestampConverter(library, export_name).Convert(stamp);
}

StringAllocator SetStringAllocatorForTesting(StringAllocator allocator) {
  return g_allocator.exchange(allocator == nullptr ? &SysAllocStringLen : allocator);
}

}  // namespace detail

}  // namespace zx::framework
