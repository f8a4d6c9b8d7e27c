// The WMI object of an indication a CIM server exported (the NewIndication
// INSTANCE of an ExportIndication request), typed by the class definitions
// of the server's namespace, so that it prints exactly as the event the
// embedded object manager gives: embedded objects (TargetInstance,
// PreviousInstance) become objects of their own classes, with their paths.
// Arrays of embedded objects are read as NULL.
#pragma once

#include <map>
#include <string>

#include "compat/com/com_ptr.h"
#include "compat/wmi/interfaces.h"
#include "server/xml_reader.h"

namespace zx::zxwmi {

class ExportedIndicationReader {
 public:
  // `services`: the namespace the indications come from; each class is
  // fetched from it once.
  explicit ExportedIndicationReader(com::ComPtr<IWbemServices> services);

  // WBEM_E_INVALID_CLASS for a class the namespace lacks, the codes of the
  // value conversion for a property that does not fit its class;
  // `*why` says which.
  HRESULT Read(const cimxml::XmlElement& instance, IWbemClassObject** out, std::string* why);

 private:
  HRESULT Build(const cimxml::XmlElement& instance, int depth, IWbemClassObject** out,
                std::string* why);
  HRESULT ClassNamed(const std::wstring& name, com::ComPtr<IWbemClassObject>& out);

  com::ComPtr<IWbemServices> services_;
  std::map<std::wstring, com::ComPtr<IWbemClassObject>> classes_;
};

}  // namespace zx::zxwmi
