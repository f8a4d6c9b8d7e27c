#include "compat/win32/sync.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "compat/win32/state_root.h"
#include "compat/win32/text.h"

namespace zx::platform {
namespace {

// ---------------------------------------------------------------------------
// Names

// Lock-file names: letters, digits, "_" and "-" stand for themselves, every
// other byte of the UTF-8 name is written "%XX"; so the mapping is one to
// one, and no file name starts with "." or holds "/".
std::string EscapeName(const std::string& utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::uint64_t Fnv1a(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// A name in UTF-8; false when it holds a character no name may hold (NUL,
// a surrogate, a value past U+10FFFF), which the lenient codec would
// replace.
bool ToUtf8(std::wstring_view text, std::string& out) {
  for (wchar_t ch : text) {
    const auto u = static_cast<std::uint32_t>(ch);
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) || u == 0) return false;
  }
  out = zx::text::ToUtf8(text);
  return true;
}

// The object's name without its namespace prefix, checked.
DWORD ObjectName(std::wstring_view name, std::string& utf8) {
  if (name.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  for (std::wstring_view prefix : {std::wstring_view(L"Global\\"), std::wstring_view(L"Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty()) return ERROR_INVALID_NAME;
  if (name.find(L'\\') != std::wstring_view::npos) return ERROR_PATH_NOT_FOUND;
  if (!ToUtf8(name, utf8)) return ERROR_INVALID_NAME;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// The shared file of a named object

enum class Kind : std::uint32_t { kMutex = 1, kSemaphore = 2 };

constexpr std::uint32_t kMagic = 0x4F4B585A;  // "ZXKO"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::size_t kNameRoom = 1536;
constexpr std::size_t kPayloadOffset = 2048;
constexpr std::size_t kFileSize = 4096;

struct Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t kind;
  std::uint32_t name_bytes;
  char name[kNameRoom];
};
static_assert(sizeof(Header) <= kPayloadOffset);

struct MutexState {
  pthread_mutex_t mutex;
};

struct SemaphoreState {
  std::int32_t count;
  std::int32_t maximum;
};
static_assert(sizeof(MutexState) + kPayloadOffset <= kFileSize);

// Byte 0 of the file: every process that has the object open holds a read
// lock on it. Byte 1: held for writing while a process opens the object, so
// that starting an object afresh and joining it never overlap.
constexpr off_t kPresenceByte = 0;
constexpr off_t kGateByte = 1;

bool LockByte(int fd, off_t byte, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (true) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

DWORD FromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    default:
      return ERROR_GEN_FAILURE;
  }
}

class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile() { Close(); }

  void Close() {
    if (base_ != nullptr) munmap(base_, kFileSize);
    if (fd_ >= 0) close(fd_);  // releases the presence lock
    base_ = nullptr;
    fd_ = -1;
  }

  // Leaves the mapping and the file open for the rest of the process: used
  // when an object is dropped while a thread of this process still owns it
  // (the mutex sits in the owner thread's robust list).
  void Abandon() {
    base_ = nullptr;
    fd_ = -1;
  }

  void* payload() const { return static_cast<char*>(base_) + kPayloadOffset; }

  // Opens (or, with `create`, creates) the object's file. `fresh` tells
  // whether the object was started afresh, in which case `init` has run on
  // the payload before anybody else could see it.
  template <typename Init>
  DWORD Open(const std::filesystem::path& path, const std::string& name, Kind kind, bool create,
             mode_t mode, bool& fresh, Init&& init) {
    fresh = false;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    bool made_file = false;
    if (fd < 0 && errno == ENOENT && create) {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        made_file = true;
      } else if (errno == EEXIST) {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      }
    }
    if (fd < 0) return FromErrno(errno);
    fd_ = fd;
    if (!LockByte(fd_, kGateByte, F_WRLCK, true)) return FromErrno(errno);
    const DWORD status = Join(name, kind, create, mode, made_file, fresh, init);
    LockByte(fd_, kGateByte, F_UNLCK, false);
    return status;
  }

 private:
  template <typename Init>
  DWORD Join(const std::string& name, Kind kind, bool create, mode_t mode, bool made_file,
             bool& fresh, Init&& init) {
    const bool alone = LockByte(fd_, kPresenceByte, F_WRLCK, false);
    if (alone && !create) return ERROR_FILE_NOT_FOUND;
    if (alone) {
      // Nobody holds the object: it starts afresh, with the permissions of
      // the security descriptor given now when the file is ours. The file
      // is brought to its size only when it has another one, and emptied
      // through the mapping below: cutting it to nothing first would make
      // the file system free its block (a discard) and write the file back
      // when it is closed, on every start of every process.
      struct stat info {};
      const bool known = fstat(fd_, &info) == 0;
      if (known && (made_file || info.st_uid == geteuid())) fchmod(fd_, mode);
      if ((!known || static_cast<std::size_t>(info.st_size) != kFileSize) &&
          ftruncate(fd_, static_cast<off_t>(kFileSize)) != 0) {
        return FromErrno(errno);
      }
    } else {
      struct stat info {};
      if (fstat(fd_, &info) != 0) return FromErrno(errno);
      if (static_cast<std::size_t>(info.st_size) < kFileSize) return ERROR_INVALID_HANDLE;
    }
    void* base = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (base == MAP_FAILED) return FromErrno(errno);
    base_ = base;
    auto* header = static_cast<Header*>(base_);
    if (alone) {
      std::memset(base_, 0, kFileSize);
      header->magic = kMagic;
      header->version = kLayoutVersion;
      header->kind = static_cast<std::uint32_t>(kind);
      header->name_bytes = static_cast<std::uint32_t>(std::min(name.size(), kNameRoom));
      std::memcpy(header->name, name.data(), header->name_bytes);
      if (DWORD status = init(payload()); status != ERROR_SUCCESS) return status;
      fresh = true;
    } else if (header->magic != kMagic || header->version != kLayoutVersion ||
               header->kind != static_cast<std::uint32_t>(kind) ||
               header->name_bytes != std::min(name.size(), kNameRoom) ||
               std::memcmp(header->name, name.data(), header->name_bytes) != 0) {
      // Not an object of this layout, the name belongs to another kind of
      // object, or two long names share one hash.
      return ERROR_INVALID_HANDLE;
    }
    // From exclusive (or nothing) to shared: atomic for OFD locks.
    if (!LockByte(fd_, kPresenceByte, F_RDLCK, true)) return FromErrno(errno);
    return ERROR_SUCCESS;
  }

  int fd_ = -1;
  void* base_ = nullptr;
};

// ---------------------------------------------------------------------------
// Objects

DWORD InitMutex(pthread_mutex_t* mutex, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  const int rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0 ? ERROR_SUCCESS : FromErrno(rc);
}

timespec Deadline(DWORD milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ns = static_cast<std::int64_t>(now.tv_nsec) +
                          static_cast<std::int64_t>(milliseconds % 1000) * 1000000;
  timespec out{};
  out.tv_sec =
      now.tv_sec + static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(ns / 1000000000);
  out.tv_nsec = static_cast<long>(ns % 1000000000);
  return out;
}

// Time left until `deadline`; false when it has passed.
bool Remaining(const timespec& deadline, timespec& left) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::int64_t ns = (static_cast<std::int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                    (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return false;
  left.tv_sec = static_cast<time_t>(ns / 1000000000);
  left.tv_nsec = static_cast<long>(ns % 1000000000);
  return true;
}

class SyncObject : public KernelObject {
 public:
  virtual Kind kind() const = 0;
};

std::vector<MutexState*>& Retained() {
  static auto* retained = new std::vector<MutexState*>();
  return *retained;
}

// Whether a live thread of this process owns `mutex`. A robust mutex keeps
// its owner's thread id in its lock word (glibc's layout; the kernel reads
// the same word when the owner dies); thread ids are system-wide, so the
// owner is ours when it is one of this process's tasks.
bool OwnedByLiveThreadHere(const pthread_mutex_t* mutex) {
  constexpr unsigned kTidMask = 0x3FFFFFFF;  // FUTEX_TID_MASK
  const unsigned tid = static_cast<unsigned>(mutex->__data.__lock) & kTidMask;
  if (tid == 0) return false;
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  return access(task.c_str(), F_OK) == 0;
}

class Mutex final : public SyncObject {
 public:
  // Unnamed: the mutex lives in memory of its own.
  Mutex() : own_(new MutexState{}), mutex_(&own_->mutex) {}
  // Named: the mutex lives in the shared file.
  explicit Mutex(std::unique_ptr<SharedFile> file)
      : file_(std::move(file)), mutex_(&static_cast<MutexState*>(file_->payload())->mutex) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() override {
    if (OwnedByLiveThreadHere(mutex_)) {
      // Still owned by a thread of this process: the mutex stays linked in
      // that thread's robust list, so its memory must stay where it is for
      // the rest of the process (kept reachable, it is no leak).
      if (file_) file_->Abandon();
      if (own_ != nullptr) Retained().push_back(own_);
      return;
    }
    if (own_ != nullptr) {
      pthread_mutex_destroy(&own_->mutex);
      delete own_;
    }
  }

  DWORD InitOwn() { return InitMutex(&own_->mutex, false); }
  Kind kind() const override { return Kind::kMutex; }

  DWORD Wait(DWORD milliseconds) override {
    int rc = 0;
    if (milliseconds == INFINITE) {
      rc = pthread_mutex_lock(mutex_);
    } else if (milliseconds == 0) {
      rc = pthread_mutex_trylock(mutex_);
    } else {
      const timespec deadline = Deadline(milliseconds);
      do {
        rc = pthread_mutex_clocklock(mutex_, CLOCK_MONOTONIC, &deadline);
      } while (rc == EINTR);
    }
    switch (rc) {
      case 0:
        return WAIT_OBJECT_0;
      case EOWNERDEAD:
        // The owner died holding it: it is ours now, and the caller is told
        // that what it guarded may be inconsistent.
        pthread_mutex_consistent(mutex_);
        return WAIT_ABANDONED;
      case EBUSY:
      case ETIMEDOUT:
        return WAIT_TIMEOUT;
      case EAGAIN:  // recursion count exhausted
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return WAIT_FAILED;
      default:
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
  }

  BOOL Release() {
    const int rc = pthread_mutex_unlock(mutex_);
    if (rc != 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }

 private:
  MutexState* own_ = nullptr;
  std::unique_ptr<SharedFile> file_;
  pthread_mutex_t* mutex_;
};

long Futex(std::int32_t* word, int op, std::int32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

class Semaphore final : public SyncObject {
 public:
  Semaphore() : state_(&own_) {}
  explicit Semaphore(std::unique_ptr<SharedFile> file)
      : file_(std::move(file)), state_(static_cast<SemaphoreState*>(file_->payload())) {}

  void InitOwn(LONG initial, LONG maximum) {
    own_.count = initial;
    own_.maximum = maximum;
  }
  Kind kind() const override { return Kind::kSemaphore; }

  DWORD Wait(DWORD milliseconds) override {
    std::atomic_ref<std::int32_t> count(state_->count);
    const timespec deadline = Deadline(milliseconds == INFINITE ? 0 : milliseconds);
    while (true) {
      std::int32_t seen = count.load();
      while (seen > 0) {
        if (count.compare_exchange_weak(seen, seen - 1)) return WAIT_OBJECT_0;
      }
      timespec left{};
      const timespec* timeout = nullptr;
      if (milliseconds != INFINITE) {
        if (!Remaining(deadline, left)) return WAIT_TIMEOUT;
        timeout = &left;
      }
      // Sleeps only while the count is still 0; any release wakes us.
      Futex(&state_->count, FUTEX_WAIT, 0, timeout);
    }
  }

  BOOL Release(LONG amount, LPLONG previous) {
    std::atomic_ref<std::int32_t> count(state_->count);
    const std::int32_t maximum = state_->maximum;
    std::int32_t seen = count.load();
    do {
      if (amount > maximum - seen) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
      }
    } while (!count.compare_exchange_weak(seen, seen + amount));
    if (previous != nullptr) *previous = seen;
    Futex(&state_->count, FUTEX_WAKE, amount, nullptr);
    return TRUE;
  }

 private:
  SemaphoreState own_{};
  std::unique_ptr<SharedFile> file_;
  SemaphoreState* state_;
};

// Objects of this process by lock-file path, so that its threads share one
// mapping per name.
struct NamedTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<SyncObject>> objects;
};

NamedTable& Named() {
  static NamedTable* table = new NamedTable();
  return *table;
}

DWORD ModeFor(const SECURITY_ATTRIBUTES* attributes, mode_t& mode) {
  const auto chosen =
      LockFileMode(attributes == nullptr ? nullptr : attributes->lpSecurityDescriptor);
  if (!chosen) return ERROR_INVALID_SECURITY_DESCR;
  mode = *chosen;
  return ERROR_SUCCESS;
}

// Finds or opens the named object of `kind`. `make` builds the object from
// its shared file; `init` starts a fresh payload.
template <typename Make, typename Init>
std::shared_ptr<SyncObject> OpenNamed(LPCWSTR name, Kind kind, bool create, mode_t mode,
                                      DWORD& error, bool& existed, Make&& make, Init&& init) {
  existed = false;
  const NamedObjectPath where = NamedObjectFile(name);
  if (where.error != ERROR_SUCCESS) {
    error = where.error;
    return nullptr;
  }
  std::string utf8;
  ObjectName(name, utf8);
  NamedTable& table = Named();
  std::lock_guard lock(table.mutex);
  const std::string key = where.path.string();
  if (auto it = table.objects.find(key); it != table.objects.end()) {
    if (auto object = it->second.lock()) {
      if (object->kind() != kind) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      existed = true;
      return object;
    }
    table.objects.erase(it);
  }
  std::error_code ec;
  std::filesystem::create_directories(where.path.parent_path(), ec);
  if (ec && create) {
    error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  auto file = std::make_unique<SharedFile>();
  bool fresh = false;
  error = file->Open(where.path, utf8, kind, create, mode, fresh, init);
  if (error != ERROR_SUCCESS) return nullptr;
  existed = !fresh;
  std::shared_ptr<SyncObject> object = make(std::move(file));
  // Drop expired entries now and then so that the table does not grow with
  // every name a long-running process has used.
  if (table.objects.size() > 64) {
    std::erase_if(table.objects, [](const auto& entry) { return entry.second.expired(); });
  }
  table.objects[key] = object;
  return object;
}

HANDLE Publish(std::shared_ptr<SyncObject> object, bool existed) {
  HANDLE handle = InsertHandle(std::move(object));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

bool IsNamed(LPCWSTR name) { return name != nullptr && *name != L'\0'; }

}  // namespace

NamedObjectPath NamedObjectFile(std::wstring_view name) {
  std::string utf8;
  if (DWORD error = ObjectName(name, utf8); error != ERROR_SUCCESS) return {{}, error};
  std::string file = EscapeName(utf8);
  // File names stay well below the usual 255-byte limit: a long one keeps a
  // readable start and ends with a hash of the whole name.
  constexpr std::size_t kMaxFileName = 200;
  if (file.size() > kMaxFileName) {
    std::size_t cut = 150;
    while (cut > 0 && (file[cut - 1] == '%' || (cut > 1 && file[cut - 2] == '%'))) --cut;
    char hash[24];
    std::snprintf(hash, sizeof(hash), "~%016llx", static_cast<unsigned long long>(Fnv1a(utf8)));
    file = file.substr(0, cut) + hash;
  }
  return {StateRoot() / "run" / "locks" / file, ERROR_SUCCESS};
}

}  // namespace zx::platform

using namespace zx::platform;

HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* lpMutexAttributes, BOOL bInitialOwner,
                    LPCWSTR lpName) {
  try {
    mode_t mode = 0;
    if (DWORD error = ModeFor(lpMutexAttributes, mode); error != ERROR_SUCCESS) return Fail(error);
    if (!IsNamed(lpName)) {
      auto own = std::make_shared<Mutex>();
      if (DWORD error = own->InitOwn(); error != ERROR_SUCCESS) return Fail(error);
      if (bInitialOwner) own->Wait(INFINITE);
      return Publish(std::move(own), false);
    }
    DWORD error = ERROR_SUCCESS;
    bool existed = false;
    // The initial owner takes the mutex while the object is still being
    // started, so that no other process can get it first.
    auto object = OpenNamed(
        lpName, Kind::kMutex, true, mode, error, existed,
        [](std::unique_ptr<SharedFile> file) { return std::make_shared<Mutex>(std::move(file)); },
        [bInitialOwner](void* payload) {
          pthread_mutex_t* mutex = &static_cast<MutexState*>(payload)->mutex;
          DWORD status = InitMutex(mutex, true);
          if (status == ERROR_SUCCESS && bInitialOwner && pthread_mutex_lock(mutex) != 0) {
            status = ERROR_GEN_FAILURE;
          }
          return status;
        });
    if (!object) return Fail(error);
    return Publish(std::move(object), existed);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    return Fail(ERROR_GEN_FAILURE);
  }
}

HANDLE OpenMutexW(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, LPCWSTR lpName) {
  if (!IsNamed(lpName)) return Fail(ERROR_INVALID_PARAMETER);
  try {
    DWORD error = ERROR_SUCCESS;
    bool existed = false;
    auto object = OpenNamed(
        lpName, Kind::kMutex, false, 0600, error, existed,
        [](std::unique_ptr<SharedFile> file) { return std::make_shared<Mutex>(std::move(file)); },
        [](void*) { return ERROR_SUCCESS; });
    if (!object) return Fail(error);
    HANDLE handle = InsertHandle(std::move(object));
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto mutex = LookupHandleAs<Mutex>(hMutex);
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return mutex->Release();
}

HANDLE CreateSemaphoreW(const SECURITY_ATTRIBUTES* lpSemaphoreAttributes, LONG lInitialCount,
                        LONG lMaximumCount, LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  try {
    mode_t mode = 0;
    if (DWORD error = ModeFor(lpSemaphoreAttributes, mode); error != ERROR_SUCCESS) {
      return Fail(error);
    }
    if (!IsNamed(lpName)) {
      auto own = std::make_shared<Semaphore>();
      own->InitOwn(lInitialCount, lMaximumCount);
      return Publish(std::move(own), false);
    }
    DWORD error = ERROR_SUCCESS;
    bool existed = false;
    auto object = OpenNamed(
        lpName, Kind::kSemaphore, true, mode, error, existed,
        [](std::unique_ptr<SharedFile> file) {
          return std::make_shared<Semaphore>(std::move(file));
        },
        [lInitialCount, lMaximumCount](void* payload) {
          auto* state = static_cast<SemaphoreState*>(payload);
          state->count = lInitialCount;
          state->maximum = lMaximumCount;
          return ERROR_SUCCESS;
        });
    if (!object) return Fail(error);
    return Publish(std::move(object), existed);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    return Fail(ERROR_GEN_FAILURE);
  }
}

HANDLE OpenSemaphoreW(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/, LPCWSTR lpName) {
  if (!IsNamed(lpName)) return Fail(ERROR_INVALID_PARAMETER);
  try {
    DWORD error = ERROR_SUCCESS;
    bool existed = false;
    auto object = OpenNamed(
        lpName, Kind::kSemaphore, false, 0600, error, existed,
        [](std::unique_ptr<SharedFile> file) {
          return std::make_shared<Semaphore>(std::move(file));
        },
        [](void*) { return ERROR_SUCCESS; });
    if (!object) return Fail(error);
    HANDLE handle = InsertHandle(std::move(object));
    SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto semaphore = LookupHandleAs<Semaphore>(hSemaphore);
  if (!semaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return semaphore->Release(lReleaseCount, lpPreviousCount);
}
