#include "compat/com/safearray.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "compat/com/bstr.h"
#include "compat/com/hresult.h"
#include "compat/com/unknown.h"
#include "compat/com/variant.h"

namespace {

// Element size for the element types an array may hold; 0 for the others.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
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
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // An element is an interface pointer itself: its size is a pointer's.
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      return sizeof(IUnknown*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

USHORT FeaturesOf(VARTYPE vt) {
  USHORT features = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) features |= FADF_BSTR;
  if (vt == VT_UNKNOWN) features |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) features |= FADF_DISPATCH;
  if (vt == VT_VARIANT) features |= FADF_VARIANT;
  return features;
}

unsigned char* ElementAt(SAFEARRAY* array, ULONG offset) {
  return static_cast<unsigned char*>(array->pvData) +
         static_cast<std::size_t>(offset) * array->cbElements;
}

// The element offset of `indices`, or DISP_E_BADINDEX.
HRESULT OffsetOf(SAFEARRAY* array, const LONG* indices, ULONG* offset) {
  if (array == nullptr || indices == nullptr) return E_INVALIDARG;
  const SAFEARRAYBOUND& bound = array->rgsabound[0];
  const auto relative =
      static_cast<std::int64_t>(indices[0]) - static_cast<std::int64_t>(bound.lLbound);
  if (relative < 0 || relative >= static_cast<std::int64_t>(bound.cElements)) {
    return DISP_E_BADINDEX;
  }
  *offset = static_cast<ULONG>(relative);
  return S_OK;
}

BSTR CopyBstr(BSTR text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
}

// Frees what one element owns and zeroes it.
void ClearElement(VARTYPE vt, unsigned char* element, ULONG size) {
  switch (vt) {
    case VT_BSTR: {
      BSTR text = nullptr;
      std::memcpy(&text, element, sizeof(text));
      SysFreeString(text);
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* object = nullptr;
      // An element is an interface pointer itself: its size is a pointer's.
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      std::memcpy(&object, element, sizeof(object));
      if (object != nullptr) object->Release();
      break;
    }
    case VT_VARIANT:
      // A variant holding a locked array cannot be cleared; the array is
      // being destroyed anyway, so the element is dropped as it is.
      VariantClear(reinterpret_cast<VARIANT*>(element));
      break;
    default:
      break;
  }
  std::memset(element, 0, size);
}

// Copies `source` (in the PutElement convention) into an empty element.
HRESULT CopyIntoElement(VARTYPE vt, unsigned char* element, ULONG size, const void* source) {
  switch (vt) {
    case VT_BSTR: {
      BSTR text = CopyBstr(static_cast<BSTR>(const_cast<void*>(source)));
      if (source != nullptr && text == nullptr) return E_OUTOFMEMORY;
      std::memcpy(element, &text, sizeof(text));
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* object = static_cast<IUnknown*>(const_cast<void*>(source));
      if (object != nullptr) object->AddRef();
      // An element is an interface pointer itself: its size is a pointer's.
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      std::memcpy(element, &object, sizeof(object));
      return S_OK;
    }
    case VT_VARIANT: {
      auto* target = reinterpret_cast<VARIANT*>(element);
      VariantInit(target);
      if (source == nullptr) return E_INVALIDARG;
      return VariantCopy(target, static_cast<const VARIANT*>(source));
    }
    default:
      if (source == nullptr) return E_INVALIDARG;
      std::memcpy(element, source, size);
      return S_OK;
  }
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (dims != 1 || bounds == nullptr) return nullptr;
  const ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  const SAFEARRAYBOUND bound = bounds[0];
  // The upper bound lLbound + cElements - 1 must be a LONG (an empty array
  // reports lLbound - 1).
  const std::int64_t upper = static_cast<std::int64_t>(bound.lLbound) + bound.cElements - 1;
  if (upper > std::numeric_limits<LONG>::max() || upper < std::numeric_limits<LONG>::min()) {
    return nullptr;
  }
  const std::size_t bytes = static_cast<std::size_t>(bound.cElements) * size;
  auto* array = new (std::nothrow) SAFEARRAY{};
  if (array == nullptr) return nullptr;
  array->cDims = 1;
  array->fFeatures = FeaturesOf(vt);
  array->cbElements = size;
  array->rgsabound[0] = bound;
  array->vt = vt;
  if (bytes > 0) {
    array->pvData = std::calloc(bound.cElements, size);
    if (array->pvData == nullptr) {
      delete array;
      return nullptr;
    }
  }
  return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lower_bound, ULONG count) {
  SAFEARRAYBOUND bound{count, lower_bound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
    ClearElement(array->vt, ElementAt(array, i), array->cbElements);
  }
  std::free(array->pvData);
  delete array;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (array == nullptr) return S_OK;
  SAFEARRAY* copy = SafeArrayCreate(array->vt, 1, array->rgsabound);
  if (copy == nullptr) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
    unsigned char* from = ElementAt(array, i);
    const void* source = from;
    BSTR text = nullptr;
    IUnknown* object = nullptr;
    if (array->vt == VT_BSTR) {
      std::memcpy(&text, from, sizeof(text));
      source = text;
    } else if (array->vt == VT_UNKNOWN || array->vt == VT_DISPATCH) {
      // An element is an interface pointer itself: its size is a pointer's.
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      std::memcpy(&object, from, sizeof(object));
      source = object;
    }
    const HRESULT hr = CopyIntoElement(array->vt, ElementAt(copy, i), copy->cbElements, source);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value) {
  ULONG offset = 0;
  if (const HRESULT hr = OffsetOf(array, indices, &offset); FAILED(hr)) return hr;
  // Build the new element aside so that a failed copy keeps the old one.
  alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)] = {};
  const HRESULT hr = CopyIntoElement(array->vt, fresh, array->cbElements, value);
  if (FAILED(hr)) {
    ClearElement(array->vt, fresh, array->cbElements);
    return hr;
  }
  unsigned char* element = ElementAt(array, offset);
  ClearElement(array->vt, element, array->cbElements);
  std::memcpy(element, fresh, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* value) {
  ULONG offset = 0;
  if (const HRESULT hr = OffsetOf(array, indices, &offset); FAILED(hr)) return hr;
  if (value == nullptr) return E_INVALIDARG;
  unsigned char* element = ElementAt(array, offset);
  switch (array->vt) {
    case VT_BSTR: {
      BSTR text = nullptr;
      std::memcpy(&text, element, sizeof(text));
      BSTR copy = CopyBstr(text);
      if (text != nullptr && copy == nullptr) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(value) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* object = nullptr;
      // An element is an interface pointer itself: its size is a pointer's.
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      std::memcpy(&object, element, sizeof(object));
      if (object != nullptr) object->AddRef();
      *static_cast<IUnknown**>(value) = object;
      return S_OK;
    }
    case VT_VARIANT: {
      auto* target = static_cast<VARIANT*>(value);
      VariantInit(target);
      return VariantCopy(target, reinterpret_cast<const VARIANT*>(element));
    }
    default:
      std::memcpy(value, element, array->cbElements);
      return S_OK;
  }
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  // Creation guarantees the result fits; an empty array reports lLbound - 1.
  *bound = static_cast<LONG>(static_cast<std::int64_t>(array->rgsabound[0].lLbound) +
                             array->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
  if (array == nullptr || vt == nullptr) return E_INVALIDARG;
  *vt = array->vt;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks == std::numeric_limits<ULONG>::max()) return E_UNEXPECTED;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  if (const HRESULT hr = SafeArrayLock(array); FAILED(hr)) return hr;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }
