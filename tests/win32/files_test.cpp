#include "compat/win32/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/win32/child_process.h"
#include "tests/win32/temp_root.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  // Writes a file through the platform calls.
  void Put(const wchar_t* path, const std::string& data) {
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    EXPECT_EQ(written, data.size());
    CloseHandle(file);
  }

  // Reads a file whole, or nullopt with the error in `error`.
  std::optional<std::string> Get(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
      out.append(buffer, got);
    CloseHandle(file);
    return out;
  }

  std::filesystem::path Host(const std::string& relative) { return root_.path() / relative; }

  zx::test::TempRoot root_;
};

TEST_F(FilesTest, CreationDispositions) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;          // last error after the call
    std::string content;  // of the file afterwards
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    const std::wstring path = L"C:\\disp\\f" + std::to_wstring(index++) + L".txt";
    CreateDirectoryW(L"C:\\disp", nullptr);
    if (c.exists) Put(path.c_str(), "old");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    const auto content = Get(path.c_str());
    EXPECT_EQ(content.has_value(), c.exists || c.opens);
    if (content) {
      EXPECT_EQ(*content, c.content);
    }
  }
  // TRUNCATE_EXISTING needs write access; an unknown disposition is refused.
  EXPECT_EQ(
      CreateFileW(L"C:\\disp\\f9.txt", GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileW(L"C:\\disp\\f9.txt", GENERIC_READ, 0, nullptr, 6, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A missing folder is a missing path, not a missing file.
  EXPECT_EQ(
      CreateFileW(L"C:\\nowhere\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, ReadWriteAndPosition) {
  Put(L"C:\\data.bin", "0123456789");
  HANDLE file = CreateFileW(L"C:\\data.bin", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(file, nullptr), 10u);
  struct Seek {
    LONG distance;
    DWORD method;
    DWORD expected;  // new position, or INVALID_SET_FILE_POINTER
    DWORD error;
  };
  const Seek seeks[] = {
      {4, FILE_BEGIN, 4, NO_ERROR},
      {2, FILE_CURRENT, 6, NO_ERROR},
      {-1, FILE_END, 9, NO_ERROR},
      {-20, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {0, FILE_CURRENT, 9, NO_ERROR},
      {0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
      {12, FILE_BEGIN, 12, NO_ERROR},
  };
  for (const Seek& s : seeks) {
    EXPECT_EQ(SetFilePointer(file, s.distance, nullptr, s.method), s.expected) << s.distance;
    EXPECT_EQ(GetLastError(), s.error);
  }
  // Reading past the end gives nothing and succeeds.
  char buffer[8] = {};
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(got, 0u);
  // Writing past the end extends the file with zeros in between.
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "AB", 2, &written, nullptr));
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 14);
  LARGE_INTEGER to{};
  to.QuadPart = 8;
  LARGE_INTEGER now{};
  EXPECT_TRUE(SetFilePointerEx(file, to, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 8);
  EXPECT_TRUE(ReadFile(file, buffer, 6, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), std::string("89\0\0AB", 6));
  EXPECT_TRUE(SetFilePointerEx(file, LARGE_INTEGER{{3, 0}}, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(GetFileSize(file, nullptr), 3u);
  EXPECT_TRUE(FlushFileBuffers(file));
  CloseHandle(file);

  // A handle without write access cannot write, nor one without read access
  // read.
  HANDLE reader = CreateFileW(L"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  HANDLE writer =
      CreateFileW(L"C:\\data.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(ReadFile(writer, buffer, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(writer);
  EXPECT_FALSE(ReadFile(writer, buffer, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, AppendOnlyAccessWritesAtTheEnd) {
  Put(L"C:\\log.txt", "one");
  HANDLE file = CreateFileW(L"C:\\log.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "two", 3, &written, nullptr));
  CloseHandle(file);
  EXPECT_EQ(Get(L"C:\\log.txt"), "onetwo");
}

TEST_F(FilesTest, ShareModes) {
  constexpr DWORD R = GENERIC_READ;
  constexpr DWORD W = GENERIC_WRITE;
  constexpr DWORD SR = FILE_SHARE_READ;
  constexpr DWORD SW = FILE_SHARE_WRITE;
  struct Case {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  };
  const Case cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},  // first refuses writers
      {R | W, SR | SW, R | W, SR | SW, true},
      {R | W, SR | SW, R, SR, false},  // second refuses to share the first's write
      {W, SR, R, SR | SW, true},
      {W, SR, W, SR | SW, false},
      {R, 0, R, SR | SW, false},
      {0, 0, R, SR, true},  // no access: no conflict
  };
  Put(L"C:\\shared.txt", "x");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    HANDLE first = CreateFileW(L"C:\\shared.txt", c.first_access, c.first_share, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = CreateFileW(L"C:\\shared.txt", c.second_access, c.second_share, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens);
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      CloseHandle(second);
    }
    CloseHandle(first);
  }
  // Deleting and renaming need the open handles to share deletion.
  HANDLE held = CreateFileW(L"C:\\shared.txt", R, SR | SW, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(DeleteFileW(L"C:\\shared.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileW(L"C:\\shared.txt", L"C:\\moved.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(held);
  held = CreateFileW(L"C:\\shared.txt", R, SR | SW | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
  EXPECT_TRUE(MoveFileW(L"C:\\shared.txt", L"C:\\moved.txt"));
  CloseHandle(held);
}

TEST_F(FilesTest, MovingFiles) {
  Put(L"C:\\a.txt", "A");
  Put(L"C:\\b.txt", "B");
  EXPECT_FALSE(MoveFileW(L"C:\\a.txt", L"C:\\b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(Get(L"C:\\b.txt"), "B") << "the target is left alone";
  EXPECT_TRUE(MoveFileExW(L"C:\\a.txt", L"C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get(L"C:\\b.txt"), "A");
  EXPECT_EQ(GetFileAttributesW(L"C:\\a.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(MoveFileW(L"C:\\a.txt", L"C:\\c.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(MoveFileW(L"C:\\b.txt", L"C:\\missing\\c.txt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A change of case only is a rename, not a collision.
  EXPECT_TRUE(MoveFileW(L"C:\\b.txt", L"C:\\B.TXT"));
  EXPECT_TRUE(std::filesystem::exists(Host("drive_c/B.TXT")));
  EXPECT_FALSE(std::filesystem::exists(Host("drive_c/b.txt")));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\dir", nullptr));
  EXPECT_FALSE(MoveFileExW(L"C:\\B.TXT", L"C:\\dir", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a folder is never replaced";
  EXPECT_FALSE(MoveFileExW(L"C:\\B.TXT", L"C:\\x.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(FilesTest, FoldersDeletionAndAttributes) {
  EXPECT_TRUE(CreateDirectoryW(L"C:\\Windows", nullptr));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\WINDOWS", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Windows\\a\\b", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Put(L"C:\\Windows\\file.txt", "x");
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"C:\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\file.txt"), FILE_ATTRIBUTE_ARCHIVE);
  std::filesystem::permissions(Host("drive_c/Windows/file.txt"),
                               std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\file.txt"),
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileW(L"C:\\Windows\\file.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "read-only";
  std::filesystem::permissions(Host("drive_c/Windows/file.txt"),
                               std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\Windows"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);

  struct Delete {
    const wchar_t* path;
    BOOL ok;
    DWORD error;
  };
  const Delete deletes[] = {
      {L"C:\\Windows", FALSE, ERROR_ACCESS_DENIED},
      {L"C:\\Windows\\missing.txt", FALSE, ERROR_FILE_NOT_FOUND},
      {L"C:\\Nowhere\\missing.txt", FALSE, ERROR_PATH_NOT_FOUND},
      {L"C:\\WINDOWS\\FILE.TXT", TRUE, 0},
  };
  for (const Delete& d : deletes) {
    SetLastError(0);
    EXPECT_EQ(DeleteFileW(d.path), d.ok) << std::wstring(d.path).size();
    EXPECT_EQ(GetLastError(), d.error);
  }
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\Windows"));

  // A folder opens only for its attributes, with backup semantics.
  CreateDirectoryW(L"C:\\Folder", nullptr);
  EXPECT_EQ(CreateFileW(L"C:\\Folder", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE folder = CreateFileW(L"C:\\Folder", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(folder, INVALID_HANDLE_VALUE);
  CloseHandle(folder);

  // Delete on close.
  HANDLE temporary = CreateFileW(L"C:\\temp.bin", GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(temporary, INVALID_HANDLE_VALUE);
  EXPECT_NE(GetFileAttributesW(L"C:\\temp.bin"), INVALID_FILE_ATTRIBUTES);
  CloseHandle(temporary);
  EXPECT_EQ(GetFileAttributesW(L"C:\\temp.bin"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, NamesIgnoreCase) {
  ASSERT_TRUE(std::filesystem::create_directories(Host("drive_c/Program Files/ZXWBEM")));
  std::ofstream(Host("drive_c/Program Files/ZXWBEM/ciminfo.ini")) << "[x]";
  EXPECT_EQ(Get(L"C:\\PROGRAM FILES\\zxwbem\\CIMINFO.INI"), "[x]");
  HANDLE file = CreateFileW(L"c:\\program files\\ZXWBEM\\CimInfo.ini", GENERIC_WRITE, 0, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(file);
  std::size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(Host("drive_c/Program Files/ZXWBEM"))) {
    (void)entry;
    ++count;
  }
  EXPECT_EQ(count, 1u) << "no second file in another case";
}

// Folders found ignoring case midway down a path: the folders after one
// found in a listing still match exactly first, the first in byte order
// wins among spellings that all differ, and a link that leads nowhere is
// not passed over for a folder of another case.
TEST_F(FilesTest, FoldersFoundIgnoringCaseDeepInAPath) {
  ASSERT_TRUE(std::filesystem::create_directories(Host("drive_c/Windows/System32/wbem/logs")));
  ASSERT_TRUE(std::filesystem::create_directories(Host("drive_c/Windows/System32/wbem/LOGS")));
  ASSERT_TRUE(std::filesystem::create_directories(Host("drive_c/Windows/System32/Data")));
  std::ofstream(Host("drive_c/Windows/System32/wbem/logs/a.log")) << "lower";
  std::ofstream(Host("drive_c/Windows/System32/wbem/LOGS/a.log")) << "upper";
  std::ofstream(Host("drive_c/Windows/System32/Data/a.log")) << "data";
  std::filesystem::create_directory_symlink("gone", Host("drive_c/Windows/System32/data"));
  struct Case {
    const wchar_t* path;
    std::optional<std::string> content;
  };
  const Case cases[] = {
      {L"C:\\Windows\\system32\\wbem\\logs\\a.log", "lower"},
      {L"C:\\Windows\\system32\\wbem\\LOGS\\a.log", "upper"},
      {L"C:\\WINDOWS\\SYSTEM32\\WBEM\\Logs\\a.log", "upper"},
      {L"C:\\Windows\\system32\\wbem\\logs\\A.LOG", "lower"},
      {L"C:\\Windows\\system32\\Data\\a.log", "data"},
      {L"C:\\Windows\\system32\\DATA\\a.log", "data"},
      {L"C:\\Windows\\system32\\data\\a.log", std::nullopt},
      {L"C:\\Windows\\system32\\nowhere\\a.log", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::wstring(c.path).size());
    EXPECT_EQ(Get(c.path), c.content);
  }
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\system32\\nowhere\\a.log"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesTest, PathMapping) {
  struct Case {
    const wchar_t* path;
    std::optional<std::string> mapped;  // relative to the root
  };
  const Case cases[] = {
      {L"C:\\Program Files\\ZXWBEM\\ciminfo.ini", "drive_c/Program Files/ZXWBEM/ciminfo.ini"},
      {L"D:\\logs", "drive_d/logs"},
      {L"d:/logs/x.log", "drive_d/logs/x.log"},
      {L"\\Windows\\system32", "drive_c/Windows/system32"},
      {L"relative\\x", "drive_c/relative/x"},
      {L"C:\\a\\.\\b\\..\\c\\\\d", "drive_c/a/c/d"},
      {L"\\\\?\\C:\\x", "drive_c/x"},
      {L"C:\\", "drive_c"},
      {L"C:\\..\\x", std::nullopt},
      {L"C:\\a\\..\\..\\x", std::nullopt},
      {L"..\\..\\etc\\passwd", std::nullopt},
      {L"\\\\server\\share\\x", std::nullopt},
      {L"\\\\.\\VrqHlth", std::nullopt},
      {L"C:\\a:b", std::nullopt},
      {L"C:\\a<b>", std::nullopt},
      {L"C:\\tab\there", std::nullopt},
      {L"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto mapped = zx::platform::MapPath(c.path);
    if (c.mapped) {
      ASSERT_TRUE(mapped.has_value()) << std::wstring(c.path).size();
      EXPECT_EQ(*mapped, root_.path() / *c.mapped);
    } else {
      EXPECT_FALSE(mapped.has_value()) << mapped->string();
    }
  }
  struct Refused {
    const wchar_t* path;
    DWORD error;
  };
  const Refused refused[] = {
      {L"C:\\..\\escape.txt", ERROR_ACCESS_DENIED},
      {L"\\\\server\\share\\x", ERROR_ACCESS_DENIED},
      {L"C:\\a:b", ERROR_INVALID_NAME},
      {L"", ERROR_PATH_NOT_FOUND},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(CreateFileW(r.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), r.error);
  }
  const std::wstring long_name = L"C:\\" + std::wstring(256, L'n');
  EXPECT_EQ(CreateFileW(long_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(FilesTest, LinksCannotLeadOutOfTheRoot) {
  zx::test::TempRoot outside_root;  // a second folder, outside the first
  const std::filesystem::path outside = outside_root.path();
  zx::platform::SetStateRoot(root_.path());
  std::filesystem::create_directories(Host("drive_c"));
  std::filesystem::create_directory_symlink(outside, Host("drive_c/out"));
  std::filesystem::create_symlink(outside / "target.txt", Host("drive_c/file-link"));
  for (const wchar_t* path : {L"C:\\out\\x.txt", L"C:\\file-link"}) {
    EXPECT_EQ(CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_FALSE(CreateDirectoryW(L"C:\\out\\dir", nullptr));
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing was written outside the root";
  // A link that stays inside is followed.
  std::filesystem::create_directories(Host("drive_c/real"));
  std::filesystem::create_directory_symlink("real", Host("drive_c/alias"));
  Put(L"C:\\alias\\in.txt", "in");
  EXPECT_TRUE(std::filesystem::exists(Host("drive_c/real/in.txt")));
}

TEST_F(FilesTest, ARootMadeAnewUnderTheSameNameIsUsed) {
  Put(L"C:\\first.txt", "1");
  std::filesystem::remove_all(root_.path());
  std::filesystem::create_directories(root_.path());
  Put(L"C:\\second.txt", "2");
  EXPECT_TRUE(std::filesystem::exists(Host("drive_c/second.txt")));
}

TEST_F(FilesTest, FullDiskIsReported) {
  zx::test::Child child({root_.path().string(), "writefull", "1000", "4000"});
  ASSERT_TRUE(child.started());
  const std::string line = child.ReadLine();
  EXPECT_EQ(child.Wait(), 0);
  std::istringstream fields(line);
  int ok = -1;
  DWORD written = 0;
  DWORD error = 0;
  fields >> ok >> written >> error;
  EXPECT_EQ(ok, FALSE) << line;
  EXPECT_EQ(written, 1000u) << "the part that fitted is counted";
  EXPECT_EQ(error, ERROR_DISK_FULL);
}

}  // namespace
