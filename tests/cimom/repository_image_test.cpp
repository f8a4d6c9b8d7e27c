// The precompiled repository: it holds exactly what the run-time compile
// builds, Load uses it only for the very sources it was compiled from, and
// without it (or with a damaged one) Load compiles as before.
#include "cimom/repository_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>

#include "compat/com/bstr.h"
#include "compat/win32/text.h"
#include "compat/wmi/cim_value.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/mof/mof_parser.h"
#include "tests/support/scratch_dir.h"

namespace zx::cimom::test {
namespace {

namespace fs = std::filesystem;

// A fixture with the kinds of values, members and instances the repository
// keeps: arrays, reals, 64-bit integers, char16, datetimes, references,
// qualifier flavours, overrides, methods with parameters, aliases.
constexpr const char* kVariedMof = R"(#pragma namespace("\\\\.\\root\\Image")
[Abstract, Description("base") : ToSubclass DisableOverride]
class Img_Base {
  [key, MaxLen(64)] string Name;
  uint64 Big = 18446744073709551615;
  sint64 Small = -9223372036854775807;
  real32 Ratio = 1.5;
  real64 Precise = 2.25e-3;
  char16 Letter = 'z';
  datetime When = "20240102030405.000000+000";
  uint8 Octets[] = {1, 2, 255};
  string Words[] = {"a", "b\n", ""};
  boolean Flags[] = {TRUE, FALSE};
  [Values{"Off", "On"}, ValueMap{"0", "1"}] uint16 State = 1;
  uint32 Go([in] uint32 Speed, [in, out] string Note, [out] real64 Took[]);
};
[dynamic, provider("ImgProv")] class Img_Derived : Img_Base {
  [Override("State")] uint16 State = 0;
  Img_Base REF Parent;
  sint8 Tiny = -8;
};
[Association] class Img_Link { [key] Img_Base REF A; [key] Img_Base REF B; };
instance of __Win32Provider as $P { Name = "ImgProv"; CLSID = "{11111111-2222-3333-4444-555555555555}"; };
instance of __InstanceProviderRegistration { Provider = $P; SupportsGet = TRUE; SupportsEnumeration = TRUE; };
instance of __MethodProviderRegistration { Provider = $P; };
instance of Img_Derived as $One { Name = "one"; Words = {"x"}; Ratio = NULL; };
instance of Img_Derived as $Two { Name = "two"; Parent = $One; };
instance of Img_Link { A = $One; B = $Two; };
)";

class MofFolder : public ::zx::test::ScratchDir {
 public:
  MofFolder() : ScratchDir("zximage") {}
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path() / name, std::ios::binary | std::ios::trunc) << text;
  }
  void CopyFrom(const fs::path& source) const {
    for (const auto& entry : fs::directory_iterator(source)) {
      if (entry.path().extension() == ".mof")
        fs::copy_file(entry.path(), path() / entry.path().filename());
    }
  }
  fs::path image() const { return path() / kRepositoryImageName; }
};

std::string Utf8(std::wstring_view text) { return zx::text::ToUtf8(text); }

std::vector<std::vector<fs::path>> Sources(const std::vector<fs::path>& folders) {
  std::vector<std::vector<fs::path>> sources;
  std::wstring error;
  EXPECT_EQ(RepositoryImage::ListSources(folders, &sources, &error), S_OK) << Utf8(error);
  return sources;
}

// The run-time compile, which never reads an image.
std::unique_ptr<Repository> Compile(const std::vector<fs::path>& folders) {
  std::vector<wmi::mof::Document> documents;
  for (const auto& folder : Sources(folders)) {
    for (const fs::path& file : folder) {
      auto parsed = wmi::mof::ParseMofFile(file);
      EXPECT_TRUE(parsed) << parsed.error.ToString();
      documents.push_back(std::move(parsed.document));
    }
  }
  std::unique_ptr<Repository> repository;
  std::wstring error;
  EXPECT_EQ(Repository::LoadDocuments(documents, L"TESTHOST", &repository, &error), S_OK)
      << Utf8(error);
  return repository;
}

std::unique_ptr<Repository> Load(const std::vector<fs::path>& folders) {
  std::unique_ptr<Repository> repository;
  std::wstring error;
  EXPECT_EQ(Repository::Load(folders, L"TESTHOST", &repository, &error), S_OK) << Utf8(error);
  return repository;
}

void WriteImage(const MofFolder& folder) {
  std::wstring error;
  ASSERT_TRUE(RepositoryImage::Write({folder.path()}, folder.image(), &error)) << Utf8(error);
}

void ExpectSameQualifiers(const wmi::QualifierList& a, const wmi::QualifierList& b,
                          const std::string& where) {
  ASSERT_EQ(a.items().size(), b.items().size()) << where;
  for (std::size_t i = 0; i < a.items().size(); ++i) {
    const wmi::Qualifier& x = a.items()[i];
    const wmi::Qualifier& y = b.items()[i];
    const std::string at = where + " qualifier " + Utf8(x.name);
    EXPECT_EQ(x.name, y.name) << at;
    EXPECT_EQ(x.value.vt, y.value.vt) << at;
    EXPECT_TRUE(wmi::CimValuesEqual(x.value, y.value)) << at;
    EXPECT_EQ(x.flavor, y.flavor) << at;
    EXPECT_EQ(x.propagated, y.propagated) << at;
  }
}

void ExpectSameClass(const wmi::ClassDefinition& a, const wmi::ClassDefinition& b) {
  const std::string where = Utf8(a.name_space()) + ":" + Utf8(a.name());
  EXPECT_EQ(a.name(), b.name()) << where;
  EXPECT_EQ(a.superclass(), b.superclass()) << where;
  EXPECT_EQ(a.derivation(), b.derivation()) << where;
  EXPECT_EQ(a.server(), b.server()) << where;
  EXPECT_EQ(a.name_space(), b.name_space()) << where;
  ExpectSameQualifiers(a.qualifiers(), b.qualifiers(), where);
  ASSERT_EQ(a.properties().size(), b.properties().size()) << where;
  for (std::size_t i = 0; i < a.properties().size(); ++i) {
    const wmi::PropertyDefinition& x = a.properties()[i];
    const wmi::PropertyDefinition& y = b.properties()[i];
    const std::string at = where + "." + Utf8(x.name);
    EXPECT_EQ(x.name, y.name) << at;
    EXPECT_EQ(x.type, y.type) << at;
    EXPECT_EQ(x.class_ref, y.class_ref) << at;
    EXPECT_EQ(x.origin, y.origin) << at;
    EXPECT_EQ(x.default_value.vt, y.default_value.vt) << at;
    EXPECT_TRUE(wmi::CimValuesEqual(x.default_value, y.default_value)) << at;
    ExpectSameQualifiers(x.qualifiers, y.qualifiers, at);
  }
  ASSERT_EQ(a.methods().size(), b.methods().size()) << where;
  for (std::size_t i = 0; i < a.methods().size(); ++i) {
    const wmi::MethodDefinition& x = a.methods()[i];
    const wmi::MethodDefinition& y = b.methods()[i];
    const std::string at = where + "." + Utf8(x.name) + "()";
    EXPECT_EQ(x.name, y.name) << at;
    EXPECT_EQ(x.origin, y.origin) << at;
    ExpectSameQualifiers(x.qualifiers, y.qualifiers, at);
    for (const auto& [p, q] :
         {std::pair{x.in_signature, y.in_signature}, std::pair{x.out_signature, y.out_signature}}) {
      ASSERT_EQ(p == nullptr, q == nullptr) << at;
      if (p) ExpectSameClass(*p, *q);
    }
  }
}

std::string ObjectText(IWbemClassObject* object) {
  BSTR text = nullptr;
  EXPECT_EQ(object->GetObjectText(0, &text), S_OK);
  const std::string result = Utf8(std::wstring_view(text, SysStringLen(text)));
  SysFreeString(text);
  return result;
}

void ExpectSameRepository(const Repository& a, const Repository& b) {
  EXPECT_EQ(a.server(), b.server());
  ASSERT_EQ(a.namespaces().size(), b.namespaces().size());
  for (std::size_t n = 0; n < a.namespaces().size(); ++n) {
    const NamespaceSchema& x = *a.namespaces()[n];
    const NamespaceSchema& y = *b.namespaces()[n];
    ASSERT_EQ(x.name(), y.name());
    EXPECT_EQ(x.components(), y.components());
    ASSERT_EQ(x.classes().size(), y.classes().size()) << Utf8(x.name());
    for (std::size_t c = 0; c < x.classes().size(); ++c) {
      const wmi::ClassDefinition& cx = *x.classes()[c];
      ExpectSameClass(cx, *y.classes()[c]);
      ASSERT_EQ(y.FindClass(cx.name()), y.classes()[c].get()) << "found by name";
      EXPECT_EQ(x.Descendants(cx.name()).size(), y.Descendants(cx.name()).size());
      const auto& sx = x.StaticInstances(cx.name());
      const auto& sy = y.StaticInstances(cx.name());
      ASSERT_EQ(sx.size(), sy.size()) << Utf8(cx.name());
      for (std::size_t i = 0; i < sx.size(); ++i) {
        wmi::ObjectSnapshot px;
        wmi::ObjectSnapshot py;
        ASSERT_EQ(wmi::SnapshotObject(sx[i].Get(), &px), S_OK);
        ASSERT_EQ(wmi::SnapshotObject(sy[i].Get(), &py), S_OK);
        EXPECT_EQ(px.assigned, py.assigned) << Utf8(cx.name());
        ASSERT_EQ(px.values.size(), py.values.size());
        for (std::size_t v = 0; v < px.values.size(); ++v) {
          EXPECT_TRUE(wmi::CimValuesEqual(px.values[v], py.values[v])) << Utf8(cx.name());
        }
        EXPECT_EQ(ObjectText(sx[i].Get()), ObjectText(sy[i].Get()));
      }
    }
    ASSERT_EQ(x.providers().size(), y.providers().size());
    for (std::size_t p = 0; p < x.providers().size(); ++p) {
      const ProviderRegistration& rx = x.providers()[p];
      const ProviderRegistration* ry = y.FindProvider(rx.name);
      ASSERT_NE(ry, nullptr) << Utf8(rx.name);
      EXPECT_EQ(rx.clsid, ry->clsid);
      EXPECT_EQ(std::tuple(rx.instance_provider, rx.method_provider, rx.supports_get,
                           rx.supports_put, rx.supports_delete, rx.supports_enumeration),
                std::tuple(ry->instance_provider, ry->method_provider, ry->supports_get,
                           ry->supports_put, ry->supports_delete, ry->supports_enumeration));
    }
  }
}

TEST(RepositoryImage, HoldsExactlyWhatTheRunTimeCompileBuilds) {
  struct Case {
    const char* name;
    std::function<void(const MofFolder&)> fill;
  };
  const Case cases[] = {
      {"the repository's own MOF files", [](const MofFolder& f) { f.CopyFrom(ZX_MOF_SOURCE_DIR); }},
      {"varied values and members", [](const MofFolder& f) { f.Write("varied.mof", kVariedMof); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MofFolder folder;
    c.fill(folder);
    WriteImage(folder);
    const auto compiled = Compile({folder.path()});
    const auto read = RepositoryImage::Read(folder.image(), Sources({folder.path()}), L"TESTHOST");
    ASSERT_NE(compiled, nullptr);
    ASSERT_NE(read, nullptr) << "the image of unchanged sources is used";
    ExpectSameRepository(*compiled, *read);
    const auto loaded = Load({folder.path()});
    ASSERT_NE(loaded, nullptr);
    ExpectSameRepository(*compiled, *loaded);
  }
}

TEST(RepositoryImage, LoadReadsAValidImageInsteadOfCompiling) {
  // An image keyed to these sources but holding another repository: what
  // Load returns shows which of the two it used.
  const MofFolder folder;
  const MofFolder other;
  folder.Write("a.mof",
               "#pragma namespace(\"\\\\\\\\.\\\\root\")\nclass FromSource { [key] string K; };\n");
  other.Write("a.mof",
              "#pragma namespace(\"\\\\\\\\.\\\\root\")\nclass FromImage { [key] string K; };\n");
  const auto key = RepositoryImage::SourceKey(Sources({folder.path()}));
  ASSERT_TRUE(key);
  const auto bytes = RepositoryImage::Encode(*Compile({other.path()}), *key);
  ASSERT_TRUE(bytes);
  std::ofstream(folder.image(), std::ios::binary) << *bytes;
  const auto loaded = Load({folder.path()});
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->FindNamespace(L"root")->FindClass(L"FromImage"), nullptr);
  EXPECT_EQ(loaded->FindNamespace(L"root")->FindClass(L"FromSource"), nullptr);
  EXPECT_EQ(loaded->FindNamespace(L"root")->FindClass(L"FromImage")->server(), L"TESTHOST")
      << "classes take the loader's server name";
}

TEST(RepositoryImage, StaleDamagedOrMissingImageIsNotUsed) {
  const std::string base =
      "#pragma namespace(\"\\\\\\\\.\\\\root\")\nclass Old { [key] string K; };\n";
  struct Case {
    const char* name;
    std::function<void(const MofFolder&, const MofFolder& extra)> change;
    std::vector<const wchar_t*> present;  // classes the loaded repository holds
    std::vector<const wchar_t*> absent;
    bool with_extra_folder = false;
  };
  const Case cases[] = {
      {"a file changed, same size",
       [](const MofFolder& f, const MofFolder&) {
         f.Write("a.mof",
                 "#pragma namespace(\"\\\\\\\\.\\\\root\")\nclass New { [key] string K; };\n");
       },
       {L"New"},
       {L"Old"}},
      {"a file added",
       [](const MofFolder& f, const MofFolder&) { f.Write("b.mof", "class Added { };\n"); },
       {L"Old"},
       {}},
      {"a file removed",
       [](const MofFolder& f, const MofFolder&) { fs::remove(f.path() / "a.mof"); },
       {},
       {L"Old"}},
      {"a further folder",
       [](const MofFolder&, const MofFolder& extra) {
         extra.Write(
             "x.mof",
             "#pragma namespace(\"\\\\\\\\.\\\\root\")\nclass Extra { [key] string K; };\n");
       },
       {L"Old", L"Extra"},
       {},
       true},
      {"a damaged image",
       [](const MofFolder& f, const MofFolder&) {
         std::fstream image(f.image(), std::ios::in | std::ios::out | std::ios::binary);
         image.seekp(-3, std::ios::end);
         image.put('\x7f');
       },
       {L"Old"},
       {}},
      {"a truncated image",
       [](const MofFolder& f, const MofFolder&) {
         fs::resize_file(f.image(), fs::file_size(f.image()) / 2);
       },
       {L"Old"},
       {}},
      {"no image",
       [](const MofFolder& f, const MofFolder&) { fs::remove(f.image()); },
       {L"Old"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MofFolder folder;
    const MofFolder extra;
    folder.Write("a.mof", base);
    WriteImage(folder);
    c.change(folder, extra);
    std::vector<fs::path> folders = {folder.path()};
    if (c.with_extra_folder) folders.push_back(extra.path());
    EXPECT_EQ(RepositoryImage::Read(folder.image(), Sources(folders), L"TESTHOST"), nullptr);
    const auto loaded = Load(folders);
    ASSERT_NE(loaded, nullptr);
    const NamespaceSchema* root = loaded->FindNamespace(L"root");
    for (const wchar_t* name : c.present) EXPECT_NE(root->FindClass(name), nullptr) << Utf8(name);
    for (const wchar_t* name : c.absent) EXPECT_EQ(root->FindClass(name), nullptr) << Utf8(name);
    ExpectSameRepository(*Compile(folders), *loaded);
  }
}

TEST(RepositoryImage, EveryPrefixOfAnImageIsRefused) {
  const MofFolder folder;
  folder.Write("varied.mof", kVariedMof);
  WriteImage(folder);
  std::string bytes;
  {
    std::ifstream file(folder.image(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), {});
  }
  const auto key = RepositoryImage::SourceKey(Sources({folder.path()}));
  ASSERT_TRUE(key);
  ASSERT_NE(RepositoryImage::Decode(bytes, *key, L"H"), nullptr);
  EXPECT_EQ(RepositoryImage::Decode(bytes, *key + 1, L"H"), nullptr) << "another key";
  for (std::size_t size = 0; size < bytes.size(); size += 7) {
    EXPECT_EQ(RepositoryImage::Decode(bytes.substr(0, size), *key, L"H"), nullptr) << size;
  }
}

TEST(RepositoryImage, SourcesThatIncludeOtherFilesAreNotPrecompiled) {
  const MofFolder folder;
  folder.Write("a.mof", "#pragma include(\"b.inc\")\n");
  folder.Write("b.inc", "class Included { };\n");
  std::wstring error;
  EXPECT_FALSE(RepositoryImage::Write({folder.path()}, folder.image(), &error));
  EXPECT_FALSE(fs::exists(folder.image()));
  EXPECT_FALSE(error.empty());
}

TEST(RepositoryImage, TheBuildsImageIsCurrent) {
  // The build precompiles the repository beside the programs' MOF folder;
  // a build whose image is stale makes every start compile again.
  const fs::path folder = fs::path(ZX_BINARY_DIR) / "share" / "zxwmi" / "mof";
  EXPECT_NE(RepositoryImage::Read(folder / kRepositoryImageName, Sources({folder}), L"H"), nullptr);
}

}  // namespace
}  // namespace zx::cimom::test
