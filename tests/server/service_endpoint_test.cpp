// The root's service endpoint: whether a service answers on a socket path,
// and the impersonation level a request of the local socket runs at.
#include "server/service_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/scratch_dir.h"

namespace zx::cimxml {
namespace {

using platform::ImpersonationLevel;

// A socket bound at `path`, listening or not.
class BoundSocket {
 public:
  BoundSocket(const std::filesystem::path& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
  }
  ~BoundSocket() { ::close(fd_); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

TEST(ServiceEndpoint, TheSocketOfARootIsInItsRunFolder) {
  EXPECT_EQ(ServiceSocketPath("/var/lib/zxwmi"), "/var/lib/zxwmi/run/zxcimd.sock");
}

TEST(ServiceEndpoint, AnswersOnlyWhileAServerListens) {
  zx::test::ScratchDir dir("zxsocket");
  const auto socket = dir.path() / "zxcimd.sock";
  EXPECT_FALSE(ServiceAnswers(socket)) << "no file";
  {
    BoundSocket listening(socket, true);
    EXPECT_TRUE(ServiceAnswers(socket));
  }
  EXPECT_FALSE(ServiceAnswers(socket)) << "the file a server left behind";
  std::filesystem::remove(socket);
  {
    BoundSocket bound(socket, false);
    EXPECT_FALSE(ServiceAnswers(socket)) << "bound, not listening";
  }
  std::filesystem::remove(socket);
  std::ofstream(socket) << "not a socket";
  EXPECT_FALSE(ServiceAnswers(socket));
  EXPECT_FALSE(ServiceAnswers(dir.path() / std::string(200, 'x'))) << "too long for an address";
  EXPECT_FALSE(ServiceAnswers(""));
}

TEST(ServiceEndpoint, LevelNamesReadBack) {
  for (const auto level : {ImpersonationLevel::kAnonymous, ImpersonationLevel::kIdentify,
                           ImpersonationLevel::kImpersonate, ImpersonationLevel::kDelegate}) {
    EXPECT_EQ(ParseImpersonationLevel(ImpersonationLevelName(level)), level);
  }
  for (const char* bad : {"", "Identify", "impersonate ", "3", "none"}) {
    EXPECT_EQ(ParseImpersonationLevel(bad), std::nullopt) << bad;
  }
}

TEST(ServiceEndpoint, TheStatedLevelIsTakenUpToTheCeiling) {
  struct Case {
    std::optional<ImpersonationLevel> requested;
    ImpersonationLevel ceiling;
    ImpersonationLevel carried;
  };
  const auto kA = ImpersonationLevel::kAnonymous;
  const auto kI = ImpersonationLevel::kIdentify;
  const auto kM = ImpersonationLevel::kImpersonate;
  const auto kD = ImpersonationLevel::kDelegate;
  const Case cases[] = {
      {std::nullopt, kD, kM},  // nothing stated: the fallback
      {kA, kD, kA},           {kI, kD, kI}, {kM, kD, kM},
      {kD, kD, kD},           {kD, kI, kI},  // an anonymous client never above identify
      {kM, kI, kI},           {kA, kI, kA}, {std::nullopt, kI, kI},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CarriedImpersonationLevel(c.requested, kM, c.ceiling), c.carried)
        << (c.requested ? ImpersonationLevelName(*c.requested) : "none") << " under "
        << ImpersonationLevelName(c.ceiling);
  }
}

}  // namespace
}  // namespace zx::cimxml
