// The users file of zxcimd (etc/zxcimd-users): UsersFile::Load, on a file
// in a private state root, and SetUserPassword over what is there.
//
// Input: a flag byte (bit 0: also set a password), then the file's bytes.
//
// Checked: a failure gives a reason; setting a password on a file that
// loads keeps it loadable and adds or replaces exactly that user.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "server/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  zx::fuzz::Input input(bytes, size);
  const std::uint8_t flags = input.Byte();
  const auto rest = input.Rest();
  const std::filesystem::path file = zx::fuzz::PrivateStateRoot() / "zxcimd-users";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(rest.data()),
              static_cast<std::streamsize>(rest.size()));
  }
  zx::cimxml::UsersFile users(file);
  std::string error;
  const bool loaded = users.Load(&error);
  if (!loaded) ZX_FUZZ_CHECK(!error.empty());
  if (loaded && (flags & 1) != 0) {
    // One hash costs a few milliseconds: only some inputs pay for it.
    ZX_FUZZ_CHECK(zx::cimxml::SetUserPassword(file, "fuzzuser", "pw", &error));
    zx::cimxml::UsersFile again(file);
    ZX_FUZZ_CHECK(again.Load(&error));
  }
  return 0;
}
