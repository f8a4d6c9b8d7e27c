#include "server/auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace zx::cimxml {

namespace {

constexpr auto kRememberFor = std::chrono::seconds(60);
constexpr std::size_t kMaxRemembered = 256;

// Basic credentials in base64, decoded by OpenSSL. The padding is optional
// here (some clients leave it off) and OpenSSL's block decoder wants it, so
// it is put back first; a '=' anywhere but at the end, or a lone digit left
// over, is malformed.
bool DecodeBase64(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return false;
  if (text.empty()) {
    out->clear();
    return true;
  }
  const std::size_t padding = (4 - text.size() % 4) % 4;
  std::string padded(text);
  padded.append(padding, '=');
  std::string decoded(padded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(padded.data()),
                                     static_cast<int>(padded.size()));
  // EVP_DecodeBlock also skips blanks around the text; credentials have none.
  if (length < 0 || text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  decoded.resize(static_cast<std::size_t>(length) - padding);
  *out = std::move(decoded);
  return true;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A hash that no password matches, of the preferred method, so that an
// unknown user costs one crypt like a known one.
const std::string& DummyHash() {
  static const std::string hash = HashPassword("no password matches this one");
  return hash;
}

std::string Digest(std::string_view secret, std::string_view user, std::string_view password) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  const char separator = '\0';
  EVP_DigestUpdate(ctx.get(), secret.data(), secret.size());
  EVP_DigestUpdate(ctx.get(), user.data(), user.size());
  EVP_DigestUpdate(ctx.get(), &separator, 1);
  EVP_DigestUpdate(ctx.get(), password.data(), password.size());
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &length) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md.data()), length);
}

// A crypt(3) string is printable ASCII without blanks. Anything else (a
// second carriage return, a NUL, a trailing blank) no password matches, and
// a file written back with it would not read again.
bool IsHashText(std::string_view hash) {
  if (hash.empty()) return false;
  for (const char c : hash) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte > '~') return false;
  }
  return true;
}

bool ReadUsers(const std::filesystem::path& file, std::map<std::string, std::string>* out,
               std::string* error, bool missing_is_empty) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (missing_is_empty && !std::filesystem::exists(file, ec)) {
      out->clear();
      return true;
    }
    if (error != nullptr) *error = "cannot read " + file.string();
    return false;
  }
  std::map<std::string, std::string> users;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !IsValidUserName(line.substr(0, colon)) ||
        !IsHashText(std::string_view(line).substr(colon + 1))) {
      if (error != nullptr) {
        *error = file.string() + ", line " + std::to_string(number) + ": expected user:hash";
      }
      return false;
    }
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  *out = std::move(users);
  return true;
}

}  // namespace

bool ParseBasicAuthorization(std::string_view header, BasicCredentials* out) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  constexpr std::string_view kScheme = "basic";
  if (header.size() <= kScheme.size() || header[kScheme.size()] != ' ') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = header[i];
    if (static_cast<char>(c | 0x20) != kScheme[i]) return false;
  }
  std::string_view token = header.substr(kScheme.size() + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  std::string decoded;
  if (token.empty() || !DecodeBase64(token, &decoded)) return false;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  out->user = decoded.substr(0, colon);
  out->password = decoded.substr(colon + 1);
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return true;
}

bool IsValidUserName(std::string_view user) {
  if (user.empty() || user.size() > 64 || user.front() == '-') return false;
  for (char c : user) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return {};
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // A null prefix asks for the library's preferred method; null random
  // bytes ask it to draw them from the operating system.
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt.data(), static_cast<int>(salt.size())) ==
      nullptr) {
    return {};
  }
  auto data = std::make_unique<crypt_data>();
  const std::string plain(password);
  const char* hash = crypt_rn(plain.c_str(), salt.data(), data.get(), sizeof(crypt_data));
  std::string result = (hash != nullptr && hash[0] != '*') ? std::string(hash) : std::string();
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  if (password.find('\0') != std::string_view::npos || hash.empty()) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string plain(password);
  const std::string setting(hash);
  const char* computed = crypt_rn(plain.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  const bool match =
      computed != nullptr && computed[0] != '*' && ConstantTimeEquals(computed, hash);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

bool SetUserPassword(const std::filesystem::path& file, std::string_view user,
                     std::string_view password, std::string* error) {
  const auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (!IsValidUserName(user)) {
    return fail("a user name is 1 to 64 letters, digits, '.', '_' or '-'");
  }
  if (password.empty()) return fail("the password is empty");
  if (password.find('\0') != std::string_view::npos) return fail("the password holds a NUL byte");
  std::map<std::string, std::string> users;
  std::string read_error;
  if (!ReadUsers(file, &users, &read_error, true)) return fail(read_error);
  const std::string hash = HashPassword(password);
  if (hash.empty()) return fail("the crypt library could not hash the password");
  users[std::string(user)] = hash;

  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path temporary = file.string() + ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot write " + temporary.string());
  ::fchmod(fd, 0600);
  std::string text = "# zxcimd users: user:crypt-hash\n";
  for (const auto& [name, value] : users) text += name + ":" + value + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail("cannot write " + temporary.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return fail("cannot write " + temporary.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail("cannot replace " + file.string());
  }
  return true;
}

UsersFile::UsersFile(std::filesystem::path file) : file_(std::move(file)) {
  std::array<unsigned char, 32> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    // Without a secret nothing is remembered: every check runs crypt.
    secret_.clear();
  } else {
    secret_.assign(reinterpret_cast<const char*>(secret.data()), secret.size());
  }
}

bool UsersFile::Load(std::string* error) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> users;
  if (!ReadUsers(file_, &users, error, false)) return false;
  hashes_ = std::move(users);
  struct stat info {};
  if (::stat(file_.c_str(), &info) == 0) {
    mtime_ns_ = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    size_ = static_cast<std::int64_t>(info.st_size);
  }
  verified_.clear();
  return true;
}

void UsersFile::ReloadIfChanged() {
  struct stat info {};
  std::int64_t mtime = -1;
  std::int64_t size = -1;
  if (::stat(file_.c_str(), &info) == 0) {
    mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    size = static_cast<std::int64_t>(info.st_size);
  }
  if (mtime == mtime_ns_ && size == size_) return;
  std::map<std::string, std::string> users;
  // A file that vanished or went bad keeps nobody in: no stale password
  // stays valid.
  if (!ReadUsers(file_, &users, nullptr, false)) users.clear();
  hashes_ = std::move(users);
  mtime_ns_ = mtime;
  size_ = size;
  verified_.clear();
}

bool UsersFile::Check(std::string_view user, std::string_view password) {
  std::string hash;
  std::string digest;
  {
    std::lock_guard lock(mutex_);
    ReloadIfChanged();
    const auto now = std::chrono::steady_clock::now();
    if (!secret_.empty()) {
      digest = Digest(secret_, user, password);
      auto it = verified_.find(digest);
      if (it != verified_.end()) {
        if (now < it->second) return true;
        verified_.erase(it);
      }
    }
    auto found = hashes_.find(std::string(user));
    if (found != hashes_.end()) hash = found->second;
  }
  const bool known = !hash.empty();
  const bool match = VerifyPassword(password, known ? hash : DummyHash()) && known;
  if (match && !digest.empty()) {
    std::lock_guard lock(mutex_);
    if (verified_.size() >= kMaxRemembered) verified_.clear();
    verified_[digest] = std::chrono::steady_clock::now() + kRememberFor;
  }
  return match;
}

}  // namespace zx::cimxml
