#include "compat/win32/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compat/com/activation.h"
#include "compat/win32/environment.h"
#include "tests/win32/child_process.h"
#include "tests/win32/temp_root.h"

namespace {

using ::testing::ElementsAre;

std::vector<BYTE> Bytes(std::initializer_list<int> values) {
  std::vector<BYTE> out;
  for (int v : values) out.push_back(static_cast<BYTE>(v));
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  HKEY Create(const wchar_t* path, DWORD options = REG_OPTION_NON_VOLATILE,
              REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    // An EXPECT is used because GoogleTest's ASSERT macros need a function that returns void.
    // After a failure the test goes on with whatever handle the call left.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, options, access, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS)
        << "creating " << std::string(path, path + std::wcslen(path));
    return key;
  }

  LSTATUS Set(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    // The status is returned and not checked here, so tests can also use this for writes that must
    // be refused.
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }

  // Reads a value whole: type and bytes.
  LSTATUS Get(HKEY key, const wchar_t* name, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 0;
    // The first call, without a buffer, only asks for type and size; the second fetches the bytes
    // into a buffer of just that size.
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return status;
    // The filler makes bytes that the second call reports but does not write show up in a
    // comparison.
    data.assign(size, 0xEE);
    status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    data.resize(size);
    return status;
  }

  std::vector<std::wstring> SubKeys(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      // The count is both room and result: in with the buffer size, out with the name's length. It
      // must be set anew for each key, or a short name would leave too little room for a longer
      // one. 256 places take the longest key name, 255 characters, and its NUL.
      DWORD chars = 256;
      const LSTATUS status =
          RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, ERROR_SUCCESS);
      // Without this an error other than the end of the list would repeat for ever, as the loop
      // has no other bound.
      if (status != ERROR_SUCCESS) break;
      names.emplace_back(name, chars);
    }
    return names;
  }

  zx::test::TempRoot root_;
};

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytes) {
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  const std::vector<Case> cases = {
      {L"none", REG_NONE, {}},
      {L"sz", REG_SZ, zx::platform::RegistryStringBytes(L"Tessaline")},
      {L"expand", REG_EXPAND_SZ, zx::platform::RegistryStringBytes(L"%windir%\\x")},
      {L"binary", REG_BINARY, Bytes({0, 1, 2, 0xFF})},
      {L"dword", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
      {L"multi", REG_MULTI_SZ, zx::platform::RegistryMultiStringBytes({L"a", L"bc"})},
      {L"qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      // Stored as given even when malformed for the type: readers check.
      {L"odd sz", REG_SZ, Bytes({'a', 0, 'b'})},
      {L"short dword", REG_DWORD, Bytes({1, 2, 3})},
      {L"odd type", 0x1234, Bytes({9})},
      {L"", REG_SZ, zx::platform::RegistryStringBytes(L"default value")},
  };
  HKEY key = Create(L"Software\\Types");
  // All values are written before the first is read back, so a write that disturbed another value
  // would be noticed.
  for (const Case& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS);
  for (const Case& c : cases) {
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(key, c.name, type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  // A null name is the default value.
  DWORD type = 0;
  // The entry with the empty name above stored this value, so null and "" have to reach the same
  // one.
  std::vector<BYTE> data;
  ASSERT_EQ(Get(key, nullptr, type, data), ERROR_SUCCESS);
  EXPECT_EQ(data, zx::platform::RegistryStringBytes(L"default value"));
  RegCloseKey(key);
}

TEST_F(RegistryTest, QuerySizeProtocol) {
  HKEY key = Create(L"Software\\Sizes");
  const std::vector<BYTE> value = zx::platform::RegistryStringBytes(L"abcdef");  // 14 bytes
  ASSERT_EQ(Set(key, L"v", REG_SZ, value), ERROR_SUCCESS);
  struct Case {
    bool with_buffer;
    DWORD room;
    LSTATUS expected;
  };
  // Asking without a buffer succeeds whatever size is passed in. With a buffer, 13 bytes are one
  // too few for the 14 stored, and even a room of 0 gives ERROR_MORE_DATA, not success.
  const Case cases[] = {
      {false, 0, ERROR_SUCCESS},   {false, 3, ERROR_SUCCESS}, {true, 0, ERROR_MORE_DATA},
      {true, 13, ERROR_MORE_DATA}, {true, 14, ERROR_SUCCESS}, {true, 100, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> buffer(128, 0xEE);
    DWORD size = c.room;
    DWORD type = 0;
    EXPECT_EQ(
        RegQueryValueExW(key, L"v", nullptr, &type, c.with_buffer ? buffer.data() : nullptr, &size),
        c.expected)
        << c.room;
    EXPECT_EQ(size, 14u) << "the size needed is reported in every case";
    EXPECT_EQ(type, REG_SZ);
    if (c.expected == ERROR_MORE_DATA) {
      // The index is the first byte past the room, so with 13 bytes given this looks at the
      // fourteenth.
      EXPECT_EQ(buffer[c.room], 0xEE) << "nothing written beyond the room given";
    }
    if (c.with_buffer && c.expected == ERROR_SUCCESS) {
      EXPECT_TRUE(std::equal(value.begin(), value.end(), buffer.begin()));
    }
  }
  // A buffer without a size, and a reserved pointer, are refused.
  BYTE byte = 0;
  DWORD reserved = 0;
  DWORD size = 1;
  EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, nullptr, &byte, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, L"v", &reserved, nullptr, &byte, &size), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(RegistryTest, MissingKeysAndValues) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Nowhere", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // A failed open must not leave a handle behind that a caller might use or close.
  EXPECT_EQ(key, nullptr);
  key = Create(L"Software\\Here");
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"absent", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key, L"absent"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Nowhere"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Nowhere"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  // The variable still holds the old handle value; closing it twice, or reading through it, has to
  // be detected and not reach another key.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key, L"x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // The current user's predefined key is not served here, so it is treated like a handle that does
  // not exist.
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, L"x", nullptr, nullptr, nullptr, &size),
            ERROR_INVALID_HANDLE);
}

// What a handle answers for a missing subkey or value tells whether its own
// key is still there, in either hive.
TEST_F(RegistryTest, MissingBelowALiveOrADeletedKey) {
  for (const DWORD options : {REG_OPTION_NON_VOLATILE, REG_OPTION_VOLATILE}) {
    SCOPED_TRACE(options == REG_OPTION_VOLATILE ? "volatile" : "persistent");
    HKEY key = Create(L"Software\\Probe", options);
    RegCloseKey(Create(L"Software\\Probe\\Volatile", REG_OPTION_VOLATILE));
    ASSERT_EQ(Set(key, L"empty", REG_BINARY, {}), ERROR_SUCCESS);
    DWORD type = REG_NONE;
    std::vector<BYTE> data{1};
    EXPECT_EQ(Get(key, L"empty", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_TRUE(data.empty());

    HKEY child = nullptr;
    EXPECT_EQ(RegOpenKeyExW(key, L"Volatile", 0, KEY_READ, &child), ERROR_SUCCESS);
    RegCloseKey(child);
    struct Case {
      bool deleted;
      LSTATUS answer;
    };
    for (const Case c : {Case{false, ERROR_FILE_NOT_FOUND}, Case{true, ERROR_KEY_DELETED}}) {
      if (c.deleted) {
        ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Probe"), ERROR_SUCCESS);
      }
      DWORD size = 0;
      EXPECT_EQ(RegQueryValueExW(key, L"absent", nullptr, nullptr, nullptr, &size), c.answer);
      EXPECT_EQ(RegOpenKeyExW(key, L"Absent", 0, KEY_READ, &child), c.answer);
      EXPECT_EQ(child, nullptr);
    }
    EXPECT_EQ(RegOpenKeyExW(key, L"", 0, KEY_READ, &child), ERROR_KEY_DELETED);
    RegCloseKey(key);
  }
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  HKEY key = Create(L"SOFTWARE\\Tessaline\\WBEM");
  DWORD disposition = 0;
  HKEY again = nullptr;
  // This gives a second handle to the same key through another spelling. The value is then written
  // through one handle and read through the other.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"software\\TESSALINE\\wbem", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key, L"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  DWORD value = 0;
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(again, L"LOGLEVEL", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  // Overwriting under another spelling keeps the first spelling.
  const DWORD two = 2;
  ASSERT_EQ(
      RegSetValueExW(again, L"loglevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4),
      ERROR_SUCCESS);
  wchar_t name[32];
  DWORD chars = 32;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(name, chars), L"LogLevel");
  // A single entry shows that the second write replaced the value and did not add one beside it
  // under the new spelling.
  EXPECT_EQ(RegEnumValueW(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // Non-ASCII letters fold too.
  HKEY accented = Create(L"Software\\Caf\u00e9");
  HKEY upper = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\CAF\u00c9", 0, KEY_READ, &upper),
            ERROR_SUCCESS);
  HKEY tessaline = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software", 0, KEY_READ, &tessaline), ERROR_SUCCESS);
  // "Classes" is in the list although the test did not create it. Order ignores case, and each
  // name keeps the spelling of its creation, so "Tessaline" appears even though "TESSALINE" was
  // used later.
  EXPECT_THAT(SubKeys(tessaline), ElementsAre(L"Caf\u00e9", L"Classes", L"Tessaline"));
  for (HKEY k : {key, again, accented, upper, tessaline}) RegCloseKey(k);
}

TEST_F(RegistryTest, Enumeration) {
  HKEY key = Create(L"Software\\Enum");
  for (const wchar_t* sub : {L"beta", L"Alpha", L"gamma"})
    RegCloseKey(Create((std::wstring(L"Software\\Enum\\") + sub).c_str()));
  RegCloseKey(Create(L"Software\\Enum\\Delta", REG_OPTION_VOLATILE));
  // A comparison by character code would put "Delta" before "beta"; the expected order folds case
  // first. The volatile key is sorted in among the persistent ones.
  EXPECT_THAT(SubKeys(key), ElementsAre(L"Alpha", L"beta", L"Delta", L"gamma"));

  // Values come in the order they were first written.
  for (const wchar_t* name : {L"z", L"a", L"m"}) {
    ASSERT_EQ(Set(key, name, REG_BINARY, Bytes({1, 2, 3})), ERROR_SUCCESS);
  }
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[8];
    DWORD chars = 8;
    DWORD type = 0;
    BYTE data[8];
    DWORD size = sizeof(data);
    const LSTATUS status = RegEnumValueW(key, i, name, &chars, nullptr, &type, data, &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 3u);
    names.emplace_back(name, chars);
  }
  EXPECT_THAT(names, ElementsAre(L"z", L"a", L"m"));

  // Buffers too small for the name or the data.
  wchar_t small[5];
  DWORD chars = 5;
  // "Alpha" has five characters and would need a sixth place for its NUL.
  EXPECT_EQ(RegEnumKeyExW(key, 0, small, &chars, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  wchar_t name[8];
  chars = 8;
  BYTE data[2];
  DWORD size = sizeof(data);
  // The name "z" fits, so it is the data that fails: 2 bytes of room for 3 stored, with the needed
  // size handed back.
  EXPECT_EQ(RegEnumValueW(key, 0, name, &chars, nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);

  DWORD sub_keys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
  // The longest name lengths leave out the NUL, so a caller has to add one place: 5 for "Alpha",
  // "Delta" and "gamma", 1 for the values. The longest data is in bytes.
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &values,
                             &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 4u);
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 1u);
  EXPECT_EQ(max_data, 3u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, VolatileKeys) {
  const wchar_t* kCounters = L"SOFTWARE\\Tessaline\\WBEM\\Server\\ZX_SensorHardwareIndication";
  // This has to come before the volatile key. It creates "Tessaline" and "WBEM" as persistent
  // keys; in the other order they would be volatile themselves and this key could not be created
  // under them.
  HKEY persistent = Create(L"SOFTWARE\\Tessaline\\WBEM\\Server_NV");
  // Every key the call creates gets the option, so "Server" is volatile too.
  HKEY counters = Create(kCounters, REG_OPTION_VOLATILE);
  const DWORD seven = 7;
  ASSERT_EQ(RegSetValueExW(counters, L"ZX_IndicationToLogEvent", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&seven), 4),
            ERROR_SUCCESS);

  // Below a volatile key only volatile keys may be created.
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(counters, L"Child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &child, nullptr),
            ERROR_CHILD_MUST_BE_VOLATILE);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessaline\\WBEM\\Server\\A\\B", 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child, nullptr),
      ERROR_CHILD_MUST_BE_VOLATILE);
  ASSERT_EQ(RegCreateKeyExW(counters, L"Child", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &child, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(child);
  // Opening an existing volatile key with the non-volatile option just opens it.
  DWORD disposition = 0;
  HKEY reopened = nullptr;
  // The option matters only when a key is created, so the existing volatile key stays volatile, as
  // its loss below shows.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCounters, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ, nullptr, &reopened, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(reopened);

  // Stands in for the loss of volatile keys at a restart, while the handles of this process stay
  // open.
  zx::platform::ResetVolatileState();
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCounters, 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  DWORD size = 4;
  // The handle itself is still known, so the answer is that its key is gone and not that the
  // handle is invalid.
  EXPECT_EQ(
      RegQueryValueExW(counters, L"ZX_IndicationToLogEvent", nullptr, nullptr, nullptr, &size),
      ERROR_KEY_DELETED);
  HKEY kept = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessaline\\WBEM\\Server_NV", 0, KEY_READ,
                          &kept),
            ERROR_SUCCESS);
  // "Server" was created as a volatile intermediate and is gone as well.
  HKEY server = nullptr;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessaline\\WBEM\\Server", 0, KEY_READ, &server),
      ERROR_FILE_NOT_FOUND);
  for (HKEY k : {counters, persistent, kept}) RegCloseKey(k);
}

TEST_F(RegistryTest, PersistentKeysSurviveReconnection) {
  HKEY key = Create(L"SOFTWARE\\Tessaline\\WBEM");
  ASSERT_EQ(Set(key, L"LogFolder", REG_SZ, zx::platform::RegistryStringBytes(L"D:\\logs")),
            ERROR_SUCCESS);
  zx::platform::CloseRegistryConnections();
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"LogFolder", nullptr, nullptr, nullptr, &size),
            ERROR_INVALID_HANDLE)
      << "handles do not outlive the connection";
  // The variable is reused for a fresh handle; the old one ended with the connection, so there is
  // nothing left to close.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessaline\\WBEM", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(Get(key, L"LogFolder", type, data), ERROR_SUCCESS);
  EXPECT_EQ(zx::platform::RegistryStringFromBytes(data.data(), data.size()), L"D:\\logs");
  RegCloseKey(key);
}

TEST_F(RegistryTest, BadNamesAreRefused) {
  const std::wstring long_key(256, L'k');
  const std::wstring longest_key(255, L'k');
  struct Case {
    std::wstring path;
    LSTATUS expected;
  };
  // Empty parts of a path are refused at the start and in the middle, but one trailing backslash
  // is accepted. A name may have 255 characters and not 256, and a lone surrogate is refused
  // because it is not valid UTF-16.
  const std::vector<Case> cases = {
      {L"Software\\\\Empty", ERROR_BAD_PATHNAME},
      {L"\\Software\\Leading", ERROR_BAD_PATHNAME},
      {L"Software\\" + long_key, ERROR_INVALID_PARAMETER},
      {L"Software\\Bad\xD800Surrogate", ERROR_INVALID_PARAMETER},
      {L"Software\\" + longest_key, ERROR_SUCCESS},
      {L"Software\\Trailing\\", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              c.expected)
        << c.path.size();
    if (key != nullptr) RegCloseKey(key);
  }
  HKEY key = Create(L"Software\\Values");
  // Value names have a higher limit than key names: 16383 characters are accepted and one more is
  // refused.
  const std::wstring long_value(16384, L'v');
  const std::wstring longest_value(16383, L'v');
  EXPECT_EQ(Set(key, long_value.c_str(), REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Set(key, longest_value.c_str(), REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_SUCCESS);
  // A null pointer is accepted only together with a size of 0, which stores an empty value; here
  // four bytes are claimed without any data.
  EXPECT_EQ(RegSetValueExW(key, L"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(key, L"empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  HKEY dummy = nullptr;
  // An option bit the call does not take is refused, not ignored.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\X", 0, nullptr, 0x80, KEY_ALL_ACCESS,
                            nullptr, &dummy, nullptr),
            ERROR_INVALID_PARAMETER);
  // Without a place for the handle the caller could never close it, so the call fails even though
  // the key exists.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingKeys) {
  HKEY tree = Create(L"Software\\Tree\\Branch\\Leaf");
  RegCloseKey(Create(L"Software\\Tree\\Branch\\Volatile", REG_OPTION_VOLATILE));
  RegCloseKey(Create(L"Software\\TreeSibling"));
  // A key with subkeys cannot be deleted on its own.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Branch"), ERROR_ACCESS_DENIED);
  // The open handle to "Leaf" does not prevent the deletion. It only turns stale, so the write
  // through it on the next line reports a deleted key.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Branch\\Leaf"), ERROR_SUCCESS);
  EXPECT_EQ(Set(tree, L"v", REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_KEY_DELETED);
  // Unlike the single deletion refused above, this one takes "Branch" and its volatile subkey
  // along.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Tree"), ERROR_SUCCESS);
  HKEY key = nullptr;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tree\\Branch\\Volatile", 0, KEY_READ, &key),
      ERROR_FILE_NOT_FOUND);
  // "Software\TreeSibling" begins with the text "Software\Tree". Deletion by plain prefix would
  // remove it too; the match has to stop at a backslash.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TreeSibling", 0, KEY_READ, &key),
            ERROR_SUCCESS)
      << "a key whose name extends the deleted one's stays";
  RegCloseKey(key);

  // Without a subkey name, the tree's contents go and the key stays.
  HKEY base = Create(L"Software\\Base");
  RegCloseKey(Create(L"Software\\Base\\Sub"));
  ASSERT_EQ(Set(base, L"v", REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_SUCCESS);
  // The handle stays usable afterwards: the next lines list no subkeys and find the value "v"
  // missing, neither of which is an error about a deleted key.
  EXPECT_EQ(RegDeleteTreeW(base, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(base).empty());
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(base, L"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(base);

  // The roots of the predefined keys stay whatever is asked.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L""), ERROR_ACCESS_DENIED);
  // An empty name means the key of the handle itself, while a null name is a bad argument, hence
  // the two different codes.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, AccessRightsOfTheHandle) {
  RegCloseKey(Create(L"Software\\Rights"));
  HKEY read = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Rights", 0, KEY_READ, &read),
            ERROR_SUCCESS);
  // Rights belong to the handle and not to the key: the same value is refused here and accepted
  // below through a handle opened for writing.
  EXPECT_EQ(Set(read, L"v", REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(read, L"Child", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
            ERROR_ACCESS_DENIED);
  HKEY write = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Rights", 0, KEY_SET_VALUE, &write),
            ERROR_SUCCESS);
  EXPECT_EQ(Set(write, L"v", REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_SUCCESS);
  DWORD size = 0;
  // The right to set a value does not include reading it, not even its size, although this same
  // handle has just written it.
  EXPECT_EQ(RegQueryValueExW(write, L"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExW(read, L"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(read);
  RegCloseKey(write);
}

TEST_F(RegistryTest, ClassesRootIsAViewOfSoftwareClasses) {
  HKEY server = nullptr;
  // All the missing keys along the path are created by this one call.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{1}\\InprocServer32", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &server, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(server, nullptr, REG_SZ, zx::platform::RegistryStringBytes(L"lib.so")),
            ERROR_SUCCESS);
  HKEY via_machine = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{1}\\InprocServer32", 0,
                          KEY_READ, &via_machine),
            ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  // The value was set under a null name through the other root and is read here under the empty
  // one; both mean the default value.
  ASSERT_EQ(Get(via_machine, L"", type, data), ERROR_SUCCESS);
  EXPECT_EQ(zx::platform::RegistryStringFromBytes(data.data(), data.size()), L"lib.so");
  RegCloseKey(server);
  RegCloseKey(via_machine);
}

TEST_F(RegistryTest, GetValueChecksTypeAndSize) {
  HKEY key = Create(L"Software\\Get");
  ASSERT_EQ(Set(key, L"dword", REG_DWORD, Bytes({5, 0, 0, 0})), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, L"short", REG_DWORD, Bytes({5, 0})), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, L"bin4", REG_BINARY, Bytes({1, 2, 3, 4})), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, L"unterminated", REG_SZ, Bytes({'a', 0, 'b', 0})), ERROR_SUCCESS);
  RegCloseKey(key);
  struct Case {
    const wchar_t* value;
    DWORD flags;
    LSTATUS expected;
    std::vector<BYTE> data;
  };
  // The flags name the types the caller accepts. A DWORD of 2 bytes has the right type but the
  // wrong size, so it is a mismatch and not an unsupported type. RRF_RT_DWORD also takes binary
  // data of exactly 4 bytes. The string stored without a NUL grows from 4 bytes to 6, since the
  // call adds one. Flags of 0 accept no type and are refused.
  const std::vector<Case> cases = {
      {L"dword", RRF_RT_REG_DWORD, ERROR_SUCCESS, Bytes({5, 0, 0, 0})},
      {L"dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, {}},
      {L"short", RRF_RT_REG_DWORD, ERROR_DATATYPE_MISMATCH, {}},
      {L"bin4", RRF_RT_DWORD, ERROR_SUCCESS, Bytes({1, 2, 3, 4})},
      {L"bin4", RRF_RT_QWORD, ERROR_DATATYPE_MISMATCH, {}},
      {L"unterminated", RRF_RT_REG_SZ, ERROR_SUCCESS, Bytes({'a', 0, 'b', 0, 0, 0})},
      {L"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, {}},
      {L"dword", 0, ERROR_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    BYTE buffer[16] = {};
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    EXPECT_EQ(
        RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Get", c.value, c.flags, &type, buffer, &size),
        c.expected)
        << std::wstring(c.value).size() << " " << c.flags;
    // The bytes are compared only after success, as this test makes no promise about the buffer or
    // the size after a failure.
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(std::vector<BYTE>(buffer, buffer + size), c.data);
    }
  }
}

TEST_F(RegistryTest, ExpandableStringsExpandOnlyWhenAsked) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"ZX_REGISTRY_TEST_DIR", L"D:\\logs"));
  HKEY key = Create(L"Software\\Expand");
  ASSERT_EQ(Set(key, L"path", REG_EXPAND_SZ,
                zx::platform::RegistryStringBytes(L"%ZX_REGISTRY_TEST_DIR%\\x")),
            ERROR_SUCCESS);
  RegCloseKey(key);
  BYTE buffer[128];
  DWORD size = sizeof(buffer);
  DWORD type = 0;
  // Asking for a plain string accepts an expandable one, expands it and reports it as REG_SZ,
  // since no references are left to resolve.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Expand", L"path", RRF_RT_REG_SZ, &type,
                         buffer, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(zx::platform::RegistryStringFromBytes(buffer, size), L"D:\\logs\\x");
  // The previous call replaced the size with the length of its result, so the full room has to be
  // given again.
  size = sizeof(buffer);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Expand", L"path",
                         RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buffer, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(zx::platform::RegistryStringFromBytes(buffer, size), L"%ZX_REGISTRY_TEST_DIR%\\x");
  size = sizeof(buffer);
  // The expandable type can be asked for only along with RRF_NOEXPAND, because an expanded result
  // would no longer be of that type.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Expand", L"path", RRF_RT_REG_EXPAND_SZ,
                         &type, buffer, &size),
            ERROR_INVALID_PARAMETER);
  // The variable belongs to the process and not to this test's root, so it is taken away for the
  // tests that follow.
  SetEnvironmentVariableW(L"ZX_REGISTRY_TEST_DIR", nullptr);
}

TEST_F(RegistryTest, InprocServersComeFromTheRegistry) {
  // The three identifiers differ only in their last digit; two are registered below, and the third
  // must yield no path.
  constexpr GUID kHost = zx::com::MakeGuid("{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  constexpr GUID kPlatform = zx::com::MakeGuid("{6B29FC40-CA47-1067-B31D-00DD010662DB}");
  constexpr GUID kMissing = zx::com::MakeGuid("{6B29FC40-CA47-1067-B31D-00DD010662DC}");
  struct Entry {
    const wchar_t* key;
    DWORD type;
    const wchar_t* value;
  };
  // The first value is a host path and is expected back unchanged. The second has a drive letter,
  // so it is expected under "drive_c" in the test's root.
  const Entry entries[] = {
      {L"CLSID\\{6B29FC40-CA47-1067-B31D-00DD010662DA}\\InprocServer32", REG_SZ,
       L"/opt/zx/lib/ZXWmiSys.so"},
      {L"CLSID\\{6B29FC40-CA47-1067-B31D-00DD010662DB}\\InprocServer32", REG_EXPAND_SZ,
       L"C:\\Program Files\\ZX\\x.so"},
  };
  for (const Entry& e : entries) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, e.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(key, nullptr, e.type, zx::platform::RegistryStringBytes(e.value)), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  EXPECT_EQ(zx::platform::InprocServerPath(kHost),
            std::filesystem::path("/opt/zx/lib/ZXWmiSys.so"));
  EXPECT_EQ(zx::platform::InprocServerPath(kPlatform),
            root_.path() / "drive_c" / "Program Files" / "ZX" / "x.so");
  EXPECT_EQ(zx::platform::InprocServerPath(kMissing), std::nullopt);
  // The COM runtime asks the same question through the resolver the
  // library installed.
  auto installed = zx::com::SetInprocServerResolver({});
  // Installing a resolver hands back the one before it, so passing an empty one is the way to get
  // hold of the library's own. It must be put back below, or later activations in this process
  // would find no servers through the registry.
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed(kHost), std::filesystem::path("/opt/zx/lib/ZXWmiSys.so"));
  zx::com::SetInprocServerResolver(installed);
}

TEST_F(RegistryTest, ThreadsShareOneRegistry) {
  HKEY key = Create(L"Software\\Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      HKEY own = nullptr;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Threads", 0, KEY_ALL_ACCESS, &own),
                ERROR_SUCCESS);
      const std::wstring name = L"t" + std::to_wstring(t);
      for (DWORD i = 0; i < 50; ++i) {
        ASSERT_EQ(
            RegSetValueExW(own, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4),
            ERROR_SUCCESS);
      }
      RegCloseKey(own);
    });
  }
  for (auto& thread : threads) thread.join();
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 4u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, AWriterKilledMidWayLeavesASoundRegistry) {
  // The child works on the same root as this test, so both processes use one registry.
  zx::test::Child writer({root_.path().string(), "setloop", "Software\\Busy"});
  ASSERT_TRUE(writer.started());
  // Waiting for this line makes sure the child has begun its writing loop before it is killed.
  ASSERT_EQ(writer.ReadLine(), "writing");
  writer.Kill();
  // A child ended by a signal is reported as the negative signal number.
  EXPECT_EQ(writer.Wait(), -SIGKILL);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Busy", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  DWORD a = 0;
  DWORD b = 0;
  DWORD size = 4;
  ASSERT_EQ(RegQueryValueExW(key, L"A", nullptr, nullptr, reinterpret_cast<BYTE*>(&a), &size),
            ERROR_SUCCESS);
  // The query stored the size of its result here, so the room is set again before the next one.
  size = 4;
  ASSERT_EQ(RegQueryValueExW(key, L"B", nullptr, nullptr, reinterpret_cast<BYTE*>(&b), &size),
            ERROR_SUCCESS);
  // Each write is whole: B was written after A in every round.
  EXPECT_TRUE(b == a || b + 1 == a) << a << " " << b;
  // The two values differ by one at most, and only with A ahead: a kill between the two writes
  // leaves, say, A at 7 and B at 6. B being at least 1 shows that a full round was stored.
  EXPECT_GE(b, 1u);
  const DWORD next = a + 1;
  // A lock left behind by the killed process would make this write fail or hang.
  EXPECT_EQ(RegSetValueExW(key, L"A", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next), 4),
            ERROR_SUCCESS)
      << "the registry takes writes again at once";
  RegCloseKey(key);
}

TEST_F(RegistryTest, TheWriteAheadLogStaysBoundedOverManyStarts) {
  HKEY key = Create(L"Software\\Starts");
  const DWORD zero = 0;
  ASSERT_EQ(RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  zx::platform::CheckpointRegistry();
  const std::filesystem::path wal = root_.path() / "registry" / "system.db-wal";
  const auto wal_size = [&wal] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(wal, ec);
    return ec ? 0 : size;
  };
  EXPECT_EQ(wal_size(), 0u) << "emptied by the checkpoint";

  // Programs that only read write nothing, however many start.
  for (int i = 0; i < 60; ++i) {
    zx::test::Child reader({root_.path().string(), "start", "Software\\Starts", "read"});
    ASSERT_EQ(reader.Wait(), 0);
  }
  EXPECT_EQ(wal_size(), 0u);
  // Programs that write leave the log empty as they exit.
  std::uintmax_t largest = 0;
  for (int i = 0; i < 60; ++i) {
    zx::test::Child writer({root_.path().string(), "start", "Software\\Starts", "write"});
    ASSERT_EQ(writer.Wait(), 0);
    largest = std::max(largest, wal_size());
  }
  EXPECT_EQ(largest, 0u);
  DWORD count = 0;
  DWORD size = sizeof(count);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Starts", L"Count", RRF_RT_REG_DWORD,
                         nullptr, &count, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 60u) << "every write is there";
}

TEST(RegistryStrings, Utf16Conversions) {
  using zx::platform::RegistryStringBytes;
  using zx::platform::RegistryStringFromBytes;
  // Two characters and the NUL give three 16-bit units, low byte first, so 6 bytes.
  EXPECT_EQ(RegistryStringBytes(L"A\u00e9"), Bytes({'A', 0, 0xE9, 0, 0, 0}));
  // A character above U+FFFF becomes a surrogate pair. 1F600 less 10000 is F600; its upper ten
  // bits, 3D, give D83D and its lower ten, 200, give DE00.
  EXPECT_EQ(RegistryStringBytes(L"\U0001F600"), Bytes({0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  const auto emoji = RegistryStringBytes(L"\U0001F600");
  EXPECT_EQ(RegistryStringFromBytes(emoji.data(), emoji.size()), L"\U0001F600");
  struct Case {
    std::vector<BYTE> data;
    // No value means the bytes are malformed, which is different from an empty string: zero bytes
    // give "" and not nullopt.
    std::optional<std::wstring> expected;
  };
  const std::vector<Case> cases = {
      {Bytes({'a', 0, 'b', 0, 0, 0}), L"ab"},
      {Bytes({'a', 0, 'b', 0}), L"ab"},           // no NUL: up to the end
      {Bytes({'a', 0, 0, 0, 'b', 0}), L"a"},      // stops at the NUL
      {Bytes({'a', 0, 'b'}), std::nullopt},       // odd length
      {Bytes({0x00, 0xDC, 0, 0}), std::nullopt},  // lone low surrogate
      {Bytes({0x3D, 0xD8}), std::nullopt},        // cut surrogate pair
      {{}, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegistryStringFromBytes(c.data.data(), c.data.size()), c.expected);
  }
  const auto multi = zx::platform::RegistryMultiStringBytes({L"one", L"two"});
  EXPECT_THAT(*zx::platform::RegistryMultiStringFromBytes(multi.data(), multi.size()),
              ElementsAre(L"one", L"two"));
}

}  // namespace
