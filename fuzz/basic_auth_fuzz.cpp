// The Basic-authorization header as the HTTP layer hands it over, before
// any authentication: ParseBasicAuthorization and IsValidUserName.
//
// Input: the header value.
//
// Checked: what parses has a user without ':' (the first colon of the
// decoded text ends the user, RFC 7617); encoding the same credentials again
// gives a header that parses to the same user and password; a valid user
// name keeps to its alphabet and length.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/auth.h"

namespace {

std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(bytes), size);
  zx::cimxml::BasicCredentials credentials;
  credentials.user = "untouched";
  if (zx::cimxml::ParseBasicAuthorization(header, &credentials)) {
    ZX_FUZZ_CHECK(credentials.user.find(':') == std::string::npos);
    zx::cimxml::BasicCredentials again;
    ZX_FUZZ_CHECK(zx::cimxml::ParseBasicAuthorization(
        "Basic " + Base64(credentials.user + ":" + credentials.password), &again));
    ZX_FUZZ_CHECK(again.user == credentials.user && again.password == credentials.password);
  }
  if (zx::cimxml::IsValidUserName(header)) {
    ZX_FUZZ_CHECK(!header.empty() && header.size() <= 64 && header.front() != '-');
    for (char c : header) ZX_FUZZ_CHECK(NameCharacter(c));
  }
  return 0;
}
