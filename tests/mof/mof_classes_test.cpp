// The repository's MOF files (mof/*.mof) against the contract the providers
// and the object manager rely on: every file compiles, every class is
// defined once with its keys, properties and methods, every dynamic class
// names a registered provider, and the module's CLSIDs match its class table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "compat/com/guid.h"
#include "compat/wmi/mof/mof_ast.h"
#include "compat/wmi/mof/mof_parser.h"

namespace {

namespace fs = std::filesystem;
using zx::wmi::mof::ClassDecl;
using zx::wmi::mof::Document;
using zx::wmi::mof::FindQualifier;
using zx::wmi::mof::InstanceDecl;
using zx::wmi::mof::kCimReference;
using zx::wmi::mof::MethodDecl;
using zx::wmi::mof::NamespaceDecls;
using zx::wmi::mof::PropertyDecl;
using zx::wmi::mof::PropertyValue;
using zx::wmi::mof::TypeRef;
using zx::wmi::mof::Value;
using zx::wmi::mof::ValueKind;

// Both set by tests/mof/CMakeLists.txt: the tree's mof/ and the build tree's
// copy of it that the object manager loads.
fs::path SourceMofDir() { return fs::path(ZX_MOF_SOURCE_DIR); }
fs::path BuildMofDir() { return fs::path(ZX_MOF_BUILD_DIR); }

// Gives the .mof files directly inside a directory, sorted by path. Subdirectories are not
// entered. The error_code form of the iterator turns a missing directory into an empty list
// instead of an exception, so the tests that rely on the result assert first that it is not empty.
std::vector<fs::path> MofFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // The extension is compared exactly, so a file ending in .MOF is left out.
    if (entry.is_regular_file() && entry.path().extension() == ".mof")
      files.push_back(entry.path());
  }
  // Directory iteration has no defined order. The sort makes runs repeatable and lets
  // BuildTreeHoldsAnExactCopy pair source and copy by index.
  std::sort(files.begin(), files.end());
  return files;
}

std::wstring Upper(std::wstring text) {
  // towupper works on one wchar_t at a time under the current C locale, which is enough for the
  // ASCII names in the tables here.
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

// MOF identifiers are case-insensitive, so namespaces, classes, properties and aliases are looked
// up through this. Where a test wants exact spelling, as for provider names and the class names in
// the table, it uses == instead.
bool SameName(const std::wstring& a, const std::wstring& b) { return Upper(a) == Upper(b); }

// Every file of mof/, compiled once for all tests.
struct Repository {
  // Owns one parsed file. The ClassAt and InstanceAt results hold pointers into `document`, so a
  // File must stay in place for as long as such a result is in use.
  struct File {
    std::string name;
    Document document;
  };
  std::vector<File> files;
  // Kept apart from `files` so that one bad file does not stop the others from loading.
  // EveryFileCompilesIntoItsOneNamespace reports each entry; in the other tests, the classes of
  // such a file simply look absent.
  std::vector<std::string> failures;  // diagnostics of files that did not compile

  // The function-local static is built on the first call and stays unchanged until the program
  // exits. That is what keeps the declaration pointers handed out by the lookups below valid
  // across tests.
  static const Repository& Get() {
    static const Repository repository = Load();
    return repository;
  }

  static Repository Load() {
    Repository r;
    for (const auto& path : MofFiles(SourceMofDir())) {
      auto result = zx::wmi::mof::ParseMofFile(path);
      if (result) {
        // Only the bare file name is kept. It is what the tests compare with their tables and what
        // ties an alias to the file it was declared in.
        r.files.push_back({path.filename().string(), std::move(result.document)});
      } else {
        r.failures.push_back(result.error.ToString());
      }
    }
    return r;
  }

  // A hit from Classes. The file and namespace names are copies, while `decl` is borrowed from the
  // repository and must not outlive it.
  struct ClassAt {
    std::string file;
    std::wstring ns;
    const ClassDecl* decl;
  };
  // Collects every declaration of a class, over all files and namespaces, rather than stopping at
  // the first. A class declared in two files gives two entries, which is how the tests detect
  // duplicates; an unknown class gives an empty vector.
  std::vector<ClassAt> Classes(const std::wstring& name) const {
    std::vector<ClassAt> out;
    for (const auto& f : files) {
      for (const auto& ns : f.document.namespaces) {
        for (const auto& c : ns.classes) {
          if (SameName(c.name, name)) out.push_back({f.name, ns.name, &c});
        }
      }
    }
    return out;
  }

  // Tells whether any file defines the class within the given namespace. The search crosses files
  // because several of them share root\QRT, so a reference may name a class declared in another
  // file than its own.
  bool HasClass(const std::wstring& ns_name, const std::wstring& name) const {
    return std::any_of(files.begin(), files.end(), [&](const File& f) {
      // A file without this namespace gives a null pointer here and counts as having no match.
      const NamespaceDecls* ns = f.document.Find(ns_name);
      return ns != nullptr &&
             std::any_of(ns->classes.begin(), ns->classes.end(),
                         [&](const ClassDecl& c) { return SameName(c.name, name); });
    });
  }

  // Instances of one class in one namespace, with the file they sit in
  // (aliases are local to their file).
  struct InstanceAt {
    std::string file;
    const InstanceDecl* decl;
  };
  // Searches a single namespace over all files. Use it where a registration has to sit in the same
  // namespace as the class it serves; AllInstances ignores namespaces.
  std::vector<InstanceAt> Instances(const std::wstring& ns_name,
                                    const std::wstring& class_name) const {
    std::vector<InstanceAt> out;
    for (const auto& f : files) {
      const NamespaceDecls* ns = f.document.Find(ns_name);
      if (ns == nullptr) continue;
      for (const auto& i : ns->instances) {
        if (SameName(i.class_name, class_name)) out.push_back({f.name, &i});
      }
    }
    return out;
  }
  // Used for the CLSID checks: a CLSID has to be unique across the whole repository, so limiting
  // the search to one namespace would hide a clash between two of them.
  std::vector<InstanceAt> AllInstances(const std::wstring& class_name) const {
    std::vector<InstanceAt> out;
    for (const auto& f : files) {
      for (const auto& ns : f.document.namespaces) {
        for (const auto& i : ns.instances) {
          if (SameName(i.class_name, class_name)) out.push_back({f.name, &i});
        }
      }
    }
    return out;
  }
};

// Returns the first value given for the property, or nullptr when the instance does not set it.
// The pointer is borrowed from the instance. The three typed readers below build on this and also
// check the value's kind.
const Value* ValueOf(const InstanceDecl& instance, const std::wstring& property) {
  for (const PropertyValue& v : instance.values) {
    if (SameName(v.name, property)) return &v.value;
  }
  return nullptr;
}

// A property that is absent and one that holds something other than a string both read as empty
// text, so a caller cannot tell the two apart.
std::wstring TextOf(const InstanceDecl& instance, const std::wstring& property) {
  const Value* v = ValueOf(instance, property);
  return v != nullptr && v->kind == ValueKind::String ? v->text : std::wstring();
}

// Accepts only a real alias reference. A string value with the same characters gives an empty
// result, so a registration that quotes its provider's alias does not count as linked to it.
std::wstring AliasOf(const InstanceDecl& instance, const std::wstring& property) {
  const Value* v = ValueOf(instance, property);
  return v != nullptr && v->kind == ValueKind::Alias ? v->text : std::wstring();
}

// NULL (absent) reads as the registration classes' defaults, which are FALSE
// for every Supports* flag used here.
bool FlagOf(const InstanceDecl& instance, const std::wstring& property) {
  const Value* v = ValueOf(instance, property);
  // Only an explicit boolean TRUE counts. A number or a string gives false, whatever its content.
  return v != nullptr && v->kind == ValueKind::Boolean && v->boolean;
}

// [key] alone means TRUE; [key(FALSE)] does not make a key.
bool HasTrueQualifier(const std::vector<zx::wmi::mof::Qualifier>& qualifiers,
                      const std::wstring& name) {
  // The three cases are: no such qualifier gives false, a qualifier without a value gives true,
  // and one with a value gives true only for boolean TRUE. A string value, as in [key("x")],
  // therefore gives false.
  const auto* q = FindQualifier(qualifiers, name);
  return q != nullptr &&
         (!q->has_value || (q->value.kind == ValueKind::Boolean && q->value.boolean));
}

// Renders a type in the notation of the tables in this file: a uint16 array becomes "uint16[]", a
// typed reference "QRT_CommonRecordLog ref" and a reference without a class plain "ref". Expected
// strings are compared with this text, so changing the format means changing the tables too.
std::wstring TypeText(const TypeRef& type) {
  std::wstring text = type.cim_type == kCimReference
                          ? (type.ref_class.empty() ? L"ref" : type.ref_class + L" ref")
                          : zx::wmi::mof::CimTypeName(type.cim_type);
  if (type.is_array) text += L"[]";
  return text;
}

// "Name type, Name type, ..." in declaration order.
std::wstring PropertyList(const ClassDecl& c) {
  // For UIDLightInfo a list in this form reads "InstanceName string, Active boolean, UIDLightState
  // uint8". Qualifiers are not part of the text; keys are checked separately through Keys.
  std::wstring out;
  for (const PropertyDecl& p : c.properties) {
    if (!out.empty()) out += L", ";
    out += p.name + L" " + TypeText(p.type);
  }
  return out;
}

// Breaks a table cell at its commas and drops leading spaces: "Antecedent, Dependent" gives
// {"Antecedent", "Dependent"}. Spaces inside an item stay, so "Size uint32" remains one item. An
// empty cell gives an empty vector, which is how a row says that a class has no methods.
std::vector<std::wstring> Split(const std::wstring& list) {
  std::vector<std::wstring> out;
  std::wstringstream in(list);
  std::wstring item;
  while (std::getline(in, item, L',')) {
    // For an item of spaces only, find_first_not_of returns npos and erase removes everything, so
    // the check below skips it.
    item.erase(0, item.find_first_not_of(L' '));
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Names of the properties that carry a true key qualifier. They are sorted because key order does
// not matter; the expected side goes through Sorted for the same reason.
std::vector<std::wstring> Keys(const ClassDecl& c) {
  std::vector<std::wstring> keys;
  for (const PropertyDecl& p : c.properties) {
    if (HasTrueQualifier(p.qualifiers, L"key")) keys.push_back(p.name);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Takes its argument by value so that it can sort a temporary, such as the result of Split, and
// leave a caller's vector untouched.
std::vector<std::wstring> Sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

const std::wstring kQrt = L"root\\QRT";
const std::wstring kTestEvent = L"root\\QRT\\TestEvent";
const std::wstring kCimv2 = L"root\\CIMv2";
const std::wstring kWmi = L"root\\wmi";

// One row per class: where it lives, its keys, the provider that serves it,
// its methods and whether that provider takes puts. `properties` lists the
// served property set in order (module classes: exactly; platform classes:
// at least the properties the module reads, in any order).
struct ClassCase {
  // Looked up without regard to letter case, then compared exactly, so it must be spelled just as
  // the MOF file spells it.
  std::wstring name;
  std::wstring ns;
  // Order is free, since both sides are sorted before the comparison, but letter case counts.
  std::wstring keys;  // comma-separated
  // Works in both directions: true demands the Association qualifier and exactly two reference
  // properties, false demands that there be neither.
  bool association;
  std::wstring provider;
  std::wstring methods;  // comma-separated
  // Compared with the SupportsPut flag of the class's __InstanceProviderRegistration, not with
  // anything in the class declaration.
  bool supports_put;
  // Chooses the comparison for `properties`. When true, the whole list must match as text, so
  // order, the ", " separators and the absence of extra properties all count. When false, each
  // listed item only has to occur somewhere in the class.
  bool module;  // served by ZXWmiSys (exact property set)
  std::wstring properties;
};

// Shared by the definition, association and registration tests. A new row is checked by all three,
// and the number of rows is also the least number of dynamic classes the registration test expects
// to find.
const std::vector<ClassCase>& ClassCases() {
  static const std::vector<ClassCase> cases = {
      {L"QRT_CommonRecordLog", kQrt, L"InstanceID", false, L"CZXCommonRecordLogProv",
       L"ClearLog, RepairAll", false, true,
       L"Caption string, CurrentNumberOfRecords uint64, Description string, ElementName string, "
       L"InstanceID string, MaxNumberOfRecords uint64, Name string, OperationalStatus uint16[], "
       L"RequestedState uint16, StatusDescriptions string[], EnabledState uint16, "
       L"TimeOfLastChange datetime, HealthState uint16, LogState uint16, OverwritePolicy uint16"},
      {L"QRT_CommonLogEntry", kQrt, L"InstanceID", false, L"CZXCommonLogEntryProv", L"Repair",
       false, true,
       L"Caption string, Description string, ElementName string, LogName string, "
       L"CreationTimeStamp datetime, OccurrenceCount uint32, RawData uint8[], RecordData string, "
       L"RecordFormat string, InstanceID string, LogInstanceID string, RecordID string, "
       L"Severity uint8, UpdateTimeStamp datetime, LoggerType uint16, MajorClass uint16, "
       L"MinorClass uint16, OSType uint16, ServerHardwareArchitecture uint16, SystemModel string, "
       L"SystemName string, SystemProductID string, SystemSerialNumber string, "
       L"RecordDataType uint16, VendorID uint16"},
      {L"QRT_UseOfLog", kQrt, L"Antecedent, Dependent", true, L"CZXUseOfLogProv", L"", false, true,
       L"Antecedent QRT_CommonRecordLog ref, Dependent ZX_WinComputerSystem ref, "
       L"RecordedData string"},
      {L"QRT_LogManagesRecord", kQrt, L"Log, Record", true, L"CZXLogManagesRecordProv", L"", false,
       true, L"Log QRT_CommonRecordLog ref, Record QRT_CommonLogEntry ref"},
      {L"ZX_SystemROMFirmware", kQrt, L"InstanceID", false, L"CZXSystemROMFirmwareProv", L"", false,
       true,
       L"Caption string, Classifications uint16[], ClassificationDescriptions string[], "
       L"Description string, ElementName string, HealthState uint16, IdentityInfoType string[], "
       L"IdentityInfoValue string[], InstanceID string, MajorVersion uint16, Manufacturer string, "
       L"MinorVersion uint16, Name string, OperationalStatus uint16[], ReleaseDate datetime, "
       L"StatusDescriptions string[], VersionString string"},
      {L"ZX_SystemROMElementFirmwareIdentity", kQrt, L"Antecedent, Dependent", true,
       L"CZXSysROMtoCSProv", L"", false, true,
       L"Antecedent ZX_SystemROMFirmware ref, Dependent ZX_WinComputerSystem ref, "
       L"UpgradeCondition uint16, OtherUpgradeCondition string, ElementSoftwareStatus uint16[]"},
      {L"ZX_SystemROMInstalledFirmwareIdentity", kQrt, L"System, InstalledSoftware", true,
       L"CZXSysROMInstFirmwareProv", L"", false, true,
       L"System ZX_WinComputerSystem ref, InstalledSoftware ZX_SystemROMFirmware ref"},
      {L"ZX_ComputerSystemChassis", kQrt, L"CreationClassName, Tag", false,
       L"CZXComputerSystemChassisProv", L"", true, true,
       L"CreationClassName string, ChassisPackageType uint16, ElementName string, "
       L"PackageType uint16, RackMountable uint16, ProductID string, Model string, Tag string, "
       L"Manufacturer string, SerialNumber string, UserTracking string, "
       L"VirtualSerialNumber string[], VirtualUUID string[], TPMModule uint16"},
      {L"ZX_ComputerSystemPackage", kQrt, L"Antecedent, Dependent", true,
       L"CZXComputerSystemPackageProv", L"", false, true,
       L"Antecedent ZX_ComputerSystemChassis ref, Dependent ZX_WinComputerSystem ref, "
       L"PlatformGUID string"},
      {L"ZX_WinComputerSystem", kQrt, L"CreationClassName, Name", false,
       L"CZXWinComputerSystemProv", L"SetUIDState, SendTestIndication, SetPowerState", true, true,
       L"Caption string, CreationClassName string, Dedicated uint16[], Description string, "
       L"ElementName string, HealthState uint16, Name string, NameFormat string, "
       L"PrimaryOwnerContact string, PrimaryOwnerName string, PrimaryOwnerPager string, "
       L"SecondaryOwnerContact string, SecondaryOwnerName string, SecondaryOwnerPager string, "
       L"OperationalStatus uint16[], StatusDescriptions string[], Roles string[], "
       L"OtherIdentifyingInfo string[], IdentifyingDescriptions string[], "
       L"LocationIndicator uint16"},
      {L"ZX_PowerManagementService", kQrt,
       L"CreationClassName, Name, SystemCreationClassName, SystemName", false,
       L"CZXPowerManagementServiceProv", L"RequestPowerStateChange, StartService, StopService",
       false, true,
       L"SystemName string, CreationClassName string, SystemCreationClassName string, "
       L"Caption string, Description string, ElementName string, EnabledState uint16, "
       L"HealthState uint16, Name string, OperationalStatus uint16[], RequestedState uint16, "
       L"Started boolean, StartMode string, StatusDescriptions string[]"},
      {L"ZX_PowerManagementCapabilities", kQrt, L"InstanceID", false,
       L"CZXPowerManagementCapabilitiesProv", L"", false, true,
       L"InstanceID string, PowerCapabilities uint16[], PowerChangeCapabilities uint16[], "
       L"PowerStatesSupported uint16[], Caption string, Description string, ElementName string, "
       L"OtherPowerCapabilitiesDescriptions string[], OtherPowerChangeCapabilities string"},
      {L"ZX_PowerManagementElementCapabilities", kQrt, L"Capabilities, ManagedElement", true,
       L"CZXPowerManagementElementCapabilitiesProv", L"", false, true,
       L"Capabilities ZX_PowerManagementCapabilities ref, "
       L"ManagedElement ZX_PowerManagementService ref"},
      {L"ZX_HostedPowerManagementService", kQrt, L"Antecedent, Dependent", true,
       L"CZXHostedPowerManagementServiceProv", L"", false, true,
       L"Antecedent ZX_WinComputerSystem ref, Dependent ZX_PowerManagementService ref"},
      {L"ZX_AssociatedPowerManagementService", kQrt, L"ServiceProvided, UserOfService", true,
       L"CZXAssociatedPowerManagementServiceProv", L"", false, true,
       L"PowerState uint16, RequestedPowerState uint16, "
       L"ServiceProvided ZX_PowerManagementService ref, UserOfService ZX_WinComputerSystem ref"},
      {L"ZX_OperatingSystem", kQrt, L"CSCreationClassName, CSName, CreationClassName, Name", false,
       L"CZXOperatingSystemProv", L"", false, true,
       L"Caption string, ElementName string, Name string, CreationClassName string, "
       L"CSName string, CSCreationClassName string, Description string, Distributed boolean, "
       L"HealthState uint16, OperationalStatus uint16[], StatusDescriptions string[], "
       L"PrimaryStatus uint16, CurrentTimeZone sint16, FreePhysicalMemory uint64, "
       L"FreeSpaceInPagingFiles uint64, FreeVirtualMemory uint64, "
       L"SizeStoredInPagingFiles uint64, TotalVirtualMemorySize uint64, "
       L"TotalVisibleMemorySize uint64, LastBootUpTime datetime, Status string, OSType uint16, "
       L"Version string, InstallDate datetime"},
      {L"ZX_RunningOS", kQrt, L"Antecedent, Dependent", true, L"CZXRunningOSProv", L"", false, true,
       L"Antecedent ZX_OperatingSystem ref, Dependent ZX_WinComputerSystem ref"},
      {L"ZX_InstalledOS", kQrt, L"GroupComponent, PartComponent", true, L"CZXInstalledOSProv", L"",
       false, true,
       L"GroupComponent ZX_WinComputerSystem ref, PartComponent ZX_OperatingSystem ref, "
       L"PrimaryOS boolean"},
      // Classes of other components that the module reads.
      {L"Win32_OperatingSystem", kCimv2, L"Name", false, L"ZXHostOperatingSystemProv", L"", false,
       false,
       L"Caption string, CurrentTimeZone sint16, Distributed boolean, InstallDate datetime, "
       L"FreePhysicalMemory uint64, FreeSpaceInPagingFiles uint64, FreeVirtualMemory uint64, "
       L"LastBootUpTime datetime, SizeStoredInPagingFiles uint64, TotalVirtualMemorySize uint64, "
       L"TotalVisibleMemorySize uint64, Version string"},
      {L"MSSmBios_RawSMBiosTables", kWmi, L"InstanceName", false, L"ZXHostSmbiosTablesProv", L"",
       false, false, L"Size uint32, SMBiosData uint8[]"},
      {L"UIDLightInfo", kWmi, L"InstanceName", false, L"ZXHostUIDLightProv", L"SetUIDState", false,
       false, L"InstanceName string, Active boolean, UIDLightState uint8"},
      {L"DataStoreStatus", kWmi, L"InstanceName", false, L"ZXHostDataStoreProv", L"", false, false,
       L"DataAvailable boolean"},
      {L"ZX_GroupHostedCollection", kQrt, L"Antecedent, Dependent", true,
       L"ZXHostGroupHostedCollectionProv", L"", false, false,
       L"Antecedent ZX_WinComputerSystem ref, Dependent ZX_SubsystemCollection ref"},
      {L"ZX_SubsystemCollection", kQrt, L"InstanceID", false, L"ZXHostSubsystemCollectionProv", L"",
       false, false, L"GroupOperationalStatus uint16[]"},
      {L"ZX_TestEvent", kTestEvent, L"ClassName, EventID, ProviderName", false,
       L"ZXHostTestEventProv", L"", true, false,
       L"ProviderName string, ClassName string, EventID string, Status string, "
       L"AlertingClassName string"},
  };
  return cases;
}

// Checks the files named in the table one by one, then all loaded files for content. A file
// outside the table is not an error in itself, but it still has to compile and to declare at least
// one class or instance.
TEST(MofFiles, EveryFileCompilesIntoItsOneNamespace) {
  struct FileCase {
    std::string name;
    std::wstring ns;
  };
  const std::vector<FileCase> cases = {
      {"qrt_mgmtlog.mof", kQrt},
      {"qrt_firmware.mof", kQrt},
      {"qrt_system.mof", kQrt},
      {"qrt_power.mof", kQrt},
      {"qrt_os.mof", kQrt},
      {"platform_cimv2.mof", kCimv2},
      {"platform_wmi.mof", kWmi},
      {"platform_qrt.mof", kQrt},
      {"platform_testevent.mof", kTestEvent},
  };
  const Repository& repo = Repository::Get();
  // An empty or missing directory stops the test here, with its path in the message, instead of
  // showing up as a series of missing files.
  ASSERT_FALSE(MofFiles(SourceMofDir()).empty()) << SourceMofDir();
  // Non-fatal, so the diagnostics of all broken files are printed before the ASSERT below can end
  // the test on the first missing one.
  for (const auto& failure : repo.failures) ADD_FAILURE() << failure;
  for (const auto& c : cases) {
    auto it = std::find_if(repo.files.begin(), repo.files.end(),
                           [&](const Repository::File& f) { return f.name == c.name; });
    ASSERT_NE(it, repo.files.end()) << c.name << " is missing or does not compile";
    // Fatal because the next line indexes the first namespace. It also enforces that a file does
    // not mix namespaces.
    ASSERT_EQ(it->document.namespaces.size(), 1u) << c.name;
    EXPECT_TRUE(SameName(it->document.namespaces[0].name, c.ns)) << c.name;
  }
  // Every file holds something: a file of comments only would be a mistake.
  for (const auto& f : repo.files) {
    EXPECT_GT(f.document.ClassCount() + f.document.InstanceCount(), 0u) << f.name;
  }
}

TEST(MofClasses, EachIsDefinedOnceWithItsKeysPropertiesAndMethods) {
  const Repository& repo = Repository::Get();
  for (const auto& c : ClassCases()) {
    // The names are wide strings, so PrintToString converts them for the narrow trace message. The
    // trace tells which row a failure below belongs to.
    SCOPED_TRACE(testing::PrintToString(c.name));
    const auto found = repo.Classes(c.name);
    // Zero means the class is missing or its file did not compile, two or more that it is declared
    // repeatedly. The ASSERT leaves the whole test, so the rows after a failing one are not
    // checked in that run.
    ASSERT_EQ(found.size(), 1u) << "declarations of the class across all files";
    const ClassDecl& decl = *found[0].decl;
    // Needed as well as the lookup, because Classes ignores letter case and would also find a
    // class spelled differently.
    EXPECT_EQ(decl.name, c.name) << "spelling, letter case included";
    EXPECT_TRUE(SameName(found[0].ns, c.ns)) << found[0].file;
    EXPECT_EQ(Keys(decl), Sorted(Split(c.keys)));

    if (c.module) {
      EXPECT_EQ(PropertyList(decl), c.properties);
    } else {
      for (const auto& wanted : Split(c.properties)) {
        // The separators added at both ends make each search match whole entries. Without them,
        // "Name string" would be found inside "InstanceName string", and "SMBiosData uint8" inside
        // "SMBiosData uint8[]". With them, "Size uint32" is searched as ", Size uint32," and is
        // found even as the first or last property.
        const std::wstring list = L", " + PropertyList(decl) + L",";
        EXPECT_NE(list.find(L", " + wanted + L","), std::wstring::npos) << "needs " << wanted;
      }
    }

    std::vector<std::wstring> methods;
    for (const MethodDecl& m : decl.methods) methods.push_back(m.name);
    // Declaration order is ignored, but the sets must be equal: an extra method fails just as a
    // missing one does.
    EXPECT_EQ(Sorted(methods), Sorted(Split(c.methods)));

    EXPECT_TRUE(HasTrueQualifier(decl.qualifiers, L"dynamic"));
    const auto* provider = FindQualifier(decl.qualifiers, L"provider");
    ASSERT_NE(provider, nullptr);
    // An exact comparison, because the registration test also matches this text exactly against
    // the Name of a __Win32Provider.
    EXPECT_EQ(provider->value.text, c.provider);
  }
}

TEST(MofClasses, AssociationsCarryTheQualifierAndTwoReferenceKeys) {
  const Repository& repo = Repository::Get();
  for (const auto& c : ClassCases()) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const auto found = repo.Classes(c.name);
    ASSERT_EQ(found.size(), 1u);
    const ClassDecl& decl = *found[0].decl;
    // Compares two booleans, so it catches both an association without the qualifier and an
    // ordinary class that has it.
    EXPECT_EQ(HasTrueQualifier(decl.qualifiers, L"Association"), c.association);
    std::vector<const PropertyDecl*> refs;
    for (const auto& p : decl.properties) {
      if (p.type.cim_type == kCimReference) refs.push_back(&p);
    }
    if (!c.association) {
      EXPECT_TRUE(refs.empty()) << "a reference property outside an association";
      continue;
    }
    // Counts reference properties only. An association may have further plain ones, as
    // QRT_UseOfLog has with RecordedData.
    ASSERT_EQ(refs.size(), 2u);
    for (const PropertyDecl* ref : refs) {
      // Both ends have to be keys, because the pair of references is what identifies an
      // association instance.
      EXPECT_TRUE(HasTrueQualifier(ref->qualifiers, L"key")) << ref->name;
      EXPECT_FALSE(ref->type.is_array) << ref->name;
      // The target is looked up in the namespace of the association itself, since the reference
      // names a class without a namespace.
      EXPECT_TRUE(repo.HasClass(found[0].ns, ref->type.ref_class))
          << ref->name << " refers to " << testing::PrintToString(ref->type.ref_class)
          << ", which the namespace does not define";
    }
  }
}

TEST(MofClasses, MethodSignaturesAreTheProvidersOwn) {
  struct MethodCase {
    std::wstring class_name;
    std::wstring method;
    std::wstring parameters;  // "in|out|in out Name type, ..." in order
  };
  // Covers every method named in ClassCases. The parameter text is compared whole, so parameter
  // order, direction, spelling and type all count, and an empty string means that the method takes
  // no parameters.
  const std::vector<MethodCase> cases = {
      {L"QRT_CommonRecordLog", L"ClearLog", L""},
      {L"QRT_CommonRecordLog", L"RepairAll", L""},
      {L"QRT_CommonLogEntry", L"Repair", L""},
      {L"ZX_WinComputerSystem", L"SendTestIndication", L"in TestIndicationID uint32"},
      {L"ZX_WinComputerSystem", L"SetUIDState", L"in LocationIndicator uint16"},
      {L"ZX_WinComputerSystem", L"SetPowerState", L"in PowerState uint32, in Time datetime"},
      {L"ZX_PowerManagementService", L"RequestPowerStateChange",
       L"in PowerState uint16, in ManagedElement ref, in Time datetime, in out Job ref, "
       L"in TimeoutPeriod datetime"},
      {L"ZX_PowerManagementService", L"StartService", L""},
      {L"ZX_PowerManagementService", L"StopService", L""},
      {L"UIDLightInfo", L"SetUIDState", L"in UIDLightNewState uint32"},
  };
  const Repository& repo = Repository::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.class_name + L"." + c.method));
    const auto found = repo.Classes(c.class_name);
    ASSERT_EQ(found.size(), 1u);
    const auto& methods = found[0].decl->methods;
    // Matched with exact letter case, unlike the class lookup above.
    auto m = std::find_if(methods.begin(), methods.end(),
                          [&](const MethodDecl& d) { return d.name == c.method; });
    ASSERT_NE(m, methods.end());
    // Every method returns its outcome in a uint32 ReturnValue, and every one
    // is routed to its provider (which refuses the ones it does not serve).
    EXPECT_EQ(TypeText(m->return_type), L"uint32");
    EXPECT_TRUE(HasTrueQualifier(m->qualifiers, L"implemented"));
    std::wstring parameters;
    for (const auto& p : m->parameters) {
      // The two directions are separate qualifiers and may both be set. Job of
      // RequestPowerStateChange has both and is written "in out Job ref".
      const bool in = HasTrueQualifier(p.qualifiers, L"in");
      const bool out = HasTrueQualifier(p.qualifiers, L"out");
      if (!parameters.empty()) parameters += L", ";
      // Builds one entry per parameter, so SetUIDState of UIDLightInfo becomes "in
      // UIDLightNewState uint32". A parameter with neither direction gets "? ", which occurs in no
      // expected string and so makes the comparison fail.
      parameters += std::wstring(in && out ? L"in out "
                                 : in      ? L"in "
                                 : out     ? L"out "
                                           : L"? ") +
                    p.name + L" " + TypeText(p.type);
    }
    EXPECT_EQ(parameters, c.parameters);
  }
}

// Every dynamic class, in every file, can be activated: its provider name
// resolves to exactly one __Win32Provider in its namespace with exactly one
// instance registration (get and enumeration), plus a method registration
// exactly when the class has methods.
TEST(MofRegistrations, EveryDynamicClassNamesARegisteredProvider) {
  const Repository& repo = Repository::Get();
  // Expected SupportsPut by upper-cased class name, so that the lookup below ignores letter case
  // as SameName does.
  std::map<std::wstring, bool> put_by_class;
  for (const auto& c : ClassCases()) put_by_class[Upper(c.name)] = c.supports_put;

  std::size_t dynamic_classes = 0;
  for (const auto& f : repo.files) {
    for (const auto& ns : f.document.namespaces) {
      for (const auto& decl : ns.classes) {
        // Classes without a true dynamic qualifier have no provider to resolve, so they are
        // neither checked nor counted.
        if (!HasTrueQualifier(decl.qualifiers, L"dynamic")) continue;
        ++dynamic_classes;
        SCOPED_TRACE(testing::PrintToString(decl.name));
        const auto* qualifier = FindQualifier(decl.qualifiers, L"provider");
        ASSERT_NE(qualifier, nullptr) << "a dynamic class without a provider";
        const std::wstring& provider = qualifier->value.text;

        std::vector<Repository::InstanceAt> providers;
        // The search covers the class's own namespace in all files. A provider instance in another
        // namespace does not count, even under the right name.
        for (const auto& p : repo.Instances(ns.name, L"__Win32Provider")) {
          if (TextOf(*p.decl, L"Name") == provider) providers.push_back(p);
        }
        ASSERT_EQ(providers.size(), 1u)
            << "__Win32Provider named " << testing::PrintToString(provider);
        // Aliases are local to their file, so the provider's file and alias together identify it.
        // Another file may use the same alias for a different provider.
        const std::string& file = providers[0].file;
        const std::wstring& alias = providers[0].decl->alias;
        ASSERT_FALSE(alias.empty()) << "the registrations refer to the provider by its alias";

        // Finds the registrations of one kind whose Provider property refers to this provider.
        // They must be in the same namespace and the same file; with the alias test alone, a
        // registration from another file with an equal alias would be counted too.
        auto registrations = [&](const std::wstring& class_name) {
          std::vector<const InstanceDecl*> out;
          for (const auto& r : repo.Instances(ns.name, class_name)) {
            if (r.file == file && SameName(AliasOf(*r.decl, L"Provider"), alias))
              out.push_back(r.decl);
          }
          return out;
        };
        const auto instance = registrations(L"__InstanceProviderRegistration");
        // Fatal because the flag checks below read the first entry. A second registration for the
        // same provider fails here as well.
        ASSERT_EQ(instance.size(), 1u);
        EXPECT_TRUE(FlagOf(*instance[0], L"SupportsGet"));
        EXPECT_TRUE(FlagOf(*instance[0], L"SupportsEnumeration"));
        auto row = put_by_class.find(Upper(decl.name));
        // Classes that have no row in ClassCases skip only this check; the rest of the
        // registration rules still apply to them.
        if (row != put_by_class.end()) {
          EXPECT_EQ(FlagOf(*instance[0], L"SupportsPut"), row->second);
        }
        // One comparison covers both directions: a class with methods needs exactly one method
        // registration, and a class without methods must have none.
        EXPECT_EQ(registrations(L"__MethodProviderRegistration").size(),
                  decl.methods.empty() ? 0u : 1u);
      }
    }
  }
  // Keeps the test from passing on an empty or partly loaded repository, where the loops above
  // would have little or nothing to check. More dynamic classes than table rows are allowed.
  EXPECT_GE(dynamic_classes, ClassCases().size());
}

TEST(MofRegistrations, ModuleClsidsAppearOnceEachUnderTheirProvider) {
  struct ClsidCase {
    std::wstring provider;
    std::string clsid;
  };
  // Ties each provider name to its CLSID. Changing a CLSID in a MOF file means changing the row
  // here as well.
  const std::vector<ClsidCase> cases = {
      {L"CZXCommonRecordLogProv", "{4A1925E4-9AF9-42D7-BFA1-6090465CE6BB}"},
      {L"CZXCommonLogEntryProv", "{71C373C4-7370-4D62-946F-47AE5DF3B336}"},
      {L"CZXUseOfLogProv", "{30F61C8B-25CF-4098-990D-A320C77ECFDA}"},
      {L"CZXLogManagesRecordProv", "{06F94489-71C3-468F-B44D-AE6EED50DD3C}"},
      {L"CZXSystemROMFirmwareProv", "{36E05C1E-20AA-4907-BE87-80A303B44D06}"},
      {L"CZXSysROMtoCSProv", "{9FCC3BF3-B56E-4BEB-9942-A2BFF6D9AFB4}"},
      {L"CZXSysROMInstFirmwareProv", "{8E6E862C-0CF8-40E3-A433-EA974E5BCDFA}"},
      {L"CZXComputerSystemChassisProv", "{DCD927C5-1D52-4A8F-9878-F4F76140BD90}"},
      {L"CZXComputerSystemPackageProv", "{DB20471E-2B5E-4FF3-8CF6-3D934B6F3761}"},
      {L"CZXWinComputerSystemProv", "{1FEF6267-8928-45CA-A13C-6239167B59CD}"},
      {L"CZXPowerManagementServiceProv", "{CE1AB553-0C92-429C-9174-C222816A0D5C}"},
      {L"CZXPowerManagementCapabilitiesProv", "{E950C80C-AB53-4D73-A37B-6341655ACEC4}"},
      {L"CZXPowerManagementElementCapabilitiesProv", "{626E6A8B-C01B-4405-A9DC-04E5F5F2F78F}"},
      {L"CZXHostedPowerManagementServiceProv", "{7D437555-05AE-49B7-AB98-277DF25EF098}"},
      {L"CZXAssociatedPowerManagementServiceProv", "{817F007A-C03B-4ADF-9730-C6332D5C464B}"},
      {L"CZXOperatingSystemProv", "{8948A21A-BC8A-4A2C-A3EF-6630B1C307DC}"},
      {L"CZXRunningOSProv", "{C2E29E73-7851-49DB-BC1A-81674E1386BD}"},
      {L"CZXInstalledOSProv", "{DF311F8E-3ACA-4130-B73A-A99CB5009ED5}"},
  };
  const auto providers = Repository::Get().AllInstances(L"__Win32Provider");

  // Every registration's CLSID is well formed and none is used twice.
  std::vector<GUID> all;
  for (const auto& p : providers) {
    // A missing or non-string CLSID reaches the parser as empty text, because TextOf does not tell
    // the two cases apart.
    const auto clsid = zx::com::ParseGuid(TextOf(*p.decl, L"CLSID"));
    ASSERT_TRUE(clsid.has_value())
        << p.file << ": " << testing::PrintToString(TextOf(*p.decl, L"Name"));
    // The count comes before the push_back, so that an entry is compared with the earlier ones and
    // not with itself. Parsed GUID values are compared, not their text.
    EXPECT_EQ(std::count(all.begin(), all.end(), *clsid), 0) << p.file << ": CLSID used twice";
    all.push_back(*clsid);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.provider));
    const GUID wanted = *zx::com::ParseGuid(c.clsid);
    std::vector<std::wstring> names;
    for (const auto& p : providers) {
      // An optional without a value is never equal to a GUID, so this comparison needs no separate
      // check.
      if (zx::com::ParseGuid(TextOf(*p.decl, L"CLSID")) == wanted) {
        names.push_back(TextOf(*p.decl, L"Name"));
      }
    }
    // Comparing the whole list checks three things at once. An unregistered CLSID gives an empty
    // list, a repeated one gives two names, and one placed under the wrong provider gives a
    // different name.
    EXPECT_EQ(names, std::vector<std::wstring>{c.provider});
  }
}

// The object manager reads the copy in the build tree: it must mirror mof/.
TEST(MofFiles, BuildTreeHoldsAnExactCopy) {
  const auto sources = MofFiles(SourceMofDir());
  const auto copies = MofFiles(BuildMofDir());
  // The two lists lie under different directories, so only the file names can be compared.
  auto names = [](const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
  };
  ASSERT_FALSE(sources.empty());
  // Must come before the loop. Equal name lists mean equal lengths, so copies[i] is in range and
  // refers to the same file name as sources[i]. It also catches a leftover copy whose source is
  // gone.
  ASSERT_EQ(names(copies), names(sources));
  auto read = [](const fs::path& p) {
    // Binary mode turns off newline translation, so a copy that differs only in its line endings
    // is reported as different.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Non-fatal, so a single run names all the files that differ.
    EXPECT_EQ(read(copies[i]), read(sources[i])) << sources[i].filename();
  }
}

}  // namespace
