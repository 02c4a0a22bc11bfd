// The panel file store: the one unit that owns a panel file's lock, its
// rollback journal and the commit of its changes.
//
// An open store holds the whole file in memory twice: `base`, the bytes the
// file held when it was opened (or at the last commit), and `image`, what
// the record manager has written since. The file changes only in
// bc_store_commit, in this order:
//
//   1. the journal `<file>-journal` is created (O_EXCL, the file's mode) and
//      receives the old contents of every block that will change and the old
//      length; it is synced, then its directory;
//   2. the changed blocks are written (adjacent blocks in one transfer), the
//      length is set, the file is synced;
//   3. the journal is removed (this is the commit point), then the directory
//      is synced.
//
// A failure before 3 writes the old blocks back from memory, restores the
// length and removes the journal; when that also fails, the journal stays
// and the next opening rolls the file back from it.
//
// The journal (all fields little-endian):
//
//   offset  size  field
//        0     8  magic "VXPFJRNL"
//        8     4  version (1)
//       12     4  block size
//       16     8  length of the panel file before the commit
//       24     8  device number of the panel file
//       32     8  inode number of the panel file
//       40     4  number of blocks that follow
//       44     4  zero
//       48     8  checksum of the whole journal (64-bit words in four lanes), this field as zero
//       56        per block: its number (4 bytes), then its old bytes (one
//                 block, zero-padded past the old end of the file)
//
// Opening classifies what it finds under the journal's name: a journal that
// checks out and names this file (device and inode) is hot and is rolled
// back; an empty one, one whose header is all zeros, or one that starts with
// the magic and fails its checksum was cut short before the file was touched
// and is removed; anything else is not ours, and the file is refused.
//
// Locks are flock locks on the descriptor that stays open from opening to
// closing (any close in the process would drop a POSIX record lock).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "blockcache/bc.h"
#include "common/ut.h"

namespace {

constexpr char kJournalSuffix[] = "-journal";
constexpr std::uint8_t kMagic[8] = {'V', 'X', 'P', 'F', 'J', 'R', 'N', 'L'};
constexpr std::uint32_t kJournalVersion = 1;
constexpr std::size_t kOffVersion = 8;
constexpr std::size_t kOffBlockSize = 12;
constexpr std::size_t kOffLength = 16;
constexpr std::size_t kOffDevice = 24;
constexpr std::size_t kOffInode = 32;
constexpr std::size_t kOffCount = 40;
constexpr std::size_t kOffChecksum = 48;
constexpr std::size_t kJournalHeader = 56;
constexpr std::size_t kBlockNumberBytes = 4;

constexpr int kDefaultLockWaitMs = 5000;
constexpr int kLockPollMs = 10;
constexpr int kReopenTries = 4;  // a path replaced under us is opened again at most this often
constexpr const char kMemoryPath[] = "(memory)";
constexpr const char kLeftAsItWas[] = "nothing was changed: the file is as it was before the run";

// File bytes: a vector whose growth leaves new bytes as they are instead of
// zeroing them, since they are read or copied over at once (zeroing the
// image of a whole file before reading it costs as much as recolouring a
// tenth of it).
template <class T>
struct Uninitialised : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  Uninitialised() = default;
  template <class U>
  Uninitialised(const Uninitialised<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FileBytes = std::vector<std::uint8_t, Uninitialised<std::uint8_t>>;

// Asks the kernel to map the pages under [p, p + n) in one call, before they
// are filled: one call costs much less than a page fault for each page as a
// read or copy first touches it. Only a hint: where it is not supported the
// pages are simply faulted in as they are touched.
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

struct Store {
  bool used = false;
  bool memory = false;
  bool writable = false;
  bool unnamed = false;  // the file has no name (no link): no other program can reach it
  std::int16_t handle = -1;
  std::string path;     // as the caller gave it
  std::string journal;  // beside the file itself (a symbolic link is resolved)
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  FileBytes base;
  FileBytes image;
  int error = 0;
};

std::array<Store, kOpenFiles + 3> g_stores;
std::vector<std::string> g_notes;

bc_fault_fn g_hook = nullptr;
long g_seq = 0;
bool g_stopped = false;  // a hook stopped the "process": no step reaches a file any more
bool g_sync_skip = false;
int g_lock_wait_ms = kDefaultLockWaitMs;
volatile std::sig_atomic_t g_signal = 0;

extern "C" void record_signal(int sig) { g_signal = sig; }

void note(const std::string& path, const std::string& why) { g_notes.push_back(path + ": " + why); }
std::string reason(int err) { return std::strerror(err); }

Store* g_last_found = nullptr;  // nearly every look-up is of the one file a run has open

Store* find(std::int16_t handle) {
  if (g_last_found != nullptr && g_last_found->used && g_last_found->handle == handle) return g_last_found;
  for (Store& s : g_stores) {
    if (s.used && s.handle == handle) return g_last_found = &s;
  }
  return nullptr;
}

Store* take_slot() {
  for (Store& s : g_stores) {
    if (!s.used) {
      s = Store{};
      s.used = true;
      return &s;
    }
  }
  return nullptr;
}

std::size_t block_bytes() { return static_cast<std::size_t>(bc_block_size()); }

// ---- Operating-system steps, each seen by the fault hook ----

// What the hook says of the next step. A stop sticks until the hook is removed.
bc_fault ask(bc_io_step step) {
  if (g_stopped) return {bc_fault_action::fail, EIO};
  if (g_hook == nullptr) return {};
  bc_fault f = g_hook(step, ++g_seq);
  if (f.action == bc_fault_action::stop) {
    g_stopped = true;
    f = {bc_fault_action::fail, EIO};
  }
  return f;
}

// Writes the pieces one after another from offset `at`, continuing partial
// transfers. False with *err set.
bool write_pieces(bc_io_step step, int fd, std::vector<iovec> pieces, off_t at, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) {
    *err = f.error;
    return false;
  }
  std::size_t total = 0;
  for (const iovec& v : pieces) total += v.iov_len;
  if (f.action == bc_fault_action::tear) {
    // Only the first half reaches the file.
    std::size_t keep = total / 2;
    total = keep;
    std::size_t i = 0;
    for (; i < pieces.size() && keep > 0; ++i) {
      pieces[i].iov_len = std::min(pieces[i].iov_len, keep);
      keep -= pieces[i].iov_len;
    }
    pieces.resize(i);
  }
  std::size_t first = 0;
  std::size_t put = 0;
  while (put < total) {
    const int n = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t w = ::pwritev(fd, pieces.data() + first, n, at + static_cast<off_t>(put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *err = w < 0 ? errno : EIO;
      return false;
    }
    put += static_cast<std::size_t>(w);
    for (auto left = static_cast<std::size_t>(w); left > 0;) {  // step over what went out
      iovec& v = pieces[first];
      const std::size_t step_over = std::min(left, v.iov_len);
      v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + step_over;
      v.iov_len -= step_over;
      left -= step_over;
      if (v.iov_len == 0) ++first;
    }
  }
  if (f.action == bc_fault_action::tear) {
    g_stopped = true;
    *err = EIO;
    return false;
  }
  return true;
}

bool write_all(bc_io_step step, int fd, const std::uint8_t* p, std::size_t n, off_t at, int* err) {
  return write_pieces(step, fd, {{const_cast<std::uint8_t*>(p), n}}, at, err);
}

bool sync_fd(bc_io_step step, int fd, int* err) {
  const bc_fault f = ask(step);
  if (f.action == bc_fault_action::fail) {
    *err = f.error;
    return false;
  }
  if (g_sync_skip) return true;
  if (::fsync(fd) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

bool truncate_fd(int fd, std::size_t length, int* err) {
  const bc_fault f = ask(bc_io_step::file_truncate);
  if (f.action == bc_fault_action::fail) {
    *err = f.error;
    return false;
  }
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// Closes fd. The descriptor is always released; a failure (or a failure the
// hook makes) is reported.
bool close_fd(bc_io_step step, int fd, int* err) {
  const bc_fault f = ask(step);
  const int rc = ::close(fd);
  if (f.action == bc_fault_action::fail) {
    *err = f.error;
    return false;
  }
  if (rc != 0 && errno != EINTR) {
    *err = errno;
    return false;
  }
  return true;
}

bool remove_file(const std::string& path, int* err) {
  const bc_fault f = ask(bc_io_step::journal_remove);
  if (f.action == bc_fault_action::fail) {
    *err = f.error;
    return false;
  }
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

bool sync_directory(const std::string& file, int* err) {
  const int dfd = ::open(directory_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    *err = errno;
    return false;
  }
  const bool ok = sync_fd(bc_io_step::dir_sync, dfd, err);
  ::close(dfd);
  return ok;
}

// Reads n bytes at `at` into p. False with *err set (EIO for a short read).
bool read_all(int fd, std::uint8_t* p, std::size_t n, off_t at, int* err) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *err = r < 0 ? errno : EIO;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// ---- The journal ----

// The journal's checksum: 64-bit words (little-endian) mixed in four lanes,
// the bytes fed in any number of pieces giving the same sum as one piece.
// It is there to tell a journal cut short from a whole one, not to resist
// tampering.
class Checksum {
 public:
  void add(const std::uint8_t* p, std::size_t n) {
    total_ += n;
    if (have_ > 0) {
      const std::size_t take = std::min(n, sizeof carry_ - have_);
      std::memcpy(carry_ + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
      if (have_ < sizeof carry_) return;
      mix_all(carry_);
      have_ = 0;
    }
    // The lanes are held in locals through the bulk of the bytes: a byte
    // pointer may point at the members, so the compiler would otherwise
    // store them and load them again at every step.
    std::array<std::uint64_t, kLanes> lane = lane_;
    for (; n >= sizeof carry_; p += sizeof carry_, n -= sizeof carry_) {
      for (std::size_t i = 0; i < kLanes; ++i) lane[i] = mixed(lane[i], get_le64(p + 8 * i));
    }
    lane_ = lane;
    std::memcpy(carry_, p, n);
    have_ = n;
  }
  std::uint64_t sum() const {
    std::uint8_t last[sizeof carry_] = {};
    std::memcpy(last, carry_, have_);
    std::array<std::uint64_t, kLanes> lane = lane_;
    for (std::size_t i = 0; i < kLanes; ++i) lane[i] = mixed(lane[i], get_le64(last + 8 * i));
    std::uint64_t h = total_;
    for (const std::uint64_t v : lane) {
      h = (h ^ v) * kMultiplier;
      h ^= h >> 29;
    }
    return h;
  }

 private:
  // Four words at a time, each into its own lane, so that the lanes'
  // multiplications overlap.
  static constexpr std::size_t kLanes = 4;
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  static std::uint64_t mixed(std::uint64_t h, std::uint64_t w) { return (h ^ w) * kMultiplier + (h >> 56); }
  void mix_all(const std::uint8_t* p) {
    for (std::size_t i = 0; i < kLanes; ++i) lane_[i] = mixed(lane_[i], get_le64(p + 8 * i));
  }
  std::array<std::uint64_t, kLanes> lane_{0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL,
                                          0xA54FF53A5F1D36F1ULL};
  std::uint64_t total_ = 0;
  std::uint8_t carry_[8 * kLanes] = {};
  std::size_t have_ = 0;
};

// The sum of a journal's bytes: its header with the checksum field as zeros,
// then its entries.
std::uint64_t journal_checksum(const std::uint8_t* header, const std::uint8_t* entries, std::size_t n) {
  const std::uint8_t zero[8] = {};
  Checksum c;
  c.add(header, kOffChecksum);
  c.add(zero, sizeof zero);
  c.add(entries, n);
  return c.sum();
}

// The journal's name for the file at `path`: beside the file itself, so
// that every symbolic link to it finds the same journal.
std::string journal_name(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      std::string r(real);
      std::free(real);
      return r + kJournalSuffix;
    }
  }
  return path + kJournalSuffix;
}

// The blocks whose bytes differ between base and image (a block past the
// end of one of them differs), in ascending order.
std::vector<std::size_t> changed_blocks(const Store& s) {
  const std::size_t bs = block_bytes();
  const std::size_t longest = std::max(s.base.size(), s.image.size());
  std::vector<std::size_t> out;
  for (std::size_t b = 0; b * bs < longest; ++b) {
    const std::size_t at = b * bs;
    const std::size_t in_base = s.base.size() > at ? std::min(bs, s.base.size() - at) : 0;
    const std::size_t in_image = s.image.size() > at ? std::min(bs, s.image.size() - at) : 0;
    if (in_base != in_image || std::memcmp(s.base.data() + at, s.image.data() + at, in_base) != 0) out.push_back(b);
  }
  return out;
}

// A journal as it is written: its header, then for each block of `blocks`
// that lies within the old file its number and its old bytes. The bytes are
// not copied: the pieces point into the base.
struct JournalPlan {
  std::array<std::uint8_t, kJournalHeader> header{};
  std::vector<std::array<std::uint8_t, kBlockNumberBytes>> numbers;
  std::vector<std::uint8_t> padding;  // zeros after a short last block
  std::vector<iovec> pieces;
  std::size_t size = 0;
};

void plan_journal(const Store& s, const std::vector<std::size_t>& blocks, JournalPlan* j) {
  const std::size_t bs = block_bytes();
  std::vector<std::size_t> old;
  for (const std::size_t b : blocks) {
    if (b * bs < s.base.size()) old.push_back(b);
  }
  std::uint8_t* h = j->header.data();
  std::memcpy(h, kMagic, sizeof kMagic);
  put_le32(h + kOffVersion, kJournalVersion);
  put_le32(h + kOffBlockSize, static_cast<std::uint32_t>(bs));
  put_le64(h + kOffLength, s.base.size());
  put_le64(h + kOffDevice, static_cast<std::uint64_t>(s.dev));
  put_le64(h + kOffInode, static_cast<std::uint64_t>(s.ino));
  put_le32(h + kOffCount, static_cast<std::uint32_t>(old.size()));
  j->numbers.resize(old.size());  // not resized again: the pieces point into it
  j->pieces.clear();
  j->pieces.push_back({h, kJournalHeader});
  j->size = kJournalHeader;
  Checksum sum;
  sum.add(h, kOffChecksum);
  const std::uint8_t zero[8] = {};
  sum.add(zero, sizeof zero);
  for (std::size_t i = 0; i < old.size(); ++i) {
    std::uint8_t* number = j->numbers[i].data();
    put_le32(number, static_cast<std::uint32_t>(old[i]));
    const std::size_t from = old[i] * bs;
    // Every entry holds a whole block: a short last block of the file is
    // followed by zeros, which rollback does not write (it stops at the
    // file's length).
    const std::uint8_t* bytes = s.base.data() + from;
    const std::size_t n = std::min(bs, s.base.size() - from);
    j->pieces.push_back({number, kBlockNumberBytes});
    j->pieces.push_back({const_cast<std::uint8_t*>(bytes), n});
    sum.add(number, kBlockNumberBytes);
    sum.add(bytes, n);
    if (n < bs) {
      j->padding.assign(bs - n, 0);
      j->pieces.push_back({j->padding.data(), j->padding.size()});
      sum.add(j->padding.data(), j->padding.size());
    }
    j->size += kBlockNumberBytes + bs;
  }
  put_le64(h + kOffChecksum, sum.sum());
}

// The image's blocks `blocks` (those that differ from the base) are now in the
// file: the base takes them, and the image's length.
void adopt_image(Store* s, const std::vector<std::size_t>& blocks) {
  const std::size_t bs = block_bytes();
  s->base.resize(s->image.size());
  for (const std::size_t b : blocks) {
    const std::size_t from = b * bs;
    if (from < s->image.size()) {
      std::memcpy(s->base.data() + from, s->image.data() + from, std::min(bs, s->image.size() - from));
    }
  }
}

// Writes the journal and makes it durable. False (with a note naming the
// journal) when it cannot be; no journal is then left behind.
bool write_journal(Store& s, const JournalPlan& j) {
  int err = 0;
  const bc_fault made = ask(bc_io_step::journal_create);
  const int fd = made.action == bc_fault_action::fail
                     ? (errno = made.error, -1)
                     : ::open(s.journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, s.mode & 0777);
  if (fd < 0) {
    note(s.journal, reason(errno));
    note(s.path, kLeftAsItWas);
    return false;
  }
  ::fchmod(fd, s.mode & 0777);  // exactly the file's mode, whatever the umask
  bool ok = write_pieces(bc_io_step::journal_write, fd, j.pieces, 0, &err) &&
            sync_fd(bc_io_step::journal_sync, fd, &err);
  int cerr = 0;
  if (!close_fd(bc_io_step::journal_close, fd, &cerr) && ok) {
    ok = false;
    err = cerr;
  }
  if (ok && !sync_directory(s.journal, &err)) ok = false;
  if (!ok) {
    note(s.journal, reason(err));
    int ignored = 0;
    remove_file(s.journal, &ignored);
    note(s.path, kLeftAsItWas);
  }
  return ok;
}

// Writes blocks `blocks` of `bytes` (a file image) to fd, each run of
// adjacent blocks in one transfer.
bool write_blocks(int fd, const FileBytes& bytes, const std::vector<std::size_t>& blocks, int* err) {
  const std::size_t bs = block_bytes();
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i + 1;
    while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1) ++j;
    const std::size_t from = blocks[i] * bs;
    if (from < bytes.size()) {
      const std::size_t to = std::min(bytes.size(), (blocks[j - 1] + 1) * bs);
      if (!write_all(bc_io_step::file_write, fd, bytes.data() + from, to - from, static_cast<off_t>(from), err)) {
        return false;
      }
    }
    i = j;
  }
  return true;
}

// Puts `bytes` back as the file's contents over blocks `blocks`: writes,
// sets the length, syncs.
bool restore(int fd, const FileBytes& bytes, const std::vector<std::size_t>& blocks, int* err) {
  return write_blocks(fd, bytes, blocks, err) && truncate_fd(fd, bytes.size(), err) &&
         sync_fd(bc_io_step::file_sync, fd, err);
}

// Undoes a commit that failed after its journal was written: the base goes
// back, then the journal. A failure leaves the journal for the next opening.
void roll_back(Store& s, const std::vector<std::size_t>& blocks) {
  int err = 0;
  if (restore(s.handle, s.base, blocks, &err) && remove_file(s.journal, &err) && sync_directory(s.journal, &err)) {
    note(s.path, kLeftAsItWas);
    return;
  }
  note(s.path, "the changes could not be undone (" + reason(err) + "); the next run on the file undoes them from " +
                   s.journal);
}

// ---- Opening: the lock, the journal found, the file read ----

bool stop_requested() { return g_signal != 0; }

// Takes the flock `op` (LOCK_SH or LOCK_EX) within the wait bound.
bool lock_within_bound(int fd, int op, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lock_wait_ms);
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      note(path, "cannot be locked: " + reason(errno));
      return false;
    }
    if (stop_requested() || std::chrono::steady_clock::now() >= until) {
      note(path, "in use by another program (still locked after waiting)");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
}

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  return "not an ordinary file";
}

enum class Found : std::uint8_t { none, cut_short, hot, foreign, unreadable };

struct Journal {
  Found found = Found::none;
  std::vector<std::uint8_t> bytes;
  int error = 0;
};

// What lies under the journal's name of the file open as fd.
Journal look_for_journal(const std::string& jpath, const struct stat& file) {
  Journal j;
  struct stat st{};
  if (::lstat(jpath.c_str(), &st) != 0) {
    if (errno == ENOENT) return j;
    j.found = Found::unreadable;
    j.error = errno;
    return j;
  }
  if (!S_ISREG(st.st_mode)) {
    j.found = Found::foreign;
    return j;
  }
  const std::size_t bs = block_bytes();
  const std::size_t largest = kJournalHeader + static_cast<std::size_t>(kMaxBlocks) * (kBlockNumberBytes + bs);
  if (static_cast<std::uintmax_t>(st.st_size) > largest) {
    j.found = Found::foreign;
    return j;
  }
  const int fd = ::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    j.found = Found::unreadable;
    j.error = errno;
    return j;
  }
  j.bytes.resize(static_cast<std::size_t>(st.st_size));
  int err = 0;
  const bool read = j.bytes.empty() || read_all(fd, j.bytes.data(), j.bytes.size(), 0, &err);
  ::close(fd);
  if (!read) {
    j.found = Found::unreadable;
    j.error = err;
    return j;
  }
  const std::vector<std::uint8_t>& b = j.bytes;
  const std::size_t head = std::min(b.size(), kJournalHeader);
  bool zeros = true;
  for (std::size_t i = 0; i < head; ++i) zeros = zeros && b[i] == 0;
  if (zeros) {
    j.found = Found::cut_short;  // empty, or the header's page never reached the disk
    return j;
  }
  const std::size_t magic = std::min(b.size(), sizeof kMagic);
  if (std::memcmp(b.data(), kMagic, magic) != 0) {
    j.found = Found::foreign;
    return j;
  }
  if (b.size() < kJournalHeader || get_le64(&b[kOffChecksum]) != journal_checksum(b.data(), b.data() + kJournalHeader, b.size() - kJournalHeader)) {
    j.found = Found::cut_short;
    return j;
  }
  const std::uint32_t count = get_le32(&b[kOffCount]);
  const bool sized = get_le32(&b[kOffVersion]) == kJournalVersion && get_le32(&b[kOffBlockSize]) == bs &&
                     count <= static_cast<std::uint32_t>(kMaxBlocks) &&
                     b.size() == kJournalHeader + count * (kBlockNumberBytes + bs) &&
                     get_le64(&b[kOffLength]) <= static_cast<std::uint64_t>(kMaxBlocks) * bs;
  const bool ours = get_le64(&b[kOffDevice]) == static_cast<std::uint64_t>(file.st_dev) &&
                    get_le64(&b[kOffInode]) == static_cast<std::uint64_t>(file.st_ino);
  j.found = sized && ours ? Found::hot : Found::foreign;
  return j;
}

// Rolls the file back from a hot journal, through a descriptor that may
// write. True when the file is back and the journal gone.
bool apply_journal(const std::string& path, const std::string& jpath, const Journal& j, int* err) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  const std::vector<std::uint8_t>& b = j.bytes;
  const std::size_t bs = block_bytes();
  const std::uint32_t count = get_le32(&b[kOffCount]);
  const std::uint64_t length = get_le64(&b[kOffLength]);
  bool ok = true;
  for (std::uint32_t i = 0; ok && i < count; ++i) {
    const std::size_t at = kJournalHeader + i * (kBlockNumberBytes + bs);
    const std::uint64_t blk = get_le32(&b[at]);
    if (blk >= static_cast<std::uint64_t>(kMaxBlocks)) continue;  // checked journal: never, but never written either
    const std::uint64_t from = blk * bs;
    if (from >= length) continue;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bs, length - from));
    ok = write_all(bc_io_step::file_write, fd, &b[at + kBlockNumberBytes], n, static_cast<off_t>(from), err);
  }
  ok = ok && truncate_fd(fd, static_cast<std::size_t>(length), err) && sync_fd(bc_io_step::file_sync, fd, err);
  int cerr = 0;
  if (!close_fd(bc_io_step::file_close, fd, &cerr) && ok) {
    ok = false;
    *err = cerr;
  }
  return ok && remove_file(jpath, err) && sync_directory(jpath, err);
}

// Deals with whatever lies under the journal's name. The caller holds the
// exclusive lock. False (with a note) when the file must be refused.
bool settle_journal(const std::string& path, const std::string& jpath, const Journal& j, bool update) {
  int err = 0;
  switch (j.found) {
    case Found::none:
      return true;
    case Found::unreadable:
      if (!update && j.error == ENAMETOOLONG) return true;  // no journal can exist under that name
      if (j.error == ENAMETOOLONG) {
        note(path, "the name of its journal would be too long for the file system, so it cannot be changed safely");
      } else {
        note(jpath, reason(j.error));
      }
      return false;
    case Found::cut_short:
      // Cut short before the file was touched: the file is sound. A reader
      // that may not remove it leaves it for the next writer.
      if (!remove_file(jpath, &err) && update) {
        note(jpath, "cannot be removed: " + reason(err));
        return false;
      }
      return true;
    case Found::foreign:
      note(path, "refused: " + jpath + " is not a journal of this file; move it away if it is not needed");
      return false;
    case Found::hot:
      if (!apply_journal(path, jpath, j, &err)) {
        note(path, "an interrupted run must be undone from " + jpath + " first, and that failed: " + reason(err));
        return false;
      }
      note(path, "undid an interrupted run");
      return true;
  }
  return false;
}

// Opens and locks the file at `path`, checking that the path still names the
// file once the lock is held. -1 on failure (with a note).
int open_locked(const std::string& path, char how, struct stat* st) {
  const bool update = how != kStoreRead;
  for (int attempt = 0; attempt < kReopenTries; ++attempt) {
    struct stat pre{};
    if (::stat(path.c_str(), &pre) == 0 && !S_ISREG(pre.st_mode)) {
      note(path, std::string("is ") + kind_of(pre.st_mode) + ", not a panel file");
      return -1;
    }
    int flags = (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (how == kStoreCreate) flags |= O_CREAT;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
      note(path, reason(errno));
      return -1;
    }
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
      note(path, std::string("is ") + kind_of(st->st_mode) + ", not a panel file");
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!lock_within_bound(fd, update ? LOCK_EX : LOCK_SH, path)) {
      ::close(fd);
      return -1;
    }
    struct stat now{};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino) {
      // The holder of the lock we waited for may have changed the length.
      if (::fstat(fd, st) == 0) return fd;
      note(path, reason(errno));
      ::close(fd);
      return -1;
    }
    ::close(fd);  // replaced while we waited: open what the path names now
  }
  note(path, "keeps being replaced by another program");
  return -1;
}

}  // namespace

std::int16_t bc_store_open(const char* path, char how, std::int16_t* handle) {
  *handle = -1;
  if (path == nullptr || path[0] == '\0') {
    note("(no name)", "no file name given");
    return kStoreCannotOpen;
  }
  const std::string p(path);
  const bool update = how != kStoreRead;
  Store* s = take_slot();
  if (s == nullptr) {
    note(p, "too many files open");
    return kStoreCannotOpen;
  }
  s->used = false;  // until the store is complete

  struct stat st{};
  int fd = open_locked(p, how, &st);
  if (fd < 0) return kStoreCannotOpen;
  if (fd > INT16_MAX) {
    ::close(fd);
    note(p, "too many files open");
    return kStoreCannotOpen;
  }
  const std::string jpath = journal_name(p);
  // A file with no name left (an anonymous or deleted file, reached through
  // a descriptor) cannot be opened by another program, nor found again with
  // a journal: it is private.
  const bool unnamed = st.st_nlink == 0;
  Journal j = unnamed ? Journal{} : look_for_journal(jpath, st);
  const bool no_journal_possible = j.found == Found::unreadable && j.error == ENAMETOOLONG;
  if (j.found != Found::none && !(no_journal_possible && !update)) {
    bool settled = false;
    if (update) {
      settled = settle_journal(p, jpath, j, update);
    } else if (lock_within_bound(fd, LOCK_EX, p)) {
      // A reader settles a journal as a writer would: exclusively, after
      // checking again that the path and the journal are what it saw.
      struct stat now{};
      if (::stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        settled = settle_journal(p, jpath, look_for_journal(jpath, st), update);
      } else {
        note(p, "was replaced by another program while it was opened");
      }
      settled = lock_within_bound(fd, LOCK_SH, p) && settled;
    }
    if (settled && ::fstat(fd, &st) != 0) {
      note(p, reason(errno));
      settled = false;
    }
    if (!settled) {
      ::close(fd);
      return kStoreCannotOpen;
    }
  }

  const std::uintmax_t limit = static_cast<std::uintmax_t>(kMaxBlocks) * block_bytes();
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    note(p, "is longer than " + std::to_string(kMaxBlocks) + " blocks, so it is not a panel file");
    ::close(fd);
    return kStoreTooLong;
  }
  if (update) s->base.reserve(limit);  // so that a commit never moves it
  s->base.resize(static_cast<std::size_t>(st.st_size));
  prefault(s->base.data(), s->base.size());
  int err = 0;
  if (!s->base.empty() && !read_all(fd, s->base.data(), s->base.size(), 0, &err)) {
    note(p, reason(err));
    ::close(fd);
    return kStoreCannotOpen;
  }
  s->used = true;
  s->handle = static_cast<std::int16_t>(fd);
  s->writable = update;
  s->unnamed = unnamed;
  s->path = p;
  s->journal = jpath;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  s->mode = st.st_mode;
  // Room for the longest file up front: a run that adds a block then never
  // moves the image, which would hold two copies of it for a moment.
  if (update) s->image.reserve(limit);
  if (s->image.capacity() >= s->base.size()) prefault(s->image.data(), s->base.size());
  s->image = s->base;
  *handle = s->handle;
  return kStoreOk;
}

std::int16_t bc_store_open_memory(const std::uint8_t* bytes, std::size_t n, std::int16_t* handle) {
  *handle = -1;
  Store* s = take_slot();
  // The handle is a descriptor of /dev/null, so that it can be no other
  // open file's handle.
  const int fd = s == nullptr ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fd > INT16_MAX) {
    if (fd >= 0) ::close(fd);
    if (s != nullptr) s->used = false;
    note(kMemoryPath, "too many files open");
    return kStoreCannotOpen;
  }
  s->memory = true;
  s->writable = true;
  s->handle = static_cast<std::int16_t>(fd);
  s->path = kMemoryPath;
  s->image.assign(bytes, bytes + n);
  s->base = s->image;
  *handle = s->handle;
  return kStoreOk;
}

std::int16_t bc_store_commit(std::int16_t handle) {
  Store* s = find(handle);
  if (s == nullptr) return kStoreNoStore;
  if (s->memory) {
    s->base = s->image;
    return kStoreOk;
  }
  const std::vector<std::size_t> blocks = changed_blocks(*s);
  if (blocks.empty()) return kStoreOk;
  if (!s->writable) {
    note(s->path, "opened for reading only");
    return kStoreWriteFailed;
  }
  if (stop_requested()) return kStoreInterrupted;

  // A program that ignored the lock may have changed the file meanwhile;
  // writing over its work, or committing on a file that is not the one read,
  // would report a success that is not one.
  struct stat now{};
  struct stat named{};
  if (::fstat(handle, &now) != 0 || ::stat(s->path.c_str(), &named) != 0 ||
      static_cast<std::size_t>(now.st_size) != s->base.size() || named.st_dev != s->dev || named.st_ino != s->ino) {
    note(s->path, "was changed by another program during the run, so nothing was written to it");
    return kStoreWriteFailed;
  }

  int err = 0;
  if (s->unnamed) {
    if (!restore(handle, s->image, blocks, &err)) {
      s->error = err;
      note(s->path, reason(err));
      return kStoreWriteFailed;
    }
    adopt_image(s, blocks);
    return kStoreOk;
  }

  JournalPlan plan;
  plan_journal(*s, blocks, &plan);
  if (!write_journal(*s, plan)) return kStoreWriteFailed;

  if (!restore(handle, s->image, blocks, &err)) {
    s->error = err;
    note(s->path, reason(err));
    roll_back(*s, blocks);
    return kStoreWriteFailed;
  }
  if (stop_requested()) {
    roll_back(*s, blocks);
    return kStoreInterrupted;
  }
  if (!remove_file(s->journal, &err)) {
    note(s->journal, "cannot be removed: " + reason(err));
    roll_back(*s, blocks);
    return kStoreWriteFailed;
  }
  adopt_image(s, blocks);  // committed
  if (!sync_directory(s->journal, &err)) {
    note(s->path, "the changes are made, but may not survive a power cut: " + reason(err));
    return kStoreNotDurable;
  }
  return kStoreOk;
}

std::int16_t bc_store_close(std::int16_t handle) {
  Store* s = find(handle);
  if (s == nullptr) return kStoreNoStore;
  const std::string path = s->path;
  const bool memory = s->memory;
  *s = Store{};
  int err = 0;
  if (memory) {
    ::close(handle);
    return kStoreOk;
  }
  if (!close_fd(bc_io_step::file_close, handle, &err)) {
    note(path, "closing failed: " + reason(err));
    return kStoreNotDurable;
  }
  return kStoreOk;
}

void bc_store_close_all() {
  for (Store& s : g_stores) {
    if (s.used) ::close(s.handle);
    s = Store{};
  }
}

bool bc_store_has(std::int16_t handle) { return find(handle) != nullptr; }

std::size_t bc_store_length(std::int16_t handle) {
  const Store* s = find(handle);
  return s == nullptr ? 0 : s->image.size();
}

const std::uint8_t* bc_store_bytes(std::int16_t handle) {
  const Store* s = find(handle);
  return s == nullptr ? nullptr : s->image.data();
}

std::int16_t bc_store_set_image(std::int16_t handle, const std::uint8_t* bytes, std::size_t n) {
  Store* s = find(handle);
  if (s == nullptr) return kStoreNoStore;
  s->image.assign(bytes, bytes + n);
  return kStoreOk;
}

int bc_store_error(std::int16_t handle) {
  const Store* s = find(handle);
  return s == nullptr ? 0 : s->error;
}

std::vector<std::string> bc_store_take_notes() {
  std::vector<std::string> out;
  out.swap(g_notes);
  return out;
}

void bc_store_catch_signals() {
  g_signal = 0;  // a signal seen before this call belongs to no run
  struct sigaction sa{};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int bc_store_signal() { return g_signal; }

void bc_set_fault_hook(bc_fault_fn hook) {
  g_hook = hook;
  g_seq = 0;
  g_stopped = false;
}

void bc_set_sync_skip(bool skip) { g_sync_skip = skip; }

void bc_set_lock_wait(int ms) { g_lock_wait_ms = ms < 0 ? kDefaultLockWaitMs : ms; }

// ---- Block transfers between a buffer and a store's image ----

// Used by "read": the block, or kIoEof past the end, kIoShort for a partial
// block or a read the fault hook fails (which also sets the store's error).
std::int16_t bc_store_read_block(std::int16_t handle, std::int16_t block, std::uint8_t* dst) {
  Store* s = find(handle);
  if (s == nullptr) return kIoShort;
  const std::size_t bs = block_bytes();
  const std::size_t at = static_cast<std::size_t>(block) * bs;
  if (at >= s->image.size()) return kIoEof;
  if (g_hook != nullptr) {
    const bc_fault f = ask(bc_io_step::image_read);
    if (f.action != bc_fault_action::proceed) {
      if (s->error == 0) s->error = f.error != 0 ? f.error : EIO;
      return kIoShort;
    }
  }
  const std::size_t n = std::min(bs, s->image.size() - at);
  std::memcpy(dst, s->image.data() + at, n);
  return n == bs ? kBcOk : kIoShort;
}

// Used by "writ": the block goes into the image, which grows (with zero
// bytes for any block between) when it lies past the end.
std::int16_t bc_store_write_block(std::int16_t handle, std::int16_t block, const std::uint8_t* src) {
  Store* s = find(handle);
  if (s == nullptr) return kIoWriteError;
  const std::size_t bs = block_bytes();
  const std::size_t at = static_cast<std::size_t>(block) * bs;
  if (s->image.size() < at + bs) s->image.resize(at + bs, 0);
  std::memcpy(s->image.data() + at, src, bs);
  return kBcOk;
}
