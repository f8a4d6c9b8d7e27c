/*
 * Carries out Windows file calls on a Linux folder tree, the state root, where each drive letter
 * is a subfolder. A path is first parsed into a drive and UTF-8 components, then resolved to an
 * open parent folder plus a final name found ignoring case. The public functions that take a path
 * then act with *at calls on that pair, so a folder renamed meanwhile does not redirect them. Open
 * files live in the handle table as shared objects, and the calls that take a handle look the
 * object up there and use its descriptor and offset. Share modes are kept as record locks on the
 * files themselves, which an open sets and checks and which deletes and moves consult. Errors
 * travel as Windows codes, translated from errno, and end in SetLastError.
 */
#include "compat/win32/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "compat/win32/devices.h"
#include "compat/win32/state_root.h"
#include "compat/win32/text.h"

namespace zx::platform {
namespace {

// ---------------------------------------------------------------------------
// Paths

constexpr std::size_t kMaxComponent = 255;
// Checked on the path as passed in, before a "\\?\" prefix is taken off, so the prefix counts
// towards the limit.
constexpr std::size_t kMaxPathChars = 32767;

// The result of purely textual parsing: nothing here says that the path exists. An empty list of
// parts means the drive's root folder.
struct ParsedPath {
  // Lower case, since it becomes part of a folder name on a case-sensitive file system. A path
  // without a drive letter keeps this default.
  char drive = 'c';
  std::vector<std::string> parts;  // UTF-8, as written, "." and ".." resolved
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Matches "\\.\" followed by at least one character. The bare prefix does not match and ends in
// ParsePath, which refuses it with ERROR_ACCESS_DENIED.
bool IsDevicePath(std::wstring_view path) {
  return path.size() > 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == L'.' &&
         IsSeparator(path[3]);
}

// Rejects names the platform forbids, before they reach a host file system that would accept most
// of them. A colon is refused too, so "a.txt:b" is an error and not a file of that name.
DWORD CheckComponent(std::wstring_view part) {
  // Counts characters, not bytes. A name of 200 two-byte characters passes here, and if the host
  // then finds its 400 bytes too long, ENAMETOOLONG becomes the same error code in FromErrno.
  if (part.size() > kMaxComponent) return ERROR_FILENAME_EXCED_RANGE;
  for (wchar_t c : part) {
    const auto u = static_cast<std::uint32_t>(c);
    // Control characters, including an embedded NUL that would cut the name short in a C string,
    // and values that are not Unicode scalar values and so have no valid UTF-8 form.
    if (u < 0x20 || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return ERROR_INVALID_NAME;
    switch (c) {
      case L'<':
      case L'>':
      case L':':
      case L'"':
      case L'|':
      case L'?':
      case L'*':
        return ERROR_INVALID_NAME;
      default:
        break;
    }
  }
  return ERROR_SUCCESS;
}

// Works on the text alone. For example "C:\Data\.\old\..\a.txt" gives drive 'c' and the parts
// "Data", "a.txt", whether or not "old" exists. A path with no leading separator, such as "a.txt"
// or "C:a.txt", is taken from the drive's root, as there is no current folder here. On an error,
// `out` may hold the parts read so far.
DWORD ParsePath(std::wstring_view path, ParsedPath& out) {
  out = ParsedPath{};
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (path.size() > kMaxPathChars) return ERROR_FILENAME_EXCED_RANGE;
  // Has to come before the test for two leading separators, which would otherwise refuse every
  // path with this prefix.
  if (path.size() >= 4 && path.substr(0, 4) == L"\\\\?\\") path.remove_prefix(4);
  // Network paths, and the device namespace (opened by CreateFileW only).
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    return ERROR_ACCESS_DENIED;
  }
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    // Setting bit 0x20 lowers an ASCII letter: 'C' is 0x43 and becomes 0x63, 'c'. The range test
    // above guarantees that it is a letter.
    out.drive = static_cast<char>(path[0] | 0x20);
    path.remove_prefix(2);
  }
  while (!path.empty()) {
    std::size_t cut = 0;
    while (cut < path.size() && !IsSeparator(path[cut])) ++cut;
    const std::wstring_view part = path.substr(0, cut);
    // Drops the part and its separator. The last part may have no separator, so cut + 1 could be
    // one past the end, which remove_prefix does not allow; hence the minimum.
    path.remove_prefix(std::min(cut + 1, path.size()));
    // Empty parts come from doubled or trailing separators, so "C:\a\\b\" gives "a" and "b".
    // Dropping "." here also means that a stored part is never ".", which lets callers read the
    // name "." as the drive's root.
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      // Climbing above the drive's root would leave the state root.
      if (out.parts.empty()) return ERROR_ACCESS_DENIED;
      out.parts.pop_back();
      continue;
    }
    if (DWORD error = CheckComponent(part); error != ERROR_SUCCESS) return error;
    out.parts.push_back(zx::text::ToUtf8(part));
  }
  return ERROR_SUCCESS;
}

// The drive must already be lower case, as ParsePath leaves it: 'c' gives "drive_c".
std::string DriveFolder(char drive) { return std::string("drive_") + drive; }

// ---------------------------------------------------------------------------
// Opening beneath the root

DWORD FromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case EXDEV:  // a link that leads out of the root
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // a file-size limit counts as a full disk
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    default:  // EIO among them
      return ERROR_GEN_FAILURE;
  }
}

// Sole owner of a descriptor, closing it on destruction. It can be moved but not copied, since two
// owners would close the same number twice, possibly after it had been given to another file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // The check for self-assignment matters: release() would empty the object first and the old
  // descriptor would then be put back by reset().
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller must close the result.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // When nothing was held, close() is not called and errno stays as it was. Locate and CreateFileW
  // rely on this when they write reset(OpenBeneath(...)) on an empty Fd and read errno afterwards.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Set once openat2 has answered ENOSYS and not cleared again, so later opens go straight to the
// fallback. Relaxed loading is enough: a thread that sees the old value merely makes one more
// failing call.
std::atomic<bool> g_no_openat2{false};

// openat relative to `dirfd` that cannot leave it: with openat2 links are
// followed only while they stay beneath; without it (old kernels, filters)
// no link is followed at all.
int OpenBeneath(int dirfd, const std::string& relative, int flags, mode_t mode = 0) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC));
    // openat2 fails with EINVAL when a mode is given without a creating flag, unlike openat, which
    // ignores it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // Other errors are the real answer for this path. Trying the fallback for them could give a
    // different result from the one the kernel just gave.
    if (errno != ENOSYS) return -1;
    g_no_openat2.store(true);
  }
  // A duplicate, so that the walk can close each folder as it moves on without closing the
  // caller's descriptor.
  Fd current(dup(dirfd));
  if (!current.valid()) return -1;
  std::size_t start = 0;
  while (true) {
    const auto slash = relative.find('/', start);
    const std::string part =
        relative.substr(start, slash == std::string::npos ? slash : slash - start);
    // Gives the error that RESOLVE_BENEATH gives for an escape, so that FromErrno turns both into
    // ERROR_ACCESS_DENIED.
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      // The last component gets the caller's flags. For "a/b/c.txt", "a" and "b" are opened as
      // folders by the line below and "c.txt" arrives here.
      return openat(current.get(), part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    }
    Fd next(openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    current = std::move(next);
    start = slash + 1;
  }
}

// A descriptor of the state root, kept per root. Descriptors of roots given
// up are kept open too: another thread may still be using one.
int RootFd(DWORD& error) {
  static std::mutex mutex;
  static std::filesystem::path cached_root;
  static int cached_fd = -1;
  // Asked for on each call, so a changed state root takes effect with the next path that is
  // resolved.
  const std::filesystem::path root = StateRoot();
  // Guards the cached path and descriptor together; without it one thread could pair a new path
  // with an old descriptor.
  std::lock_guard lock(mutex);
  if (cached_fd >= 0 && root == cached_root) {
    // Still the folder of that name, not one removed since (a root made
    // anew under the same name)?
    struct stat held {};
    struct stat named {};
    // A removed folder that is still held open has a link count of 0. Comparing inode and device
    // also catches a folder that was moved away and replaced by another of the same name.
    if (fstat(cached_fd, &held) == 0 && held.st_nlink > 0 && stat(root.c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      return cached_fd;
    }
  }
  std::error_code ec;
  // The result is not looked at, because the open below fails if the folder could not be made. The
  // overload with an error code avoids an exception.
  std::filesystem::create_directories(root, ec);
  const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = ERROR_PATH_NOT_FOUND;
    return -1;
  }
  cached_root = root;
  cached_fd = fd;
  return fd;
}

// The entry listed in `dirfd` whose name equals `name` ignoring case; the
// exact name wins when it is listed.
std::optional<std::string> ListIgnoringCase(int dirfd, const std::string& name) {
  // `dirfd` is usually an O_PATH descriptor, which cannot be read from. Opening "." through it
  // gives a readable one with a reading position of its own.
  const int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds, so this path must close it. After
    // success closedir does.
    close(listing);
    return std::nullopt;
  }
  const std::wstring wanted = zx::text::FromUtf8(name);
  std::optional<std::string> found;
  while (dirent* entry = readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (candidate == name) {
      found = candidate;
      break;
    }
    if (zx::text::EqualsIgnoreCase(zx::text::FromUtf8(candidate), wanted)) {
      // Several entries may differ only in case on this file system; take
      // the first in byte order, so that the choice is stable.
      if (!found || candidate < *found) found = candidate;
    }
  }
  closedir(dir);
  return found;
}

// The entry of `dirfd` whose name equals `name` ignoring case, and what
// it is; the exact name wins when it exists, and only a miss lists the
// folder.
std::optional<std::string> FindIgnoringCase(int dirfd, const std::string& name, struct stat* info) {
  if (fstatat(dirfd, name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0) return name;
  auto found = ListIgnoringCase(dirfd, name);
  // The entry may vanish between the listing and this call; it then counts as not found.
  if (found && fstatat(dirfd, found->c_str(), info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return found;
}

// A folder of the mapped path opened as O_PATH, and the final component.
struct Located {
  Fd parent;         // the folder holding the final component
  std::string name;  // the final component, spelled as found (or as given)
  bool exists = false;
  struct stat info {};
};

// Opens the folder of `parsed` (all components but the last; all of them
// when `whole` is set, the name then being ".") and finds the final name
// ignoring case.
DWORD Locate(const ParsedPath& parsed, Located& out, bool whole = false) {
  DWORD error = ERROR_SUCCESS;
  const int root = RootFd(error);
  if (root < 0) return error;
  const std::string drive = DriveFolder(parsed.drive);
  Fd folder(OpenBeneath(root, drive, O_PATH | O_DIRECTORY));
  if (!folder.valid() && errno == ENOENT) {
    // Every drive exists: its folder is made on first use.
    mkdirat(root, drive.c_str(), 0777);
    // The result of mkdirat is not checked: if another thread made the folder first, this open
    // succeeds all the same, and if it could not be made, this open reports the failure.
    folder.reset(OpenBeneath(root, drive, O_PATH | O_DIRECTORY));
  }
  if (!folder.valid()) return FromErrno(errno);
  // For the parts "Data", "Logs", "a.txt" this is 2. The test for an empty list keeps size() - 1
  // from wrapping round at a drive's root.
  const std::size_t folders =
      whole || parsed.parts.empty() ? parsed.parts.size() : parsed.parts.size() - 1;
  // The common case first: the folders exist as spelled.
  std::string relative;
  for (std::size_t i = 0; i < folders; ++i) {
    if (!relative.empty()) relative += '/';
    relative += parsed.parts[i];
  }
  Fd parent;
  if (folders == 0) {
    parent = std::move(folder);
  } else {
    parent.reset(OpenBeneath(folder.get(), relative, O_PATH | O_DIRECTORY));
    // Other errors, such as a refused permission or a link out of the root, are no matter of
    // spelling, and a search ignoring case would hide them.
    if (!parent.valid() && errno == ENOENT) {
      // Walk again, one folder at a time: each opens as spelled when it
      // can, and only a folder that does not is found in a listing of its
      // parent, ignoring case; the rest of the path is then tried whole.
      Fd current(dup(folder.get()));
      std::size_t i = 0;
      while (i < folders && current.valid()) {
        // Suppose "Data/Logs/x" is asked for and the disk has "data/Logs/x". "Data" is not found,
        // the listing yields "data", and "Logs/x" is then opened whole beneath it, so only one
        // folder is listed.
        Fd next(OpenBeneath(current.get(), parsed.parts[i], O_PATH | O_DIRECTORY));
        if (!next.valid()) {
          if (errno != ENOENT) return FromErrno(errno);
          const auto match = ListIgnoringCase(current.get(), parsed.parts[i]);
          // Listed as spelled yet not opened: a link that leads nowhere.
          if (!match || *match == parsed.parts[i]) return ERROR_PATH_NOT_FOUND;
          next.reset(OpenBeneath(current.get(), *match, O_PATH | O_DIRECTORY));
          if (!next.valid()) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : FromErrno(errno);
          std::string rest;
          for (std::size_t k = i + 1; k < folders; ++k) {
            if (!rest.empty()) rest += '/';
            rest += parsed.parts[k];
          }
          if (!rest.empty()) {
            Fd deeper(OpenBeneath(next.get(), rest, O_PATH | O_DIRECTORY));
            if (deeper.valid()) {
              next = std::move(deeper);
              // The rest was opened in one go, so the index moves to the last folder; the
              // increment below then ends the loop.
              i = folders - 1;
            } else if (errno != ENOENT) {
              return FromErrno(errno);
            }
          }
        }
        current = std::move(next);
        ++i;
      }
      parent = std::move(current);
    }
    if (!parent.valid()) {
      // Reached when the path as spelled failed for a reason other than ENOENT, or when a
      // descriptor could not be duplicated. A file standing where a folder is needed gives
      // ENOTDIR, which counts as a missing path.
      return (errno == ENOENT || errno == ENOTDIR) ? ERROR_PATH_NOT_FOUND : FromErrno(errno);
    }
  }
  out.parent = std::move(parent);
  if (whole || parsed.parts.empty()) {
    out.name.assign(1, '.');  // (not = ".": a false -Wrestrict of GCC 12 at -O3)
  } else {
    const auto found = FindIgnoringCase(out.parent.get(), parsed.parts.back(), &out.info);
    out.exists = found.has_value();
    out.name = found.value_or(parsed.parts.back());
    // The failed lookup may have left something in the structure; cleared, it cannot be taken for
    // the data of a real file.
    if (!out.exists) out.info = {};
    return ERROR_SUCCESS;
  }
  out.exists = fstatat(out.parent.get(), out.name.c_str(), &out.info, AT_SYMLINK_NOFOLLOW) == 0;
  return ERROR_SUCCESS;
}

// Null is an invalid parameter, while an empty path is ERROR_PATH_NOT_FOUND from ParsePath. This
// can throw when memory runs out, so the public functions call it inside a try block.
DWORD LocatePath(LPCWSTR path, Located& out) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  ParsedPath parsed;
  if (DWORD error = ParsePath(path, parsed); error != ERROR_SUCCESS) return error;
  return Locate(parsed, out);
}

// ---------------------------------------------------------------------------
// Share modes, as read locks on bytes far beyond any data. Each open marks
// the access it has and the access it refuses to share; an open is refused
// when another open refuses what it asks for, or has what it refuses.

constexpr off_t kShareBase = 0x7FFF000000000000LL;
constexpr off_t kHasRead = kShareBase + 0;
constexpr off_t kHasWrite = kShareBase + 1;
constexpr off_t kHasDelete = kShareBase + 2;
constexpr off_t kDeniesRead = kShareBase + 3;
constexpr off_t kDeniesWrite = kShareBase + 4;
constexpr off_t kDeniesDelete = kShareBase + 5;

// A read lock can be held by many opens at once, so equal marks do not disturb each other. The
// lock belongs to the open file description, not the process, and goes away when its last
// descriptor is closed. It needs a descriptor open for reading.
bool MarkByte(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file description marks `byte`.
bool MarkedByOthers(int fd, off_t byte) {
  struct flock lock {};
  // Asks whether a write lock could be placed, without placing it. A write lock conflicts with any
  // read lock of another description, while the marks made through `fd` itself do not count.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Marks first and checks afterwards, so that two racing opens can at worst
// both be refused, never both admitted against each other's share modes.
bool ClaimShare(int fd, bool read, bool write, bool del, DWORD share) {
  // An open for attributes only takes part in no sharing, as on the
  // platform.
  if (!read && !write && !del) return true;
  bool ok = true;
  if (read) ok = ok && MarkByte(fd, kHasRead);
  if (write) ok = ok && MarkByte(fd, kHasWrite);
  if (del) ok = ok && MarkByte(fd, kHasDelete);
  if ((share & FILE_SHARE_READ) == 0) ok = ok && MarkByte(fd, kDeniesRead);
  if ((share & FILE_SHARE_WRITE) == 0) ok = ok && MarkByte(fd, kDeniesWrite);
  if ((share & FILE_SHARE_DELETE) == 0) ok = ok && MarkByte(fd, kDeniesDelete);
  if (!ok) return true;  // no locks on this file system: nothing to enforce
  if (read && MarkedByOthers(fd, kDeniesRead)) return false;
  if (write && MarkedByOthers(fd, kDeniesWrite)) return false;
  if (del && MarkedByOthers(fd, kDeniesDelete)) return false;
  // The other direction: an earlier open that already has an access which this one refuses to
  // share.
  if ((share & FILE_SHARE_READ) == 0 && MarkedByOthers(fd, kHasRead)) return false;
  if ((share & FILE_SHARE_WRITE) == 0 && MarkedByOthers(fd, kHasWrite)) return false;
  if ((share & FILE_SHARE_DELETE) == 0 && MarkedByOthers(fd, kHasDelete)) return false;
  return true;
}

// Whether an open handle refuses to share deletion (and renaming) of the
// file `name` in `parent`.
bool DeletionRefused(int parent, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer.
  Fd probe(openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!probe.valid()) return false;
  struct stat info {};
  if (fstat(probe.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return MarkedByOthers(probe.get(), kDeniesDelete);
}

// ---------------------------------------------------------------------------
// File handles

class File final : public KernelObject {
 public:
  File(Fd fd, bool read, bool write, bool directory)
      : fd_(std::move(fd)), read_(read), write_(write), directory_(directory) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override {
    // Closed before the name is removed, which also releases the share marks.
    fd_.reset();
    if (delete_parent_.valid()) unlinkat(delete_parent_.get(), delete_name_.c_str(), 0);
  }

  void DeleteOnClose(Fd parent, std::string name) {
    // Stores the folder and the name, not a full path, so the removal still finds the entry after
    // a folder above it has been renamed.
    delete_parent_ = std::move(parent);
    delete_name_ = std::move(name);
  }

  int fd() const { return fd_.get(); }
  // False for a folder whatever access was asked for, so ReadFile answers ERROR_ACCESS_DENIED on
  // it without trying.
  bool can_read() const { return read_ && !directory_; }
  bool can_write() const { return write_ && !directory_; }
  bool directory() const { return directory_; }

 private:
  Fd fd_;
  bool read_;
  bool write_;
  bool directory_;
  Fd delete_parent_;
  std::string delete_name_;
};

// For functions whose failure value is INVALID_HANDLE_VALUE, not null or FALSE.
HANDLE FailFile(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Callers keep the returned pointer for the whole call, so the file stays open even if another
// thread closes the handle meanwhile. The last error is already set when null is returned.
std::shared_ptr<File> FileOf(HANDLE handle) {
  auto file = LookupHandleAs<File>(handle);
  if (!file) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// Sets the last error on failure and leaves `position` untouched. The offset moved here is the one
// that ReadFile, WriteFile and SetEndOfFile use.
bool Seek(const File& file, LONGLONG distance, DWORD method, LONGLONG& position) {
  int whence = SEEK_SET;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  // lseek refuses a negative result by itself and leaves the offset alone.
  const off_t result = lseek(file.fd(), static_cast<off_t>(distance), whence);
  if (result < 0) {
    // `whence` is one of three valid values by now, so EINVAL points to the resulting position.
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : FromErrno(errno));
    return false;
  }
  position = result;
  return true;
}

}  // namespace

// Builds the path from the text alone: it does not match case, create the drive's folder or look
// at links. "D:\Data\a.txt" gives "drive_d/Data/a.txt" under the state root. Device paths and
// paths that ParsePath refuses give nullopt.
std::optional<std::filesystem::path> MapPath(std::wstring_view path) {
  if (IsDevicePath(path)) return std::nullopt;
  ParsedPath parsed;
  if (ParsePath(path, parsed) != ERROR_SUCCESS) return std::nullopt;
  std::filesystem::path out = StateRoot() / DriveFolder(parsed.drive);
  for (const std::string& part : parsed.parts) out /= part;
  return out;
}

}  // namespace zx::platform

using namespace zx::platform;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
  if (lpFileName == nullptr) return FailFile(ERROR_INVALID_PARAMETER);
  try {
    const std::wstring_view path(lpFileName);
    // Devices branch off before the checks on disposition and flags, which therefore apply to
    // files only.
    if (IsDevicePath(path)) return OpenDevice(path.substr(4), dwDesiredAccess);
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
      return FailFile(ERROR_INVALID_PARAMETER);
    }
    if ((dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) return FailFile(ERROR_NOT_SUPPORTED);
    const bool read = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    const bool write_data =
        (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    // Append-only means that appending was asked for without general write access; with both,
    // writes go to the current offset. O_APPEND below then puts each write at the end, wherever
    // the offset is.
    const bool append_only = !write_data && (dwDesiredAccess & FILE_APPEND_DATA) != 0;
    const bool write = write_data || append_only;
    const bool delete_on_close = (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    const bool backup = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    if (dwCreationDisposition == TRUNCATE_EXISTING && !write) {
      return FailFile(ERROR_INVALID_PARAMETER);
    }

    Located where;
    if (DWORD error = LocatePath(lpFileName, where); error != ERROR_SUCCESS) {
      return FailFile(error);
    }
    // Needs FILE_FLAG_BACKUP_SEMANTICS and a disposition that neither creates nor empties, since
    // the root folder is already there.
    if (where.name == ".") {
      // The drive's root folder itself.
      if (!backup || dwCreationDisposition == CREATE_NEW ||
          dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING) {
        return FailFile(ERROR_ACCESS_DENIED);
      }
    }
    if (where.exists && S_ISDIR(where.info.st_mode) && !backup) {
      return FailFile(ERROR_ACCESS_DENIED);
    }

    // Opened for reading as well even when only writing was asked for, because the share marks
    // need a readable descriptor. File::can_read still holds the caller to the access requested.
    int flags = write ? O_RDWR : O_RDONLY;
    if (append_only) flags |= O_APPEND;
    if ((dwFlagsAndAttributes & FILE_FLAG_WRITE_THROUGH) != 0) flags |= O_DSYNC;
    // The host refuses to open a folder for writing, so the write flags are dropped for it.
    if (where.exists && S_ISDIR(where.info.st_mode)) flags = O_RDONLY | O_DIRECTORY;
    const bool may_create = dwCreationDisposition == CREATE_NEW ||
                            dwCreationDisposition == CREATE_ALWAYS ||
                            dwCreationDisposition == OPEN_ALWAYS;
    Fd fd;
    bool existed = false;
    // Opening and creating are tried in turn, as another process may create or remove the file
    // between the two. OPEN_ALWAYS may miss the file, then find it created by someone else, and
    // opens it on the next round. The limit stops this from going on for ever.
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
      if (dwCreationDisposition != CREATE_NEW) {
        // O_NONBLOCK keeps a named pipe from blocking the open; such a file is turned away below.
        fd.reset(OpenBeneath(where.parent.get(), where.name, flags | O_NONBLOCK));
        if (!fd.valid() && write && errno == EACCES && (flags & O_DIRECTORY) == 0) {
          // Write access to a file that may not be read: no share marks then.
          fd.reset(OpenBeneath(where.parent.get(), where.name,
                               (flags & ~O_RDWR) | O_WRONLY | O_NONBLOCK));
        }
        if (fd.valid()) {
          existed = true;
          break;
        }
        if (errno != ENOENT || !may_create) {
          return FailFile(errno == ENOENT ? ERROR_FILE_NOT_FOUND : FromErrno(errno));
        }
      }
      // O_EXCL makes it certain that a success here is a new file, so `existed` stays false
      // truthfully. The process's umask narrows the mode.
      fd.reset(OpenBeneath(where.parent.get(), where.name, flags | O_CREAT | O_EXCL, 0666));
      if (!fd.valid() && errno != EEXIST) return FailFile(FromErrno(errno));
      if (!fd.valid() && dwCreationDisposition == CREATE_NEW) {
        return FailFile(ERROR_FILE_EXISTS);
      }
    }
    if (!fd.valid()) return FailFile(ERROR_SHARING_VIOLATION);
    // Back to blocking reads and writes for regular files.
    const int status_flags = fcntl(fd.get(), F_GETFL);
    if (status_flags >= 0) fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK);

    struct stat info {};
    // Looks at what was actually opened, since the entry may have been replaced after LocatePath
    // described it.
    if (fstat(fd.get(), &info) != 0) return FailFile(FromErrno(errno));
    const bool directory = S_ISDIR(info.st_mode);
    if (directory && !backup) return FailFile(ERROR_ACCESS_DENIED);
    if (!directory && !S_ISREG(info.st_mode)) return FailFile(ERROR_ACCESS_DENIED);
    if (!directory && !ClaimShare(fd.get(), read, write, delete_on_close, dwShareMode)) {
      return FailFile(ERROR_SHARING_VIOLATION);
    }
    // Emptied here and not with O_TRUNC at the open, because an open refused for its share mode
    // must leave the file's contents alone.
    if (existed && !directory &&
        (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING)) {
      if (ftruncate(fd.get(), 0) != 0) return FailFile(FromErrno(errno));
    }
    auto file = std::make_shared<File>(std::move(fd), read, write, directory);
    if (delete_on_close && !directory) {
      // The file object outlives this call, while `where` closes its own descriptor on return.
      Fd parent(dup(where.parent.get()));
      file->DeleteOnClose(std::move(parent), where.name);
    }
    HANDLE handle = InsertHandle(std::move(file));
    const bool reports_existing =
        dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
    // The way for a caller to learn whether CREATE_ALWAYS or OPEN_ALWAYS met an existing file, as
    // the handle is valid in both cases.
    SetLastError(existed && reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  } catch (const std::bad_alloc&) {
    return FailFile(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    return FailFile(ERROR_GEN_FAILURE);
  }
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  // Cleared before the first check, so that a failed call does not leave an old count behind.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  const auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) return Fail(ERROR_NOT_SUPPORTED);
  if (lpBuffer == nullptr && nNumberOfBytesToRead > 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!file->can_read()) return Fail(ERROR_ACCESS_DENIED);
  auto* out = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  // Goes on after a short read until the buffer is full or the file ends. At the end of the file
  // the call succeeds with a count of 0, or with what was left: 30 bytes for a request of 100.
  while (done < nNumberOfBytesToRead) {
    const ssize_t got = read(file->fd(), out + done, nNumberOfBytesToRead - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The bytes read before the error are already in the buffer and the offset has moved past
      // them, so they are reported.
      if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
      return Fail(errno == EIO ? ERROR_READ_FAULT : FromErrno(errno));
    }
    if (got == 0) break;  // end of the file
    done += static_cast<DWORD>(got);
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  const auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpOverlapped != nullptr) return Fail(ERROR_NOT_SUPPORTED);
  if (lpBuffer == nullptr && nNumberOfBytesToWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!file->can_write()) return Fail(ERROR_ACCESS_DENIED);
  const auto* in = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {
    const ssize_t put = write(file->fd(), in + done, nNumberOfBytesToWrite - done);
    if (put < 0 && errno == EINTR) continue;
    // Zero is treated as a failure too; going round again without progress could loop for ever.
    if (put <= 0) {
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
      return Fail(put == 0 ? ERROR_DISK_FULL
                           : (errno == EIO ? ERROR_WRITE_FAULT : FromErrno(errno)));
    }
    done += static_cast<DWORD>(put);
  }
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
  const auto file = FileOf(hFile);
  if (!file) return INVALID_SET_FILE_POINTER;
  // Without a high half the distance is a signed 32-bit number, so -10 moves back ten bytes.
  LONGLONG distance = lDistanceToMove;
  if (lpDistanceToMoveHigh != nullptr) {
    // The low half must be taken as unsigned, or its sign would spread over the high half. High 1
    // and low 0x80000000 give 0x180000000, or 6442450944.
    distance = static_cast<LONGLONG>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh)) << 32) |
        static_cast<std::uint32_t>(lDistanceToMove));
  }
  LONGLONG position = 0;
  if (!Seek(*file, distance, dwMoveMethod, position)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh != nullptr) {
    *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
  } else if (position > 0xFFFFFFFELL) {
    // The position does not fit the one half the caller can see.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // With a high half, a low half of 0xFFFFFFFF is a valid result that looks like
  // INVALID_SET_FILE_POINTER. The cleared error lets the caller tell them apart.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
  const auto file = FileOf(hFile);
  if (!file) return FALSE;
  LONGLONG position = 0;
  if (!Seek(*file, liDistanceToMove.QuadPart, dwMoveMethod, position)) return FALSE;
  if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  const auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (lpFileSize == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat info {};
  if (fstat(file->fd(), &info) != 0) return Fail(FromErrno(errno));
  // The host gives folders a size of its own, which is replaced by 0.
  lpFileSize->QuadPart = file->directory() ? 0 : info.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  const auto value = static_cast<std::uint64_t>(size.QuadPart);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(value >> 32);
  // A file whose size has the low half 0xFFFFFFFF returns the same value as a failure, so callers
  // distinguish the two by the last error.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(value & 0xFFFFFFFFu);
}

// Cuts the file at the current offset, or lengthens it with zero bytes when the offset lies beyond
// the end. Callers move the offset first.
BOOL SetEndOfFile(HANDLE hFile) {
  const auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!file->can_write()) return Fail(ERROR_ACCESS_DENIED);
  const off_t position = lseek(file->fd(), 0, SEEK_CUR);
  if (position < 0 || ftruncate(file->fd(), position) != 0) return Fail(FromErrno(errno));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  const auto file = FileOf(hFile);
  if (!file) return FALSE;
  if (!file->can_write()) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(file->fd()) != 0) return Fail(errno == EIO ? ERROR_WRITE_FAULT : FromErrno(errno));
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  try {
    Located where;
    if (DWORD error = LocatePath(lpFileName, where); error != ERROR_SUCCESS) return Fail(error);
    if (!where.exists) return Fail(ERROR_FILE_NOT_FOUND);
    // The data describes the entry itself, so a link to a folder is not a folder here, and the
    // link alone is removed.
    if (S_ISDIR(where.info.st_mode) || where.name == ".") return Fail(ERROR_ACCESS_DENIED);
    // A read-only file cannot be deleted, as on the platform.
    if (S_ISREG(where.info.st_mode) && (where.info.st_mode & S_IWUSR) == 0) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    if (DeletionRefused(where.parent.get(), where.name)) return Fail(ERROR_SHARING_VIOLATION);
    if (unlinkat(where.parent.get(), where.name.c_str(), 0) != 0) return Fail(FromErrno(errno));
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) return Fail(ERROR_NOT_SUPPORTED);
  if ((dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) !=
      0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  try {
    Located from;
    if (DWORD error = LocatePath(lpExistingFileName, from); error != ERROR_SUCCESS) {
      return Fail(error);
    }
    if (!from.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (from.name == ".") return Fail(ERROR_ACCESS_DENIED);
    Located to;
    if (DWORD error = LocatePath(lpNewFileName, to); error != ERROR_SUCCESS) return Fail(error);
    if (to.name == ".") return Fail(ERROR_ACCESS_DENIED);
    if (DeletionRefused(from.parent.get(), from.name)) return Fail(ERROR_SHARING_VIOLATION);
    // On renaming "A.txt" to "a.txt", the search ignoring case finds "A.txt" for the target as
    // well. Comparing inode and device keeps that from counting as a collision.
    const bool same_file =
        to.exists && to.info.st_ino == from.info.st_ino && to.info.st_dev == from.info.st_dev;
    std::string target = to.name;
    if (same_file) {
      // Only the spelling changes (or nothing at all).
      ParsedPath parsed;
      // LocatePath has already accepted this path, so the result needs no check. It is parsed
      // again because `to.name` holds the spelling found on disk, not the new one.
      ParsePath(lpNewFileName, parsed);
      target = parsed.parts.empty() ? to.name : parsed.parts.back();
      if (target == from.name) {
        return (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0 ? TRUE : Fail(ERROR_ALREADY_EXISTS);
      }
    } else if (to.exists) {
      if ((dwFlags & MOVEFILE_REPLACE_EXISTING) == 0) return Fail(ERROR_ALREADY_EXISTS);
      if (S_ISDIR(to.info.st_mode) || S_ISDIR(from.info.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
      }
      if (DeletionRefused(to.parent.get(), to.name)) return Fail(ERROR_SHARING_VIOLATION);
    }
    int rc = 0;
    if (to.exists && !same_file) {
      // renameat replaces the target in one step, so there is no moment at which the name is
      // missing.
      rc = renameat(from.parent.get(), from.name.c_str(), to.parent.get(), target.c_str());
    } else {
      // RENAME_NOREPLACE makes the host refuse if a file has appeared under the target name since
      // LocatePath looked. A mere change of spelling passes 0.
      rc = static_cast<int>(syscall(SYS_renameat2, from.parent.get(), from.name.c_str(),
                                    to.parent.get(), target.c_str(),
                                    same_file ? 0u : static_cast<unsigned>(RENAME_NOREPLACE)));
      // Folders are left out, as they cannot be hard-linked; for them the error stands.
      if (rc != 0 && errno == EINVAL && !S_ISDIR(from.info.st_mode)) {
        // No RENAME_NOREPLACE on this file system: a link cannot replace
        // either.
        rc = linkat(from.parent.get(), from.name.c_str(), to.parent.get(), target.c_str(), 0);
        if (rc == 0) unlinkat(from.parent.get(), from.name.c_str(), 0);
      }
    }
    if (rc != 0) {
      if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
      // Handled before FromErrno, which reads EXDEV as a link out of the root. From a rename it
      // means that the two folders lie on different file systems.
      if (errno == EXDEV) return Fail(ERROR_NOT_SAME_DEVICE);
      return Fail(FromErrno(errno));
    }
    if ((dwFlags & MOVEFILE_WRITE_THROUGH) != 0) {
      fsync(to.parent.get());
      fsync(from.parent.get());
    }
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  // Without MOVEFILE_REPLACE_EXISTING, so an existing target makes the move fail with
  // ERROR_ALREADY_EXISTS.
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

// Makes one level only: a missing folder above it fails in LocatePath with ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/) {
  try {
    Located where;
    if (DWORD error = LocatePath(lpPathName, where); error != ERROR_SUCCESS) return Fail(error);
    // Also catches a name that differs only in case, such as "LOGS" beside "logs", which mkdirat
    // would gladly create. A drive's root exists by now and ends here too.
    if (where.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (mkdirat(where.parent.get(), where.name.c_str(), 0777) != 0) {
      return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : FromErrno(errno));
    }
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  try {
    Located where;
    if (DWORD error = LocatePath(lpPathName, where); error != ERROR_SUCCESS) return Fail(error);
    if (!where.exists) return Fail(ERROR_FILE_NOT_FOUND);
    if (where.name == ".") return Fail(ERROR_ACCESS_DENIED);
    // A link to a folder is refused here as well, since its own type is what was looked up.
    if (!S_ISDIR(where.info.st_mode)) return Fail(ERROR_DIRECTORY);
    // The host removes empty folders only; ENOTEMPTY becomes ERROR_DIR_NOT_EMPTY.
    if (unlinkat(where.parent.get(), where.name.c_str(), AT_REMOVEDIR) != 0) {
      return Fail(FromErrno(errno));
    }
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  try {
    Located where;
    if (DWORD error = LocatePath(lpFileName, where); error != ERROR_SUCCESS) {
      SetLastError(error);
      return INVALID_FILE_ATTRIBUTES;
    }
    if (!where.exists) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_FILE_ATTRIBUTES;
    }
    // Anything that is not a folder is reported as an archive file, so the result is not 0. A file
    // with mode 0444 gives ARCHIVE and READONLY together; the owner's write bit alone decides, for
    // folders too.
    DWORD attributes =
        S_ISDIR(where.info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((where.info.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_FILE_ATTRIBUTES;
  }
}
