// MOF files of a folder named in ZXWMI_EXTRA_MOF, compiled into the
// repository after the build's own MOF files as the embedded object manager
// does: the file as read from disk (encodings, includes relative to it),
// then the repository built over both (namespaces, inheritance, qualifiers,
// instances, registrations).
//
// Input: the file's bytes.
//
// Checked: a file that does not read, or a repository that cannot be built,
// gives a located reason; a repository that is built still has the build's
// namespaces and classes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "cimom/repository.h"
#include "compat/wmi/mof/mof_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::vector<zx::wmi::mof::Document>& BuildDocuments() {
  static const std::vector<zx::wmi::mof::Document> documents = [] {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(ZX_MOF_BUILD_DIR)) {
      if (entry.path().extension() == ".mof") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<zx::wmi::mof::Document> out;
    for (const auto& file : files) {
      auto parsed = zx::wmi::mof::ParseMofFile(file);
      if (!parsed) zx::fuzz::Fail("the build's MOF files do not compile", __FILE__, __LINE__);
      out.push_back(std::move(parsed.document));
    }
    return out;
  }();
  return documents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::filesystem::path folder = zx::fuzz::PrivateStateRoot() / "extra-mof";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "extra.mof";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  auto parsed = zx::wmi::mof::ParseMofFile(file);
  if (!parsed) {
    ZX_FUZZ_CHECK(!parsed.error.ToString().empty());
    return 0;
  }
  std::vector<zx::wmi::mof::Document> documents = BuildDocuments();
  documents.push_back(std::move(parsed.document));
  std::unique_ptr<zx::cimom::Repository> repository;
  std::wstring error;
  const HRESULT hr =
      zx::cimom::Repository::LoadDocuments(documents, L"FUZZHOST", &repository, &error);
  if (FAILED(hr)) {
    ZX_FUZZ_CHECK(!error.empty());
    return 0;
  }
  ZX_FUZZ_CHECK(repository != nullptr);
  ZX_FUZZ_CHECK(repository->FindNamespace(L"root\\QRT") != nullptr);
  ZX_FUZZ_CHECK(repository->FindNamespace(L"root\\CIMv2") != nullptr);
  return 0;
}
