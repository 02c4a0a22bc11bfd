// Windows implementation of the store's operating-system layer, written to
// the documented Win32 semantics.
//
//  - Paths are UTF-8; every call takes the wide form (CreateFileW and its
//    kin). A path too long for the classic limit goes as "\\?\" + its full
//    form, so that long names work without the system's long-path setting.
//  - A descriptor is an index into a table of HANDLEs; 0, 1 and 2 are the
//    standard handles. Handles are opened sharing reading, writing and
//    deletion, as POSIX descriptors do: a file open here can still be
//    renamed (a new file or journal is named while open), and the store's
//    second handle on its own file (recovery's writes) is never refused.
//  - Transfers are ReadFile / WriteFile with the offset in OVERLAPPED, looped
//    until whole; no C runtime stands between, so there is no text mode.
//  - Locks are LockFileEx on one byte far past any data: Windows locks are
//    mandatory, and a lock on the data would block the store's own reads and
//    writes through its second handle. Shared becomes exclusive by unlocking
//    and locking again, as flock does.
//  - Identity is the volume serial number and file index.
//  - A directory cannot be synced: NTFS logs its metadata (a create, a
//    rename, a delete) itself, so the dir_sync step asks the fault seam and
//    makes no system call.
//  - A journal's removal retries for a bounded time while another program
//    (an indexer, a virus scanner) holds the file open without sharing its
//    deletion.
//  - Owners and permission bits have no counterpart: a new file takes the
//    ACL its directory passes on, and every user counts as one who may
//    write the file (the system's ACLs decided that when it was opened).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "blockcache/bc_os.h"
#include "common/ut_path.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace bcos {
namespace {

// The byte that locks stand for: far past the longest panel file.
constexpr std::uint64_t kLockByte = std::uint64_t{1} << 62;
constexpr int kLockPollMs = 10;
constexpr int kRemoveWaitMs = 5000;  // how long a held journal is waited for
constexpr int kRemovePollMs = 20;
constexpr std::size_t kLongPath = 240;  // beyond this a path goes in its "\\?\" form
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr std::uint32_t kTypeFifo = kUtTypeFifo;  // a pipe
constexpr std::uint32_t kTypeChar = kUtTypeChar;  // the console, NUL

std::atomic<int> g_signal{0};

struct Slot {
  HANDLE h = INVALID_HANDLE_VALUE;
  int locked = 0;  // 0 none, 1 shared, 2 exclusive
};
std::vector<Slot> g_slots;

int errno_of(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_DIRECTORY:
      return EINVAL;
    default:
      return EIO;
  }
}

int last_errno() { return errno_of(::GetLastError()); }

bool to_wide(const std::string& s, std::wstring* out) {
  out->clear();
  if (s.empty()) return true;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<std::size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out->data(), n);
  return true;
}

std::string to_utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The wide form of a UTF-8 path for the file calls. False (EINVAL) for a
// path that is no UTF-8.
bool wide_path(const std::string& path, std::wstring* out, int* err) {
  if (!to_wide(path, out) || path.find('\0') != std::string::npos) {
    *err = EINVAL;
    return false;
  }
  if (out->rfind(L"\\\\?\\", 0) == 0) return true;
  // The limit is on the full path: a short relative one in a deep folder
  // passes it too.
  const DWORD n = ::GetFullPathNameW(out->c_str(), 0, nullptr, nullptr);
  if (n == 0) return true;  // the call itself will say why
  if (n < kLongPath) return true;  // n counts the closing zero
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(out->c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return true;
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\\\?\\" + full;
  }
  return true;
}

HANDLE standard(int fd) {
  const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  return ::GetStdHandle(which);
}

HANDLE handle_of(int fd) {
  if (fd >= 0 && fd <= 2) return standard(fd);
  if (fd < 0 || static_cast<std::size_t>(fd) >= g_slots.size()) return INVALID_HANDLE_VALUE;
  return g_slots[static_cast<std::size_t>(fd)].h;
}

// A descriptor for h, the lowest free above the standard ones.
int adopt(HANDLE h) {
  if (g_slots.size() < 3) g_slots.resize(3);
  for (std::size_t i = 3; i < g_slots.size(); ++i) {
    if (g_slots[i].h == INVALID_HANDLE_VALUE) {
      g_slots[i] = Slot{h, 0};
      return static_cast<int>(i);
    }
  }
  g_slots.push_back(Slot{h, 0});
  return static_cast<int>(g_slots.size() - 1);
}

// Forgets fd and closes its handle (its lock first, so that it is gone at
// once). False when the close failed.
bool forget(int fd) {
  if (fd <= 2 || static_cast<std::size_t>(fd) >= g_slots.size()) return false;
  Slot& s = g_slots[static_cast<std::size_t>(fd)];
  if (s.h == INVALID_HANDLE_VALUE) return false;
  if (s.locked != 0) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(kLockByte & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(kLockByte >> 32);
    ::UnlockFileEx(s.h, 0, 1, 0, &ov);
  }
  const BOOL ok = ::CloseHandle(s.h);
  s = Slot{};
  return ok != 0;
}

HANDLE open_wide(const std::string& path, DWORD access, DWORD disposition, DWORD flags, int* err) {
  std::wstring w;
  if (!wide_path(path, &w, err)) return INVALID_HANDLE_VALUE;
  const HANDLE h = ::CreateFileW(w.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) *err = last_errno();
  return h;
}

int open_as_fd(const std::string& path, DWORD access, DWORD disposition, DWORD flags, int* err) {
  const HANDLE h = open_wide(path, access, disposition, flags, err);
  return h == INVALID_HANDLE_VALUE ? -1 : adopt(h);
}

OVERLAPPED at_offset(std::uint64_t at) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(at >> 32);
  return ov;
}

constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

bool fill_from(HANDLE h, FileInfo* info, bool follow, int* err) {
  *info = FileInfo{};
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
    info->mode = (type == FILE_TYPE_PIPE ? kTypeFifo : kTypeChar) | 0666;
    info->links = 1;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) {
    *err = last_errno();
    return false;
  }
  info->dev = bi.dwVolumeSerialNumber;
  info->ino = (std::uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow;
  info->links = bi.nNumberOfLinks;
  info->size = (std::uint64_t{bi.nFileSizeHigh} << 32) | bi.nFileSizeLow;
  const std::uint32_t perm = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  bool link = false;
  if (!follow && (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    link = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0 &&
           tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  }
  if (link) {
    info->mode = kTypeLink | 0777;
  } else if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info->mode = kTypeDirectory | 0777;
  } else {
    info->mode = kTypeRegular | perm;
    info->regular = true;
  }
  return true;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_signal = SIGINT;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns: the handler
      // waits instead, while the run rolls back and exits (the system's own
      // bound on the wait still holds).
      g_signal = 1;  // SIGHUP's number: the same exit status as on POSIX
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// ---- Signals ----

void catch_signals() {
  g_signal = 0;  // a signal seen before this call belongs to no run
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

int signal_seen() { return g_signal; }

// ---- Files ----

bool info_fd(int fd, FileInfo* info, int* err) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    *err = EBADF;
    return false;
  }
  return fill_from(h, info, true, err);
}

bool info_path(const std::string& path, bool follow, FileInfo* info, int* err) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = open_wide(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags, err);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = fill_from(h, info, follow, err);
  ::CloseHandle(h);
  return ok;
}

const char* kind_of(std::uint32_t mode) { return ut_path_kind(mode); }

int open_file(const std::string& path, bool write, bool create, int* err) {
  return open_as_fd(path, GENERIC_READ | (write ? GENERIC_WRITE : 0), create ? OPEN_ALWAYS : OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, err);
}

int open_journal(const std::string& path, int* err) {
  return open_as_fd(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, err);
}

bool read_all(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  std::size_t got = 0;
  while (got < n) {
    const long long r = read_at(fd, p + got, n - got, at + got, err);
    if (r <= 0) {
      if (r == 0) *err = EIO;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool read_all_spread(int fd, std::uint8_t* const* to, std::size_t count, std::size_t each, std::uint64_t at,
                     int* err) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!read_all(fd, to[k], each, at + std::uint64_t{k} * each, err)) return false;
  }
  return true;
}

bool write_pieces(bc_io_step step, int fd, const std::vector<Piece>& pieces, std::uint64_t at, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  std::size_t total = 0;
  for (const Piece& v : pieces) total += v.n;
  if (f.action == bc_fault_action::tear) total /= 2;  // only the first half reaches the file
  // The pieces go out as one transfer where they can: one system call for
  // a journal instead of two per block.
  std::vector<std::uint8_t> joined;
  const std::uint8_t* src = nullptr;
  if (pieces.size() == 1) {
    src = pieces[0].p;
  } else {
    joined.reserve(total);
    for (const Piece& v : pieces) {
      const std::size_t take = std::min(v.n, total - joined.size());
      joined.insert(joined.end(), v.p, v.p + take);
    }
    src = joined.data();
  }
  for (std::size_t put = 0; put < total;) {
    const long long w = write_at(fd, src + put, total - put, at + put, err);
    if (w <= 0) {
      if (w == 0) *err = EIO;
      return false;
    }
    put += static_cast<std::size_t>(w);
  }
  if (f.action == bc_fault_action::tear) {
    halt();
    *err = EIO;
    return false;
  }
  return true;
}

bool write_all(bc_io_step step, int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  return write_pieces(step, fd, {{p, n}}, at, err);
}

bool sync(bc_io_step step, int fd, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  if (sync_skipped()) return true;
  if (!::FlushFileBuffers(handle_of(fd))) {
    *err = last_errno();
    return false;
  }
  return true;
}

bool truncate(int fd, std::uint64_t length, int* err) {
  const bc_fault f = ask(bc_io_step::file_truncate);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &eof, sizeof eof)) {
    *err = last_errno();
    return false;
  }
  return true;
}

bool close(bc_io_step step, int fd, int* err) {
  const bc_fault f = ask(step);
  const bool ok = forget(fd);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  if (!ok) {
    *err = last_errno();
    return false;
  }
  return true;
}

void close_quietly(int fd) {
  if (fd > 2) forget(fd);
}

bool release(int fd, int* err) {
  if (!forget(fd)) {
    *err = EBADF;
    return false;
  }
  return true;
}

bool remove(const std::string& path, int* err) {
  const bc_fault f = ask(bc_io_step::journal_remove);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  std::wstring w;
  if (!wide_path(path, &w, err)) return false;
  // Another program that has the journal open without sharing its deletion
  // makes DeleteFileW fail with a sharing violation; one that shares it
  // leaves the name until it closes the file ("delete pending"). Either
  // passes within moments, so the first is waited for a bounded time; the
  // second is a removal done, and recovery finds the same journal (the file
  // holding all its new contents) if the system stops before the name goes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRemoveWaitMs);
  for (;;) {
    if (::DeleteFileW(w.c_str())) return true;
    const DWORD e = ::GetLastError();
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
    if (!held || std::chrono::steady_clock::now() >= until) {
      *err = errno_of(e);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRemovePollMs));
  }
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  }
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

bool sync_directory_of(const std::string& path, int* err) {
  // NTFS logs the directory's change (the create, rename or delete) itself:
  // there is nothing to sync. The step is still shown to the fault seam, so
  // that a test stops or fails it on either platform alike.
  (void)path;
  const bc_fault f = ask(bc_io_step::dir_sync);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  return true;
}

int create_new(bc_io_step step, const std::string& path, std::uint32_t mode, std::string* temp_name, int* err) {
  (void)mode;  // the new file takes its directory's ACL
  temp_name->clear();
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) {
    refused(f, err);
    return -1;
  }
  // Windows has no unnamed files: a temporary name beside `path`, made
  // only if nothing has it.
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%04lx%02x", static_cast<unsigned long>(::GetCurrentProcessId() & 0xFFFF),
                  (++serial + static_cast<unsigned>(::GetTickCount())) & 0xFF);
    const std::string name = path + tail;
    const int fd = open_as_fd(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, err);
    if (fd >= 0) {
      *temp_name = name;
      return fd;
    }
    if (*err != EEXIST) return -1;
  }
  return -1;
}

bool link_new(bc_io_step step, int fd, const std::string& temp_name, const std::string& path, int* err) {
  (void)fd;
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  std::wstring from;
  std::wstring to;
  if (!wide_path(temp_name, &from, err) || !wide_path(path, &to, err)) return false;
  // No MOVEFILE_REPLACE_EXISTING: what has the name already stays (EEXIST).
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    *err = last_errno();
    return false;
  }
  return true;
}

void drop_new(int fd, const std::string& temp_name) {
  close_quietly(fd);
  std::wstring w;
  int err = 0;
  if (!temp_name.empty() && wide_path(temp_name, &w, &err)) ::DeleteFileW(w.c_str());
}

bool set_owner_and_mode(int fd, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode, int* err) {
  // The file keeps the ACL its folder passed on: there are no owner and
  // mode bits to copy.
  (void)fd;
  (void)uid;
  (void)gid;
  (void)mode;
  (void)err;
  return true;
}

bool superuser() { return false; }

bool may_write(std::uint32_t uid, const FileInfo& file) {
  (void)uid;
  (void)file;
  return true;
}

bool real_path(const std::string& path, std::string* out, int* err) {
  const HANDLE h = open_wide(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, err);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) {
    *err = last_errno();
    ::CloseHandle(h);
    return false;
  }
  ::CloseHandle(h);
  buf.resize(n);
  // "\\?\C:\dir\file" for a short path is "C:\dir\file".
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.rfind(L"\\\\?\\", 0) == 0 && buf.size() < kLongPath + 4) {
    buf = buf.substr(4);
  }
  *out = to_utf8(buf);
  return true;
}

int stream_errno() {
  const int e = errno;
  const DWORD w = ::GetLastError();
  if (e == EINVAL && (w == ERROR_NO_DATA || w == ERROR_BROKEN_PIPE || w == ERROR_PIPE_NOT_CONNECTED)) return EPIPE;
  return e;
}

bool can_write(const std::string& path, int* err) {
  // The read-only attribute, the ACL and sharing with other programs are
  // known only to an open.
  const int fd = open_file(path, true, false, err);
  if (fd < 0) return false;
  close_quietly(fd);
  return true;
}

std::string stored_name(const std::string& path) {
  std::string real;
  int err = 0;
  if (!real_path(path, &real, &err)) return path;
  const std::size_t cut = path.find_last_of("/\\");
  const std::string head = cut != std::string::npos ? path.substr(0, cut + 1)
                           : path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : std::string();
  const std::size_t last = real.find_last_of('\\');
  return head + real.substr(last == std::string::npos ? 0 : last + 1);
}

// ---- Locks ----

bool lock(int fd, bool exclusive, int wait_ms, const std::string& path) {
  if (fd <= 2 || static_cast<std::size_t>(fd) >= g_slots.size()) {
    note(path, "cannot be locked: " + reason(EBADF));
    return false;
  }
  Slot& s = g_slots[static_cast<std::size_t>(fd)];
  const int want = exclusive ? 2 : 1;
  if (s.locked == want) return true;
  if (s.locked != 0) {  // a lock is changed by taking it anew
    OVERLAPPED ov = at_offset(kLockByte);
    ::UnlockFileEx(s.h, 0, 1, 0, &ov);
    s.locked = 0;
  }
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    OVERLAPPED ov = at_offset(kLockByte);
    if (::LockFileEx(s.h, flags, 0, 1, 0, &ov)) {
      s.locked = want;
      return true;
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      note(path, "cannot be locked: " + reason(errno_of(e)));
      return false;
    }
    if (signal_seen() != 0 || std::chrono::steady_clock::now() >= until) {
      note(path, "in use by another program (still locked after waiting)");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
}

// ---- For the programs and the tools ----

namespace {
UINT g_console_cp = 0;
void restore_console() {
  if (g_console_cp != 0) ::SetConsoleOutputCP(g_console_cp);
}
}  // namespace

void start_program(int* argc, char*** argv) {
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide != nullptr) {
    args.clear();
    for (int i = 0; i < n; ++i) args.push_back(to_utf8(wide[i]));
    ::LocalFree(wide);
    pointers.clear();
    for (std::string& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argc = n;
    *argv = pointers.data();
  }
  const UINT cp = ::GetConsoleOutputCP();
  if (cp != 0 && cp != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    g_console_cp = cp;
    std::atexit(restore_console);
  }
}


int open_text(const std::string& path, int* err) {
  if (path == "-") return 0;
  // Backup semantics, so that a directory opens and is named as one.
  return open_as_fd(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, err);
}

long long read_some(int fd, std::uint8_t* p, std::size_t n, int* err) {
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd), p, static_cast<DWORD>(std::min(n, kMaxTransfer)), &got, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writer is done
    *err = errno_of(e);
    return -1;
  }
  return got;
}

long long read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  OVERLAPPED ov = at_offset(at);
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd), p, static_cast<DWORD>(std::min(n, kMaxTransfer)), &got, &ov)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    *err = errno_of(e);
    return -1;
  }
  return got;
}

long long write_at(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  OVERLAPPED ov = at_offset(at);
  DWORD put = 0;
  if (!::WriteFile(handle_of(fd), p, static_cast<DWORD>(std::min(n, kMaxTransfer)), &put, &ov)) {
    *err = last_errno();
    return -1;
  }
  return put;
}

bool seekable(int fd, std::uint64_t at) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(at);
  return ::SetFilePointerEx(handle_of(fd), to, nullptr, FILE_BEGIN) != 0;
}

int open_plain(const std::string& path, bool create_empty, int* err) {
  return create_empty ? open_as_fd(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, err)
                      : open_as_fd(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, err);
}

int open_null(int* err) { return open_as_fd("NUL", GENERIC_READ, OPEN_EXISTING, 0, err); }

bool stdout_terminal(bool* says_colour) {
  *says_colour = false;
  const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &mode)) return false;
  *says_colour = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                 ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  return true;
}

int terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {
// A new file in the temporary directory that goes when its last handle is
// closed, or the process ends: FILE_FLAG_DELETE_ON_CLOSE, and every later
// opening shares deletion as all of this layer's do.
HANDLE temporary(const char* stem, std::string* path, int* err) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) {
    *err = last_errno();
    return INVALID_HANDLE_VALUE;
  }
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "%s-%lu-%u", stem, static_cast<unsigned long>(::GetCurrentProcessId()), ++serial);
    const std::string name = to_utf8(std::wstring(dir, n)) + tail;
    const HANDLE h = open_wide(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, err);
    if (h != INVALID_HANDLE_VALUE) {
      *path = name;
      return h;
    }
    if (*err != EEXIST) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}
}  // namespace

int make_private(const std::vector<std::uint8_t>& bytes, std::string* path, int* err) {
  const HANDLE h = temporary("vxpanel-preview", path, err);
  if (h == INVALID_HANDLE_VALUE) return -1;
  const int fd = adopt(h);
  for (std::size_t done = 0; done < bytes.size();) {
    const long long w = write_at(fd, bytes.data() + done, bytes.size() - done, done, err);
    if (w <= 0) {
      if (w == 0) *err = EIO;
      forget(fd);
      path->clear();
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  return fd;
}

void drop_private(int fd, const std::string& path) {
  (void)path;  // deleted as its handle closes
  close_quietly(fd);
}

bool capture_begin(int stream, int* saved, int* cap) {
  std::fflush(stream == 2 ? stderr : stdout);
  *saved = -1;
  *cap = -1;
  std::string path;
  int err = 0;
  const HANDLE h = temporary(stream == 2 ? "vxpanel-errors" : "vxpanel-output", &path, &err);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Standard output and error are the C runtime's descriptors 1 and 2: the
  // capture is one of its descriptors too, in binary mode, so that what was
  // printed comes back as it was written and is translated once, when
  // printed again.
  *cap = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDWR);
  if (*cap < 0) {
    ::CloseHandle(h);
    return false;
  }
  *saved = ::_dup(stream);
  if (*saved < 0 || ::_dup2(*cap, stream) < 0) {
    if (*saved >= 0) ::_close(*saved);
    ::_close(*cap);
    *saved = *cap = -1;
    return false;
  }
  return true;
}

void capture_end(int stream, int saved, int cap, std::string* printed) {
  std::fflush(stream == 2 ? stderr : stdout);
  if (saved >= 0) {
    ::_dup2(saved, stream);
    ::_close(saved);
  }
  if (cap < 0) return;
  ::_lseek(cap, 0, SEEK_SET);
  char buf[4096];
  for (int n; (n = ::_read(cap, buf, sizeof buf)) > 0;) printed->append(buf, static_cast<std::size_t>(n));
  ::_close(cap);
}

// ---- Memory ----

void prefault(void* p, std::size_t n) {
  (void)p;
  (void)n;
}

}  // namespace bcos
