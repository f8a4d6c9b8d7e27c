// HTTP Basic authentication (RFC 7617) against a users file of salted
// password hashes made with the system's crypt library.
//
// The users file holds one "user:hash" a line; '#' starts a comment line.
// Hashes are crypt(3) strings with the library's preferred method and a
// fresh random salt each. The file is written with owner-only permissions,
// through a temporary file renamed into place, so that a reader never sees
// half a file.
//
// Passwords are never logged, never kept in memory beyond the check, and
// compared in constant time; an unknown user costs as much as a known one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zx::cimxml {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// "Basic dXNlcjpwYXNz" into user and password; false for another scheme or
// malformed text.
bool ParseBasicAuthorization(std::string_view header, BasicCredentials* out);

// Letters, digits, '.', '_' and '-', 1 to 64 characters, not starting with
// '-'.
bool IsValidUserName(std::string_view user);

// A new crypt(3) hash of `password`; empty when the library fails.
std::string HashPassword(std::string_view password);
bool VerifyPassword(std::string_view password, std::string_view hash);

// Sets or replaces `user`'s password in `file` (created when missing, mode
// 0600). False with a reason.
bool SetUserPassword(const std::filesystem::path& file, std::string_view user,
                     std::string_view password, std::string* error);

class UsersFile {
 public:
  explicit UsersFile(std::filesystem::path file);

  // Loads the file; false with a reason when it cannot be read or a line is
  // malformed. Check() re-reads the file whenever it changes.
  bool Load(std::string* error);

  // Whether the credentials match. Successful checks are remembered for a
  // minute (keyed by a salted digest, never the password itself) so that a
  // client sending a request a millisecond does not pay for crypt each time.
  bool Check(std::string_view user, std::string_view password);

  const std::filesystem::path& file() const { return file_; }

 private:
  void ReloadIfChanged();

  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, std::string> hashes_;
  std::int64_t mtime_ns_ = -2;
  std::int64_t size_ = -2;
  std::string secret_;  // salt of the remembered digests
  std::map<std::string, std::chrono::steady_clock::time_point> verified_;
};

}  // namespace zx::cimxml
