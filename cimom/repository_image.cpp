#include "cimom/repository_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

#include "cimom/system_classes.h"
#include "compat/win32/text.h"
#include "compat/wmi/class_codec.h"
#include "compat/wmi/class_object.h"
#include "compat/wmi/mof/mof_parser.h"

namespace zx::cimom {

namespace {

using com::ComPtr;
using com::Variant;
using wmi::ByteReader;
using wmi::ByteWriter;
using wmi::ClassCodec;

constexpr std::array<char, 8> kMagic = {'Z', 'X', 'R', 'E', 'P', 'O', '\r', '\n'};
// Raised whenever the layout below or of ClassCodec changes.
constexpr std::uint32_t kFormat = 2;
// Files larger than this are not images.
constexpr std::size_t kMaxImageBytes = 64u << 20;
// The server name a repository is compiled on for its image; classes take
// the loader's instead.
constexpr std::wstring_view kCompileServer = L"PRECOMPILED";

struct Header {
  std::array<char, 8> magic;
  std::uint32_t format;
  std::uint32_t wchar_size;
  std::uint64_t key;
  std::uint64_t payload_size;
  std::uint64_t checksum;  // of the payload
};

// A damaged image is refused before anything is decoded from it: a 64-bit
// hash over the payload, a word at a time.
std::uint64_t Checksum(std::string_view bytes) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull ^ bytes.size();
  auto mix = [&state](std::uint64_t word) {
    state = (state ^ word) * 0xff51afd7ed558ccdull;
    state ^= state >> 32;
  };
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= bytes.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof(word));
    mix(word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  mix(tail);
  return state;
}

// A 64-bit multiply-and-shift hash (FNV's prime and offset), for the key
// that tells a stale image from a current one.
class Hash {
 public:
  // Eight bytes at a time, the rest one by one.
  void Add(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= bytes.size(); i += sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, sizeof(word));
      Mix(word);
    }
    for (; i < bytes.size(); ++i) Mix(static_cast<unsigned char>(bytes[i]));
  }
  template <typename T>
  void AddValue(T value) {
    Add(std::string_view(reinterpret_cast<const char*>(&value), sizeof(T)));
  }
  std::uint64_t value() const { return state_; }

 private:
  void Mix(std::uint64_t word) {
    state_ = (state_ ^ word) * 0x100000001b3ull;
    state_ ^= state_ >> 29;
  }

  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

// A file's bytes in memory that is not cleared before the read fills it.
struct FileBytes {
  std::shared_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The whole file in *out; false when it cannot be read or is larger than
// `limit`. The buffer is reused when it is large enough.
bool ReadWhole(const std::filesystem::path& path, std::size_t limit, FileBytes* out,
               std::size_t* capacity = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<std::uint64_t>(st.st_size) <= limit;
  if (ok) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (!out->data || capacity == nullptr || *capacity < size) {
      out->data = std::make_shared_for_overwrite<char[]>(std::max<std::size_t>(size, 1));
      if (capacity != nullptr) *capacity = std::max<std::size_t>(size, 1);
    }
    out->size = size;
    std::size_t done = 0;
    while (ok && done < size) {
      const ssize_t got = ::read(fd, out->data.get() + done, size - done);
      if (got < 0 && errno == EINTR) continue;
      ok = got > 0;
      if (ok) done += static_cast<std::size_t>(got);
    }
    // A file that grew while read is not what was measured.
    char extra = 0;
    ok = ok && ::read(fd, &extra, 1) == 0;
  }
  ::close(fd);
  return ok;
}

bool EncodeInstance(IWbemClassObject* instance, ByteWriter* out) {
  wmi::ObjectSnapshot snapshot;
  if (FAILED(wmi::SnapshotObject(instance, &snapshot)) || snapshot.is_class) return false;
  out->PutString(snapshot.definition->name());
  std::uint32_t assigned = 0;
  for (const bool put : snapshot.assigned) {
    if (put) ++assigned;
  }
  out->Put(assigned);
  for (std::size_t i = 0; i < snapshot.values.size(); ++i) {
    if (!snapshot.assigned[i]) continue;
    out->Put(static_cast<std::uint32_t>(i));
    if (!ClassCodec::EncodeValue(snapshot.values[i], out)) return false;
  }
  return true;
}

// The instance, or null (and `in` failed).
// `class_index` and `classes` are those of the namespace being decoded.
ComPtr<IWbemClassObject> DecodeInstance(
    ByteReader* in, const std::unordered_map<std::wstring, std::size_t>& class_index,
    const std::vector<std::shared_ptr<const wmi::ClassDefinition>>& classes) {
  std::wstring class_name;
  std::uint32_t count = 0;
  if (!in->GetString(&class_name) || !in->GetCount(&count, sizeof(std::uint32_t))) return {};
  const auto found = class_index.find(FoldName(class_name));
  const auto definition = found == class_index.end() ? nullptr : classes[found->second];
  if (!definition) {
    in->Fail();
    return {};
  }
  ComPtr<IWbemClassObject> class_object;
  ComPtr<IWbemClassObject> instance;
  if (FAILED(wmi::CreateClassObject(definition, &class_object)) ||
      FAILED(class_object->SpawnInstance(0, &instance))) {
    in->Fail();
    return {};
  }
  const auto& properties = definition->properties();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t index = 0;
    Variant value;
    if (!in->Get(&index) || index >= properties.size() || !ClassCodec::DecodeValue(in, &value) ||
        FAILED(instance->Put(properties[index].name.c_str(), 0, &value, 0))) {
      in->Fail();
      return {};
    }
  }
  return instance;
}

enum ProviderFlag : std::uint8_t {
  kInstance = 1,
  kMethod = 2,
  kGet = 4,
  kPut = 8,
  kDelete = 16,
  kEnumeration = 32,
};

}  // namespace

HRESULT RepositoryImage::ListSources(const std::vector<std::filesystem::path>& folders,
                                     std::vector<std::vector<std::filesystem::path>>* out,
                                     std::wstring* error) {
  out->clear();
  for (const std::filesystem::path& folder : folders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      if (error != nullptr) {
        *error = L"the MOF folder " + text::FromUtf8(folder.string()) + L" does not exist";
      }
      return WBEM_E_NOT_FOUND;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::wstring extension = FoldName(text::FromUtf8(entry.path().extension().string()));
      if (extension == L".mof" && entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    if (ec) {
      if (error != nullptr) {
        *error = L"cannot read the MOF folder " + text::FromUtf8(folder.string()) + L": " +
                 text::FromUtf8(ec.message());
      }
      return WBEM_E_FAILED;
    }
    std::sort(files.begin(), files.end());
    out->push_back(std::move(files));
  }
  return S_OK;
}

std::optional<std::uint64_t> RepositoryImage::SourceKey(
    const std::vector<std::vector<std::filesystem::path>>& sources) {
  Hash hash;
  hash.AddValue(kFormat);
  hash.AddValue(static_cast<std::uint32_t>(sizeof(wchar_t)));
  const std::string_view system = SystemClassesMof();
  hash.AddValue(static_cast<std::uint64_t>(system.size()));
  hash.Add(system);
  hash.AddValue(static_cast<std::uint64_t>(sources.size()));
  FileBytes bytes;
  std::size_t capacity = 0;
  for (const auto& folder : sources) {
    hash.AddValue(static_cast<std::uint64_t>(folder.size()));
    for (const std::filesystem::path& file : folder) {
      const std::string name = file.filename().string();
      if (!ReadWhole(file, wmi::mof::ParseOptions{}.max_input_bytes, &bytes, &capacity)) {
        return std::nullopt;
      }
      hash.AddValue(static_cast<std::uint64_t>(name.size()));
      hash.Add(name);
      hash.AddValue(static_cast<std::uint64_t>(bytes.size));
      hash.Add(bytes.view());
    }
  }
  return hash.value();
}

bool RepositoryImage::EncodeNamespace(const NamespaceSchema& schema, std::wstring_view server,
                                      ByteWriter* out) {
  out->Put(static_cast<std::uint32_t>(schema.classes_.size()));
  for (const auto& definition : schema.classes_) {
    if (!ClassCodec::EncodeClass(*definition, server, out)) return false;
  }
  // Static instances by class, in the classes' load order so that the file
  // does not depend on a hash map's order.
  std::uint32_t lists = 0;
  for (const auto& definition : schema.classes_) {
    if (schema.statics_.count(FoldName(definition->name())) != 0) ++lists;
  }
  if (lists != schema.statics_.size()) return false;
  out->Put(lists);
  for (const auto& definition : schema.classes_) {
    const auto found = schema.statics_.find(FoldName(definition->name()));
    if (found == schema.statics_.end()) continue;
    out->PutString(found->first);
    out->Put(static_cast<std::uint32_t>(found->second.size()));
    for (const auto& instance : found->second) {
      if (!EncodeInstance(instance.Get(), out)) return false;
    }
  }
  out->Put(static_cast<std::uint32_t>(schema.providers_.size()));
  for (const ProviderRegistration& registration : schema.providers_) {
    out->PutString(registration.name);
    out->Put(registration.clsid);
    const auto flags = static_cast<std::uint8_t>(
        (registration.instance_provider ? kInstance : 0) |
        (registration.method_provider ? kMethod : 0) | (registration.supports_get ? kGet : 0) |
        (registration.supports_put ? kPut : 0) | (registration.supports_delete ? kDelete : 0) |
        (registration.supports_enumeration ? kEnumeration : 0));
    out->Put(flags);
  }
  return true;
}

bool RepositoryImage::DecodeNamespace(std::string_view bytes, std::wstring_view server,
                                      NamespaceSchema* schema) {
  ByteReader in(bytes);
  std::uint32_t count = 0;
  if (!in.GetCount(&count, sizeof(std::uint32_t))) return false;
  schema->classes_.reserve(count);
  for (std::uint32_t c = 0; c < count; ++c) {
    std::shared_ptr<wmi::ClassDefinition> definition;
    if (!ClassCodec::DecodeClass(&in, server, &definition)) return false;
    schema->class_index_[FoldName(definition->name())] = schema->classes_.size();
    schema->classes_.push_back(std::move(definition));
  }
  if (!in.GetCount(&count, sizeof(std::uint32_t))) return false;
  for (std::uint32_t l = 0; l < count; ++l) {
    std::wstring class_key;
    std::uint32_t instances = 0;
    if (!in.GetString(&class_key) || !in.GetCount(&instances, sizeof(std::uint32_t))) {
      return false;
    }
    auto& list = schema->statics_[class_key];
    list.reserve(instances);
    for (std::uint32_t i = 0; i < instances; ++i) {
      ComPtr<IWbemClassObject> instance =
          DecodeInstance(&in, schema->class_index_, schema->classes_);
      if (!instance) return false;
      list.push_back(std::move(instance));
    }
  }
  if (!in.GetCount(&count, sizeof(std::uint32_t))) return false;
  schema->providers_.resize(count);
  for (std::uint32_t p = 0; p < count; ++p) {
    ProviderRegistration& registration = schema->providers_[p];
    std::uint8_t flags = 0;
    if (!in.GetString(&registration.name) || !in.Get(&registration.clsid) || !in.Get(&flags)) {
      return false;
    }
    registration.instance_provider = (flags & kInstance) != 0;
    registration.method_provider = (flags & kMethod) != 0;
    registration.supports_get = (flags & kGet) != 0;
    registration.supports_put = (flags & kPut) != 0;
    registration.supports_delete = (flags & kDelete) != 0;
    registration.supports_enumeration = (flags & kEnumeration) != 0;
    schema->provider_index_[FoldName(registration.name)] = p;
  }
  return in.ok() && in.at_end();
}

void RepositoryImage::FillFromSources(const Sources& sources, std::wstring_view server,
                                      NamespaceSchema* schema) {
  schema->classes_.clear();
  schema->class_index_.clear();
  schema->statics_.clear();
  schema->providers_.clear();
  schema->provider_index_.clear();
  std::vector<wmi::mof::Document> documents;
  for (const auto& folder : sources) {
    for (const std::filesystem::path& file : folder) {
      auto parsed = wmi::mof::ParseMofFile(file);
      if (!parsed) return;
      documents.push_back(std::move(parsed.document));
    }
  }
  std::unique_ptr<Repository> compiled;
  if (FAILED(Repository::LoadDocuments(documents, server, &compiled, nullptr))) return;
  for (auto& other : compiled->namespaces_) {
    if (other->name_ != schema->name_) continue;
    schema->classes_ = std::move(other->classes_);
    schema->class_index_ = std::move(other->class_index_);
    schema->statics_ = std::move(other->statics_);
    schema->providers_ = std::move(other->providers_);
    schema->provider_index_ = std::move(other->provider_index_);
  }
}

std::optional<std::string> RepositoryImage::Encode(const Repository& repository,
                                                   std::uint64_t key) {
  ByteWriter payload;
  const std::wstring_view server = repository.server();
  payload.Put(static_cast<std::uint32_t>(repository.namespaces_.size()));
  for (const auto& schema : repository.namespaces_) {
    payload.PutString(schema->name_);
    payload.Put(static_cast<std::uint32_t>(schema->components_.size()));
    for (const std::wstring& component : schema->components_) payload.PutString(component);
    ByteWriter section;
    if (!EncodeNamespace(*schema, server, &section)) return std::nullopt;
    payload.Put(static_cast<std::uint64_t>(section.bytes().size()));
    payload.PutBytes(section.bytes().data(), section.bytes().size());
  }
  Header header{kMagic,
                kFormat,
                static_cast<std::uint32_t>(sizeof(wchar_t)),
                key,
                payload.bytes().size(),
                Checksum(payload.bytes())};
  std::string bytes(sizeof(header), '\0');
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes += payload.bytes();
  return bytes;
}

std::unique_ptr<Repository> RepositoryImage::Decode(std::string bytes, std::uint64_t key,
                                                    std::wstring_view server,
                                                    const Sources& sources) {
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view(*kept);
  return DecodeKept(kept, view, key, server, sources);
}

std::unique_ptr<Repository> RepositoryImage::DecodeKept(const std::shared_ptr<const void>& kept,
                                                        std::string_view bytes, std::uint64_t key,
                                                        std::wstring_view server,
                                                        const Sources& sources) {
  Header header{};
  if (bytes.size() < sizeof(header)) return nullptr;
  std::memcpy(&header, bytes.data(), sizeof(header));
  const std::string_view payload = bytes.substr(sizeof(header));
  if (header.magic != kMagic || header.format != kFormat || header.wchar_size != sizeof(wchar_t) ||
      header.key != key || header.payload_size != payload.size() ||
      header.checksum != Checksum(payload)) {
    return nullptr;
  }
  // The namespaces' contents are decoded when first read, from the bytes
  // kept for them; should one fail to decode after all, it is compiled
  // from the sources instead.
  const auto shared_sources = std::make_shared<const Sources>(sources);
  ByteReader in(payload);
  auto repository = std::unique_ptr<Repository>(new Repository());
  repository->server_ = server;
  std::uint32_t namespaces = 0;
  if (!in.GetCount(&namespaces, sizeof(std::uint32_t))) return nullptr;
  for (std::uint32_t n = 0; n < namespaces; ++n) {
    std::wstring name;
    std::uint32_t count = 0;
    if (!in.GetString(&name) || !in.GetCount(&count, sizeof(std::uint32_t))) return nullptr;
    auto schema = std::make_unique<NamespaceSchema>(std::move(name));
    schema->components_.resize(count);
    for (std::wstring& component : schema->components_) {
      if (!in.GetString(&component)) return nullptr;
    }
    std::uint64_t size = 0;
    if (!in.Get(&size) || size > kMaxImageBytes) return nullptr;
    std::string_view section = payload;
    const std::size_t offset = section.size() - in.remaining();
    if (!in.Skip(static_cast<std::size_t>(size))) return nullptr;
    section = section.substr(offset, static_cast<std::size_t>(size));
    schema->pending_ = std::make_unique<NamespaceSchema::Pending>();
    schema->pending_->fill = [kept, section, server = std::wstring(server),
                              shared_sources](NamespaceSchema& target) {
      if (!DecodeNamespace(section, server, &target)) {
        FillFromSources(*shared_sources, server, &target);
      }
    };
    repository->namespaces_.push_back(std::move(schema));
  }
  if (!in.ok() || !in.at_end()) return nullptr;
  return repository;
}

std::unique_ptr<Repository> RepositoryImage::Read(
    const std::filesystem::path& image,
    const std::vector<std::vector<std::filesystem::path>>& sources, std::wstring_view server) {
  FileBytes bytes;
  if (!ReadWhole(image, kMaxImageBytes, &bytes)) return nullptr;
  const auto key = SourceKey(sources);
  if (!key) return nullptr;
  const std::string_view view = bytes.view();
  return DecodeKept(bytes.data, view, *key, server, sources);
}

bool RepositoryImage::Write(const std::vector<std::filesystem::path>& folders,
                            const std::filesystem::path& output, std::wstring* error) {
  std::vector<std::vector<std::filesystem::path>> sources;
  if (FAILED(ListSources(folders, &sources, error))) return false;
  const auto key = SourceKey(sources);
  if (!key) {
    *error = L"cannot read the MOF files";
    return false;
  }
  // Included files would lie outside the key: such sources are refused.
  wmi::mof::ParseOptions options;
  options.allow_include = false;
  std::vector<wmi::mof::Document> documents;
  for (const auto& folder : sources) {
    for (const std::filesystem::path& file : folder) {
      auto parsed = wmi::mof::ParseMofFile(file, options);
      if (!parsed) {
        *error = text::FromUtf8(parsed.error.ToString());
        return false;
      }
      documents.push_back(std::move(parsed.document));
    }
  }
  std::unique_ptr<Repository> repository;
  if (FAILED(Repository::LoadDocuments(documents, kCompileServer, &repository, error))) {
    return false;
  }
  const auto bytes = Encode(*repository, *key);
  if (!bytes) {
    *error = L"the repository holds a value the image cannot keep";
    return false;
  }
  // Written beside the target and renamed over it, so that a reader never
  // sees half a file.
  std::filesystem::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!file.flush()) {
      *error = L"cannot write " + text::FromUtf8(temporary.string());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, output, ec);
  if (ec) {
    *error =
        L"cannot write " + text::FromUtf8(output.string()) + L": " + text::FromUtf8(ec.message());
    return false;
  }
  return true;
}

}  // namespace zx::cimom
