// The precompiled repository: a repository compiled from MOF folders at
// build time and kept as one file, which Repository::Load reads in one go
// instead of compiling the folders again.
//
// The file sits in the first MOF folder as `repository.image` and carries
// the key of the sources it was compiled from: a hash over the format, the
// system classes and, folder by folder, the name and bytes of every *.mof
// file in the order Load reads them. Load uses the file only when the key
// of the folders it is given is the same, so a MOF file changed, added or
// removed since (or further folders such as ZXWMI_EXTRA_MOF's) makes it
// compile at run time as before; so does a file that is damaged, written by
// another kind of build, or missing.
//
// What the file holds is exactly what the compile builds: the namespaces in
// order, every class definition as the builder left it, the static
// instances with the values their declarations put, and the provider
// registrations. The server name is not stored: classes take the one Load
// is given. Load checks the whole file (its key, size and a checksum) at
// once but decodes a namespace only when it is first read, so a request
// in root\QRT never builds the system classes of the other namespaces. Sources that include other
// files (`#pragma include`) are not precompiled, since the key could not cover what they include.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cimom/repository.h"
#include "compat/com/types.h"

namespace zx::wmi {
class ByteWriter;
}

namespace zx::cimom {

inline constexpr std::string_view kRepositoryImageName = "repository.image";

class RepositoryImage {
 public:
  // The *.mof files of each folder, in the order Load compiles them.
  using Sources = std::vector<std::vector<std::filesystem::path>>;

  // The *.mof files of each folder in the order Load compiles them (names
  // compared as bytes). WBEM_E_NOT_FOUND for a folder that does not exist,
  // WBEM_E_FAILED when one cannot be listed; *error says which.
  static HRESULT ListSources(const std::vector<std::filesystem::path>& folders, Sources* out,
                             std::wstring* error);
  // The key of those sources; nullopt when one cannot be read.
  static std::optional<std::uint64_t> SourceKey(const Sources& sources);

  // The file's bytes for `repository`, compiled from sources of that key;
  // nullopt when it holds something the file cannot (an embedded object).
  static std::optional<std::string> Encode(const Repository& repository, std::uint64_t key);
  // The repository a file's bytes hold, on `server`; null when the bytes
  // are not an image of sources of that key, or are damaged. Each
  // namespace's contents are decoded when first read; `sources` are what
  // one is compiled from instead should its part not decode after all.
  static std::unique_ptr<Repository> Decode(std::string bytes, std::uint64_t key,
                                            std::wstring_view server, const Sources& sources = {});

  // The repository in `image` if it was compiled from `sources`, else null
  // (no file, another key, damaged).
  static std::unique_ptr<Repository> Read(const std::filesystem::path& image,
                                          const Sources& sources, std::wstring_view server);
  // Compiles `folders` and writes the image into `output`; false with a
  // reason when the sources do not compile, include other files, or the
  // file cannot be written.
  static bool Write(const std::vector<std::filesystem::path>& folders,
                    const std::filesystem::path& output, std::wstring* error);

 private:
  // Decode of `bytes`, which `kept` holds alive for the namespaces decoded
  // later.
  static std::unique_ptr<Repository> DecodeKept(const std::shared_ptr<const void>& kept,
                                                std::string_view bytes, std::uint64_t key,
                                                std::wstring_view server, const Sources& sources);
  static bool EncodeNamespace(const NamespaceSchema& schema, std::wstring_view server,
                              wmi::ByteWriter* out);
  static bool DecodeNamespace(std::string_view bytes, std::wstring_view server,
                              NamespaceSchema* schema);
  static void FillFromSources(const Sources& sources, std::wstring_view server,
                              NamespaceSchema* schema);
};

}  // namespace zx::cimom
