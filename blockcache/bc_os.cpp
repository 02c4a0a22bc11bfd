// POSIX implementation of the store's operating-system layer.
#include "blockcache/bc_os.h"

#include "common/ut_path.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace bcos {
namespace {

volatile std::sig_atomic_t g_signal = 0;

constexpr int kLockPollMs = 10;

extern "C" void record_signal(int sig) { g_signal = sig; }

}  // namespace

// ---- Signals ----

void catch_signals() {
  g_signal = 0;  // a signal seen before this call belongs to no run
  struct sigaction sa{};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // A reader that went away makes a write to standard output fail with EPIPE
  // instead of ending the process, which might be past its commit point.
  ::signal(SIGPIPE, SIG_IGN);
}

int signal_seen() { return g_signal; }

// ---- Files ----

namespace {
void fill(const struct stat& st, FileInfo* info) {
  info->dev = static_cast<std::uint64_t>(st.st_dev);
  info->ino = static_cast<std::uint64_t>(st.st_ino);
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->mode = st.st_mode;
  info->links = static_cast<std::uint64_t>(st.st_nlink);
  info->size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  info->regular = S_ISREG(st.st_mode);
}
}  // namespace

bool info_fd(int fd, FileInfo* info, int* err) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    return false;
  }
  fill(st, info);
  return true;
}

bool info_path(const std::string& path, bool follow, FileInfo* info, int* err) {
  struct stat st{};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    *err = errno;
    return false;
  }
  fill(st, info);
  return true;
}

const char* kind_of(std::uint32_t mode) { return ut_path_kind(mode); }

int open_file(const std::string& path, bool write, bool create, int* err) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (create) flags |= O_CREAT;
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int open_journal(const std::string& path, int* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) *err = errno;
  return fd;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = r < 0 ? errno : EIO;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

namespace {

// Steps iov[*first ..] over `n` bytes that a vectored transfer moved: each
// entry used up is passed, the one it stopped in shortened.
void step_over(iovec* iov, std::size_t* first, std::size_t n) {
  while (n > 0) {
    iovec& v = iov[*first];
    const std::size_t over = std::min(n, v.iov_len);
    v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + over;
    v.iov_len -= over;
    n -= over;
    if (v.iov_len == 0) ++*first;
  }
}

}  // namespace

bool read_all_spread(int fd, std::uint8_t* const* to, std::size_t count, std::size_t each, std::uint64_t at,
                     int* err) {
  // A batch of places at a time, each place's iovec used up as its bytes
  // arrive; a short read goes on from where it stopped.
  constexpr std::size_t kBatch = 64;
  iovec iov[kBatch];
  std::uint64_t from = at;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kBatch, count - done);
    for (std::size_t k = 0; k < n; ++k) iov[k] = {to[done + k], each};
    std::size_t first = 0;
    std::size_t left = n * each;
    while (left > 0) {
      const ssize_t r = ::preadv(fd, iov + first, static_cast<int>(n - first), static_cast<off_t>(from));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        *err = r < 0 ? errno : EIO;
        return false;
      }
      from += static_cast<std::uint64_t>(r);
      left -= static_cast<std::size_t>(r);
      step_over(iov, &first, static_cast<std::size_t>(r));
    }
    done += n;
  }
  return true;
}

namespace {

// Writes `total` bytes, those of iov[0 .. count), to fd from `at`: as few
// system calls as the transfers take, each entry used up as it goes out.
bool write_iov(int fd, iovec* iov, std::size_t count, std::size_t total, std::uint64_t at, int* err) {
  std::size_t first = 0;
  std::size_t put = 0;
  while (put < total) {
    const int n = static_cast<int>(std::min<std::size_t>(count - first, IOV_MAX));
    const ssize_t w = ::pwritev(fd, iov + first, n, static_cast<off_t>(at + put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = w < 0 ? errno : EIO;
      return false;
    }
    put += static_cast<std::size_t>(w);
    step_over(iov, &first, static_cast<std::size_t>(w));
  }
  return true;
}

// The end of a write the fault hook let through (as a whole, or torn: only
// the first half was let through, and the process stops here).
bool written(const bc_fault& f, bool put, int* err) {
  if (!put) return false;
  if (f.action == bc_fault_action::tear) {
    halt();
    *err = EIO;
    return false;
  }
  return true;
}

}  // namespace

bool write_pieces(bc_io_step step, int fd, const std::vector<Piece>& pieces, std::uint64_t at, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  std::size_t total = 0;
  for (const Piece& v : pieces) total += v.n;
  const bool torn = f.action == bc_fault_action::tear;
  if (torn) total /= 2;  // only the first half reaches the file
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  std::size_t keep = total;
  for (const Piece& v : pieces) {
    if (torn && keep == 0) break;
    const std::size_t n = std::min(v.n, keep);
    iov.push_back({const_cast<std::uint8_t*>(v.p), n});
    keep -= n;
  }
  return written(f, write_iov(fd, iov.data(), iov.size(), total, at, err), err);
}

bool write_all(bc_io_step step, int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  const std::size_t total = f.action == bc_fault_action::tear ? n / 2 : n;  // torn: the first half
  iovec one{const_cast<std::uint8_t*>(p), total};
  return written(f, write_iov(fd, &one, 1, total, at, err), err);
}

bool sync(bc_io_step step, int fd, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  if (sync_skipped()) return true;
  if (::fsync(fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

bool truncate(int fd, std::uint64_t length, int* err) {
  const bc_fault f = ask(bc_io_step::file_truncate);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

bool close(bc_io_step step, int fd, int* err) {
  const bc_fault f = ask(step);
  const int rc = ::close(fd);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  if (rc != 0 && errno != EINTR) {
    *err = errno;
    return false;
  }
  return true;
}

void close_quietly(int fd) {
  if (fd > STDERR_FILENO) ::close(fd);
}

bool release(int fd, int* err) {
  if (::close(fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

bool remove(const std::string& path, int* err) {
  const bc_fault f = ask(bc_io_step::journal_remove);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  if (::unlink(path.c_str()) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool sync_directory_of(const std::string& path, int* err) {
  const int dfd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    *err = errno;
    return false;
  }
  const bool ok = sync(bc_io_step::dir_sync, dfd, err);
  ::close(dfd);
  return ok;
}

int create_new(bc_io_step step, const std::string& path, std::uint32_t mode, std::string* temp_name, int* err) {
  temp_name->clear();
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) {
    refused(f, err);
    return -1;
  }
  const mode_t bits = static_cast<mode_t>(mode & 0777);
#ifdef O_TMPFILE
  const int fd = ::open(directory_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, bits);
  if (fd >= 0) return fd;
  // Only a file system without unnamed files is a reason for a name.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *err = errno;
    return -1;
  }
#endif
  std::string name = path + ".XXXXXX";
  const int tfd = ::mkostemp(name.data(), O_CLOEXEC);
  if (tfd < 0) {
    *err = errno;
    return -1;
  }
  ::fchmod(tfd, bits & ~[] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  *temp_name = name;
  return tfd;
}

bool link_new(bc_io_step step, int fd, const std::string& temp_name, const std::string& path, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) return refused(f, err);
  if (temp_name.empty()) {
    // Spelled without the C library's formatted printing: this is the only
    // formatted print of a run that succeeds, and its code and tables would
    // be paged in for it (about 100 KB more at the run's peak).
    char proc[64] = "/proc/self/fd/";
    constexpr std::size_t kPrefix = sizeof "/proc/self/fd/" - 1;
    *std::to_chars(proc + kPrefix, proc + sizeof proc - 1, fd).ptr = '\0';
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST || (errno != ENOENT && errno != EACCES && errno != EPERM)) {
      *err = errno;
      return false;
    }
#ifdef AT_EMPTY_PATH
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
#endif
    *err = errno;
    return false;
  }
  if (::renameat2(AT_FDCWD, temp_name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    *err = errno;
    return false;
  }
  // No rename that refuses to replace: a hard link does the same.
  if (::link(temp_name.c_str(), path.c_str()) != 0) {
    *err = errno;
    return false;
  }
  ::unlink(temp_name.c_str());
  return true;
}

void drop_new(int fd, const std::string& temp_name) {
  close_quietly(fd);
  if (!temp_name.empty()) ::unlink(temp_name.c_str());
}

bool set_owner_and_mode(int fd, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode, int* err) {
  if ((superuser() && ::fchown(fd, uid, gid) != 0) || ::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

bool superuser() { return ::geteuid() == 0; }

bool may_write(std::uint32_t uid, const FileInfo& file) {
  if (uid == 0 || uid == file.uid) return true;
  if ((file.mode & S_IWGRP) == 0) return false;
  // A member of the file's group: by the user's own group, or the group's list.
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* pwp = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp != nullptr) {
    if (pw.pw_gid == file.gid) return true;
    const std::string name = pw.pw_name;
    struct group gr{};
    struct group* grp = nullptr;
    std::vector<char> gbuf(65536);
    if (::getgrgid_r(file.gid, &gr, gbuf.data(), gbuf.size(), &grp) == 0 && grp != nullptr) {
      for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
        if (name == *m) return true;
      }
    }
  }
  return false;
}

std::string stored_name(const std::string& path) { return path; }

int stream_errno() { return errno; }

bool can_write(const std::string& path, int* err) {
  if (::access(path.c_str(), W_OK) != 0) {
    *err = errno;
    return false;
  }
#ifdef STATX_ATTR_APPEND
  // An append-only file passes access() but refuses an open for update.
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_APPEND) != 0) {
    *err = EPERM;
    return false;
  }
#endif
  return true;
}

bool real_path(const std::string& path, std::string* out, int* err) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    *err = errno;
    return false;
  }
  *out = real;
  std::free(real);
  return true;
}

// ---- Locks ----

bool lock(int fd, bool exclusive, int wait_ms, const std::string& path) {
  const int op = exclusive ? LOCK_EX : LOCK_SH;
  // The wait is timed from the first refusal: a lock had at once, as nearly
  // always, reads no clock, and the C library's clock code stays out of
  // memory.
  std::optional<std::chrono::steady_clock::time_point> until;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      note(path, "cannot be locked: " + reason(errno));
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!until) until = now + std::chrono::milliseconds(wait_ms);
    if (signal_seen() != 0 || now >= *until) {
      note(path, "in use by another program (still locked after waiting)");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
}

// ---- For the programs and the tools ----

void start_program(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
}


int open_text(const std::string& path, int* err) {
  if (path == "-") return STDIN_FILENO;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) *err = errno;
  return fd;
}

long long read_some(int fd, std::uint8_t* p, std::size_t n, int* err) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) *err = errno;
    return r;
  }
}

long long read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  for (;;) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) *err = errno;
    return r;
  }
}

long long write_at(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  for (;;) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) *err = errno;
    return w;
  }
}

bool seekable(int fd, std::uint64_t at) {
  return ::lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at);
}

int open_plain(const std::string& path, bool create_empty, int* err) {
  const int fd = ::open(path.c_str(), create_empty ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0666);
  if (fd < 0) *err = errno;
  return fd;
}

int open_null(int* err) { return open_file("/dev/null", false, false, err); }

bool stdout_terminal(bool* says_colour) {
  *says_colour = false;  // TERM says
  return ::isatty(STDOUT_FILENO) == 1;
}

namespace {
// Writes `bytes` at the start of fd, outside the fault seam: a private copy
// is no step of a commit.
bool put_all(int fd, const std::vector<std::uint8_t>& bytes, int* err) {
  for (std::size_t done = 0; done < bytes.size();) {
    const long long n = write_at(fd, bytes.data() + done, bytes.size() - done, done, err);
    if (n <= 0) {
      if (n == 0) *err = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

int terminal_columns() {
  struct winsize ws {};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

int make_private(const std::vector<std::uint8_t>& bytes, std::string* path, int* err) {
  // An anonymous in-memory file seen through /proc/self/fd: it has no name
  // for another program to open, and goes with the process.
  int fd = -1;
#ifdef MFD_CLOEXEC
  fd = ::memfd_create("vxpanel-preview", MFD_CLOEXEC);
  if (fd >= 0) {
    *path = "/proc/self/fd/" + std::to_string(fd);
    if (!put_all(fd, bytes, err) || ::access(path->c_str(), R_OK | W_OK) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
#endif
  if (fd >= 0) return fd;
  // Else a temporary file, removed again by drop_private.
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/vxpanel-preview-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    path->clear();
    return -1;
  }
  *path = name;
  if (!put_all(fd, bytes, err)) {
    drop_private(fd, name);
    path->clear();
    return -1;
  }
  return fd;
}

void drop_private(int fd, const std::string& path) {
  close_quietly(fd);
  if (path.rfind("/proc/self/fd/", 0) != 0) ::unlink(path.c_str());
}

bool capture_begin(int stream, int* saved, int* cap) {
  std::fflush(stream == STDERR_FILENO ? stderr : stdout);
  *saved = -1;
  *cap = -1;
#ifdef MFD_CLOEXEC
  *cap = ::memfd_create(stream == STDERR_FILENO ? "vxpanel-errors" : "vxpanel-output", MFD_CLOEXEC);
#endif
  if (*cap < 0) {
    std::FILE* f = std::tmpfile();
    if (f != nullptr) *cap = ::dup(::fileno(f));
    if (f != nullptr) std::fclose(f);
  }
  if (*cap < 0) return false;
  *saved = ::dup(stream);
  if (*saved < 0 || ::dup2(*cap, stream) < 0) {
    close_quietly(*saved);
    close_quietly(*cap);
    *saved = *cap = -1;
    return false;
  }
  return true;
}

void capture_end(int stream, int saved, int cap, std::string* printed) {
  std::fflush(stream == STDERR_FILENO ? stderr : stdout);
  if (saved >= 0) {
    ::dup2(saved, stream);
    ::close(saved);
  }
  if (cap < 0) return;
  char buf[4096];
  int err = 0;
  std::uint64_t at = 0;
  for (long long n; (n = read_at(cap, reinterpret_cast<std::uint8_t*>(buf), sizeof buf, at, &err)) > 0; at += static_cast<std::uint64_t>(n)) {
    printed->append(buf, static_cast<std::size_t>(n));
  }
  ::close(cap);
}

// ---- Memory ----

void prefault(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
  if (n == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || page > (std::uintptr_t{1} << 30)) return;
  const auto from = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace bcos
