#include "server/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/scratch_dir.h"

namespace zx::cimxml {
namespace {

using TempDir = zx::test::ScratchDir;

TEST(CimAuthBasic, ParsesTheHeader) {
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"basic YWxpY2U6czNjcmV0", true, "alice", "s3cret"},
      {"Basic   YWxpY2U6czNjcmV0  ", true, "alice", "s3cret"},
      {"Basic YWxpY2U6YTpiOmM=", true, "alice", "a:b:c"},  // colons after the first belong to it
      {"Basic YWxpY2U6", true, "alice", ""},
      {"Basic YWxpY2U6YTpiOmM", true, "alice", "a:b:c"},  // the padding left off
      {"Basic YWxp=2U6czNjcmV0", false, "", ""},          // '=' inside
      {"Basic YWxpY2U6c", false, "", ""},                 // a lone digit left over
      {"Basic YWxpY2U=", false, "", ""},                  // no colon
      {"Basic ****", false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer YWxpY2U6czNjcmV0", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    BasicCredentials credentials;
    ASSERT_EQ(ParseBasicAuthorization(c.header, &credentials), c.ok) << c.header;
    if (!c.ok) continue;
    EXPECT_EQ(credentials.user, c.user) << c.header;
    EXPECT_EQ(credentials.password, c.password) << c.header;
  }
}

TEST(CimAuthBasic, UserNames) {
  for (const char* good : {"alice", "a.b_c-d", "X9", "u"})
    EXPECT_TRUE(IsValidUserName(good)) << good;
  for (const char* bad : {"", "-x", "a:b", "a b", "ü", "a/b",
                          "1234567890123456789012345678901234567890123456789012345678901234x"}) {
    EXPECT_FALSE(IsValidUserName(bad)) << bad;
  }
}

TEST(CimAuthHash, SaltedHashesVerifyOnlyTheirPassword) {
  const std::string a = HashPassword("s3cret");
  const std::string b = HashPassword("s3cret");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front(), '$');
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_TRUE(VerifyPassword("s3cret", a));
  EXPECT_TRUE(VerifyPassword("s3cret", b));
  EXPECT_FALSE(VerifyPassword("s3cret ", a));
  EXPECT_FALSE(VerifyPassword("", a));
  EXPECT_FALSE(VerifyPassword("s3cret", ""));
  EXPECT_FALSE(VerifyPassword("s3cret", "not a hash"));
  EXPECT_TRUE(HashPassword(std::string("a\0b", 3)).empty());
}

TEST(CimAuthUsersFile, PasswdCreatesAnOwnerOnlyFileAndReplacesEntries) {
  TempDir dir;
  const auto file = dir.path() / "etc" / "users";
  std::string error;
  ASSERT_TRUE(SetUserPassword(file, "alice", "one", &error)) << error;
  ASSERT_TRUE(SetUserPassword(file, "bob", "two", &error)) << error;
  ASSERT_TRUE(SetUserPassword(file, "alice", "three", &error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("three"), std::string::npos);          // hashes only
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);  // header, alice, bob

  UsersFile users(file);
  ASSERT_TRUE(users.Load(&error)) << error;
  EXPECT_TRUE(users.Check("alice", "three"));
  EXPECT_FALSE(users.Check("alice", "one"));
  EXPECT_TRUE(users.Check("bob", "two"));
  EXPECT_FALSE(users.Check("carol", "two"));
  EXPECT_FALSE(users.Check("Alice", "three"));  // user names are exact
}

TEST(CimAuthUsersFile, RefusesBadInputAndKeepsTheFile) {
  TempDir dir;
  const auto file = dir.path() / "users";
  std::string error;
  ASSERT_TRUE(SetUserPassword(file, "alice", "one", &error));
  EXPECT_FALSE(SetUserPassword(file, "bad:name", "x", &error));
  EXPECT_FALSE(SetUserPassword(file, "alice", "", &error));
  UsersFile users(file);
  ASSERT_TRUE(users.Load(&error));
  EXPECT_TRUE(users.Check("alice", "one"));

  std::ofstream(dir.path() / "broken") << "alice\n";
  UsersFile broken(dir.path() / "broken");
  EXPECT_FALSE(broken.Load(&error));
  EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  EXPECT_FALSE(SetUserPassword(dir.path() / "broken", "bob", "x", &error));

  // Hashes no crypt string looks like: refused on reading, so that nothing
  // is written back that would not read again (a second carriage return
  // was kept and then lost on the next read).
  for (const std::string& line : {std::string("bob:"), std::string("bob:$6$ab\r\r"),
                                  std::string("bob:$6$ab "), std::string("bob:$6$a b"),
                                  std::string("bob:$6$\0ab", 10), std::string("bob:$6$\xc3\xa9")}) {
    const auto file_with_line = dir.path() / "odd";
    std::ofstream(file_with_line, std::ios::binary | std::ios::trunc) << "# users\n"
                                                                      << line << "\n";
    UsersFile odd(file_with_line);
    EXPECT_FALSE(odd.Load(&error)) << line;
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
}

TEST(CimAuthUsersFile, SeesAChangedPasswordAtOnce) {
  TempDir dir;
  const auto file = dir.path() / "users";
  std::string error;
  ASSERT_TRUE(SetUserPassword(file, "alice", "old", &error));
  UsersFile users(file);
  ASSERT_TRUE(users.Load(&error));
  ASSERT_TRUE(users.Check("alice", "old"));  // now remembered
  ASSERT_TRUE(SetUserPassword(file, "alice", "new-and-longer", &error));
  EXPECT_FALSE(users.Check("alice", "old"));
  EXPECT_TRUE(users.Check("alice", "new-and-longer"));
  std::filesystem::remove(file);
  EXPECT_FALSE(users.Check("alice", "new-and-longer"));
}

}  // namespace
}  // namespace zx::cimxml
