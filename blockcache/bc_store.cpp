// The panel file store: the one unit that owns a panel file's image, its
// lock and the order of its commit. The journal's format and recovery are in
// bc_journal.h, the operating-system calls in bc_os.h.
//
// An open store holds the whole file in memory once: the image, read at
// opening, into which the record manager's blocks are written in place. The
// file itself still holds what it held at opening (or at the last commit),
// so the old contents of a block are read back from it when a commit needs
// them, a few blocks at a time; the store remembers only which blocks were
// written since (`written`), the only ones besides a changed length that can
// differ. The file changes only in bc_store_commit, in this order:
//
//   1. the journal `<file>-journal` is written unnamed with the old contents
//      of every block that will change (read from the file), synced, named,
//      and its directory synced;
//   2. the changed blocks are written (adjacent blocks in one transfer), the
//      length is set, the file is synced;
//   3. the journal is removed: this is the commit point. Its removal needs
//      no sync: a journal that comes back after a power cut finds the file
//      holding all of its new contents, and is removed again.
//
// A failure before 3 writes the old blocks back from the journal just
// written, restores the length and removes the journal; when that also
// fails, the journal stays, the store takes no further commit, and the next
// opening rolls the file back from it.
//
// A file that does not exist yet (kStoreCreate) is made unnamed and written
// whole at the commit, synced, then given its name and its directory
// synced: until then nothing of it is seen, and nothing is left if the run
// fails or stops.
//
// Locks are flock locks on the descriptor that stays open from opening to
// closing (any close in the process would drop a POSIX record lock).
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "blockcache/bc_journal.h"
#include "blockcache/bc_os.h"
#include "common/ut.h"

namespace {

using bcos::note;
using bcos::reason;

constexpr int kDefaultLockWaitMs = 5000;
constexpr int kReopenTries = 4;  // a path replaced under us is opened again at most this often
constexpr const char kMemoryPath[] = "(memory)";
constexpr const char kLeftAsItWas[] = "nothing was changed: the file is as it was before the run";
constexpr const char kChangedByOthers[] = "was changed by another program during the run, so nothing was written to it";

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

struct Store {
  bool used = false;
  bool memory = false;
  bool writable = false;
  bool unnamed = false;  // the file has no name (no link): no other program can reach it
  std::int16_t handle = -1;
  std::string path;       // as the caller gave it
  std::string journal;    // beside the file itself (a symbolic link is resolved)
  std::string name_to;    // an unnamed new file: the name the commit gives it
  std::string temp_name;  // ... and its temporary name, where it has to have one
  bcos::FileInfo info;
  bool committed = false;  // a commit changed the file
  bool stuck = false;      // a commit could not be undone: its journal waits for the next opening
  FileBytes image;         // the file as written; reserved for the longest file, so it never moves
  std::size_t file_len = 0;  // the file's length at opening or at the last commit
  std::array<bool, kMaxBlocks> written{};  // blocks written since then
  std::uint32_t mapped_runs = 0;           // bit r: the image's run r has been mapped (a hint, see map_run)
  int error = 0;
};

// The image's pages are mapped a run of kImageRun bytes at a time, at the
// first write into the run: a run of the program that writes nearly every
// block maps them in a few calls instead of a fault per page, and one that
// writes a few blocks holds only the runs around them. A run is a whole
// number of blocks, so no block lies in two.
constexpr std::size_t kImageRun = std::size_t{64} * 1024;
static_assert(kImageRun % sizeof(bc_buf::data) == 0);
static_assert(kMaxBlocks * sizeof(bc_buf::data) <= kImageRun * 32, "one bit of mapped_runs per run");

std::array<Store, kOpenFiles + 3> g_stores;
int g_lock_wait_ms = kDefaultLockWaitMs;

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

bool stop_requested() { return bcos::signal_seen() != 0; }

// The journal's name for the file at `path`: beside the file itself, so
// that every symbolic link to it finds the same journal. False, with *why,
// when a link's target cannot be resolved; journal_name notes it.
bool journal_name_of(const std::string& path, std::string* out, std::string* why) {
  bcos::FileInfo link;
  int err = 0;
  if (bcos::info_path(path, false, &link, &err) && (link.mode & bcos::kTypeMask) == bcos::kTypeLink) {
    std::string real;
    if (!bcos::real_path(path, &real, &err)) {
      *why = "the real location of this symbolic link cannot be found (" + reason(err) + "), so neither can its journal";
      return false;
    }
    *out = real + bcjr::kSuffix;
    return true;
  }
  *out = bcos::stored_name(path) + bcjr::kSuffix;
  return true;
}

bool journal_name(const std::string& path, std::string* out) {
  std::string why;
  if (journal_name_of(path, out, &why)) return true;
  note(path, why);
  return false;
}

// Maps the image's run that holds offset `at`, as far as the end of the
// image's room or of the block written there, unless it has been: a small
// file maps no more than its own length. Only a matter of speed: a page left
// unmapped is mapped by the write that reaches it, as it is when the image
// has moved since the bit was set.
void map_run(Store* s, std::size_t at, std::size_t end) {
  const std::size_t r = at / kImageRun;
  if (r >= 32 || (s->mapped_runs >> r & 1U) != 0) return;
  s->mapped_runs |= 1U << r;
  const std::size_t from = r * kImageRun;
  const std::size_t to = std::min({from + kImageRun, s->image.capacity(), end});
  if (from < to) bcos::prefault(s->image.data() + from, to - from);
}

// Marks as mapped the runs that lie wholly within the first n bytes.
void mapped_up_to(Store* s, std::size_t n) {
  const std::size_t runs = std::min<std::size_t>(n / kImageRun, 32);
  s->mapped_runs = runs >= 32 ? ~0U : (1U << runs) - 1;
}

// The image becomes `n` bytes at `bytes`, every block of it written.
void set_image(Store* s, const std::uint8_t* bytes, std::size_t n) {
  if (n > s->image.capacity()) {
    FileBytes grown(bytes, bytes + n);
    s->image.swap(grown);
  } else {
    s->image.resize(n);
    if (n > 0) std::memmove(s->image.data(), bytes, n);
  }
  s->written.fill(false);
  for (std::size_t b = 0; b * block_bytes() < n; ++b) s->written[b] = true;
}

// How many of block b's bytes lie within a file of `len` bytes.
std::size_t block_part(std::size_t len, std::size_t b) {
  const std::size_t at = b * block_bytes();
  return len > at ? std::min(block_bytes(), len - at) : 0;
}

// The blocks that may differ between the file and the image, ascending:
// those written since the file was read, and any past the end of one of
// them.
std::vector<std::size_t> candidates(const Store& s) {
  const std::size_t bs = block_bytes();
  const std::size_t longest = std::max(s.file_len, s.image.size());
  std::vector<std::size_t> out;
  out.reserve((longest + bs - 1) / bs);
  for (std::size_t b = 0; b * bs < longest; ++b) {
    if (s.written[b] || block_part(s.file_len, b) != block_part(s.image.size(), b)) out.push_back(b);
  }
  return out;
}

// The blocks whose bytes differ between the file and the image (a block
// past the end of one of them differs), in ascending order, into *out: the
// written ones are compared with the file's old contents, read back. False
// with *err set when the file cannot be read.
bool changed_blocks(const Store& s, std::vector<std::size_t>* out, int* err) {
  return bcjr::find_changed(s.handle, s.file_len, s.image.data(), s.image.size(), candidates(s), out, err);
}

// The image's blocks are now in the file: its length is the file's, and no
// block is written since.
void adopt_image(Store* s) {
  s->file_len = s->image.size();
  s->written.fill(false);
}

// Writes the image's blocks `blocks` to fd, each run of adjacent blocks in
// one transfer, then sets the file's length to the image's and syncs it.
bool write_image(int fd, const Store& s, const std::vector<std::size_t>& blocks, int* err) {
  const std::size_t bs = block_bytes();
  const std::size_t len = s.image.size();
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i + 1;
    while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1) ++j;
    const std::size_t from = blocks[i] * bs;
    if (from < len) {
      const std::size_t to = std::min(len, (blocks[j - 1] + 1) * bs);
      if (!bcos::write_all(bc_io_step::file_write, fd, s.image.data() + from, to - from, from, err)) return false;
    }
    i = j;
  }
  return bcos::truncate(fd, len, err) && bcos::sync(bc_io_step::file_sync, fd, err);
}

// Undoes a commit that failed after its journal (`journal`) was written:
// the old contents go back from it, then the journal goes. A failure leaves
// the journal for the next opening, and the store takes no further commit.
// The journal's removal needs no sync: one that comes back finds the file
// holding all its old contents and is removed again.
void roll_back(Store& s, const bcos::FileInfo& journal) {
  int err = 0;
  if (bcjr::undo(s.journal, journal, s.handle, &err) && bcos::remove(s.journal, &err)) {
    note(s.path, kLeftAsItWas);
    return;
  }
  s.stuck = true;
  note(s.path, "the changes could not be undone (" + reason(err) + "); the next run on the file undoes them from " +
                   s.journal);
}

// True while the file open as the store's handle still has the length it had
// when read, and its path still names it: another program that ignored the
// lock has neither cut, lengthened nor replaced it.
bool unchanged_by_others(const Store& s) {
  bcos::FileInfo now;
  bcos::FileInfo named;
  int err = 0;
  return bcos::info_fd(s.handle, &now, &err) && bcos::info_path(s.path, true, &named, &err) &&
         now.size == s.file_len && named.dev == s.info.dev && named.ino == s.info.ino;
}

// Why a file of `links` names (more than one) is not opened for update.
std::string links_refusal(std::uint64_t links) {
  return "has " + std::to_string(links) +
         " names (hard links), so it is not changed in place: the change would reach every name, backups "
         "made as links included, and a run interrupted through one name would go unseen through the "
         "others. Give it a name of its own first: cp -p NAME NAME.new && mv NAME.new NAME";
}

// Opens and locks the file at `path`, checking that the path still names the
// file once the lock is held. -1 on failure (with a note).
int open_locked(const std::string& path, bool update, bcos::FileInfo* info) {
  for (int attempt = 0; attempt < kReopenTries; ++attempt) {
    bcos::FileInfo pre;
    int err = 0;
    if (bcos::info_path(path, true, &pre, &err) && !pre.regular) {
      note(path, std::string("is ") + bcos::kind_of(pre.mode) + ", not a panel file");
      return -1;
    }
    const int fd = bcos::open_file(path, update, false, &err);
    if (fd < 0) {
      note(path, reason(err));
      return -1;
    }
    if (!bcos::info_fd(fd, info, &err) || !info->regular) {
      note(path, std::string("is ") + bcos::kind_of(info->mode) + ", not a panel file");
      bcos::close_quietly(fd);
      return -1;
    }
    if (!bcos::lock(fd, update, g_lock_wait_ms, path)) {
      bcos::close_quietly(fd);
      return -1;
    }
    bcos::FileInfo now;
    if (bcos::info_path(path, true, &now, &err) && now.dev == info->dev && now.ino == info->ino) {
      // The holder of the lock we waited for may have changed the length.
      if (bcos::info_fd(fd, info, &err)) return fd;
      note(path, reason(err));
      bcos::close_quietly(fd);
      return -1;
    }
    bcos::close_quietly(fd);  // replaced while we waited: open what the path names now
  }
  note(path, "keeps being replaced by another program");
  return -1;
}

// Settles whatever lies under the journal's name of the file open (and
// locked) as fd. A reader takes the exclusive lock for it, and checks again
// that the path still names its file. False (with a note) when the file is
// refused.
bool settle_journal(int fd, const std::string& path, const std::string& jpath, bool update, bcos::FileInfo* info) {
  bcos::FileInfo j;
  int err = 0;
  if (!bcos::info_path(jpath, false, &j, &err) && err == ENOENT) return true;
  if (!update) {
    if (!bcos::lock(fd, true, g_lock_wait_ms, path)) return false;
    bcos::FileInfo now;
    if (!bcos::info_path(path, true, &now, &err) || now.dev != info->dev || now.ino != info->ino) {
      note(path, "was replaced by another program while it was opened");
      return false;
    }
  }
  bool settled = bcos::info_fd(fd, info, &err);
  std::vector<std::uint8_t> now(settled ? static_cast<std::size_t>(info->size) : 0);
  settled = settled && info->size <= std::uint64_t{kMaxBlocks} * block_bytes() &&
            (now.empty() || bcos::read_all(fd, now.data(), now.size(), 0, &err));
  if (!settled) {
    note(path, err != 0 ? reason(err) : "is longer than " + std::to_string(kMaxBlocks) + " blocks, so it is not a panel file");
  } else {
    settled = bcjr::settle(path, jpath, bcjr::classify(jpath, *info, now.data(), now.size()), update);
  }
  if (!update) settled = bcos::lock(fd, false, g_lock_wait_ms, path) && settled;
  if (settled && !bcos::info_fd(fd, info, &err)) {
    note(path, reason(err));
    settled = false;
  }
  return settled;
}

// A store for a file that does not exist yet: made unnamed beside `path`,
// named at the commit.
std::int16_t open_new(Store* s, const std::string& path, std::int16_t* handle) {
  int err = 0;
  std::string temp;
  const int fd = bcos::create_new(bc_io_step::file_write, path, 0666, &temp, &err);
  if (fd < 0) {
    note(path, reason(err));
    return kStoreCannotOpen;
  }
  if (fd > INT16_MAX || !bcos::lock(fd, true, g_lock_wait_ms, path) || !bcos::info_fd(fd, &s->info, &err)) {
    if (fd > INT16_MAX) note(path, "too many files open");
    bcos::drop_new(fd, temp);
    return kStoreCannotOpen;
  }
  s->used = true;
  s->handle = static_cast<std::int16_t>(fd);
  s->writable = true;
  s->unnamed = true;
  s->path = path;
  s->name_to = path;
  s->temp_name = temp;
  *handle = s->handle;
  return kStoreOk;
}

// Commits the image of a store no other program can reach: written in
// place, synced, and, for a new file, named then.
std::int16_t commit_unnamed(Store* s, const std::vector<std::size_t>& blocks) {
  int err = 0;
  if (!write_image(s->handle, *s, blocks, &err)) {
    s->error = err;
    note(s->path, reason(err));
    return kStoreWriteFailed;
  }
  if (s->name_to.empty()) {
    adopt_image(s);
    return kStoreOk;
  }
  if (stop_requested()) return kStoreInterrupted;
  if (!bcos::link_new(bc_io_step::file_link, s->handle, s->temp_name, s->name_to, &err)) {
    s->error = err;
    note(s->path, err == EEXIST ? "was created by another program meanwhile, so it was left as that program made it"
                                : reason(err));
    return kStoreWriteFailed;
  }
  s->unnamed = false;
  s->committed = true;
  s->name_to.clear();
  s->temp_name.clear();
  adopt_image(s);
  bcos::info_fd(s->handle, &s->info, &err);
  if (!bcos::sync_directory_of(s->path, &err)) {
    s->error = err;
    note(s->path, "was created whole, but its name may not survive a power cut: " + reason(err));
    return kStoreAfterCommit;
  }
  return kStoreOk;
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

  bcos::FileInfo absent;
  int err = 0;
  if (how == kStoreCreate && !bcos::info_path(p, true, &absent, &err) && err == ENOENT &&
      !bcos::info_path(p, false, &absent, &err)) {
    return open_new(s, p, handle);
  }

  bcos::FileInfo info;
  const int fd = open_locked(p, update, &info);
  if (fd < 0) return kStoreCannotOpen;
  if (fd > INT16_MAX) {
    bcos::close_quietly(fd);
    note(p, "too many files open");
    return kStoreCannotOpen;
  }
  // A file with no name left (an anonymous or deleted file, reached through
  // a descriptor) cannot be opened by another program, nor found again with
  // a journal: it is private.
  const bool unnamed = info.links == 0;
  if (update && info.links > 1) {
    note(p, links_refusal(info.links));
    bcos::close_quietly(fd);
    return kStoreCannotOpen;
  }
  std::string jpath;
  if (!unnamed) {
    if (!journal_name(p, &jpath) || !settle_journal(fd, p, jpath, update, &info)) {
      bcos::close_quietly(fd);
      return kStoreCannotOpen;
    }
  }

  const std::uintmax_t limit = static_cast<std::uintmax_t>(kMaxBlocks) * block_bytes();
  if (info.size > limit) {
    note(p, "is longer than " + std::to_string(kMaxBlocks) + " blocks, so it is not a panel file");
    bcos::close_quietly(fd);
    return kStoreTooLong;
  }
  // Room for the longest file up front: a run that adds a block then never
  // moves the image (so that no block address handed out moves either), and
  // no page past the file's length is touched until a block is written into
  // its run (map_run).
  s->image.reserve(limit);
  s->image.resize(static_cast<std::size_t>(info.size));
  bcos::prefault(s->image.data(), s->image.size());
  if (!s->image.empty() && !bcos::read_all(fd, s->image.data(), s->image.size(), 0, &err)) {
    note(p, reason(err));
    bcos::close_quietly(fd);
    return kStoreCannotOpen;
  }
  s->used = true;
  s->handle = static_cast<std::int16_t>(fd);
  s->writable = update;
  s->unnamed = unnamed;
  s->path = p;
  s->journal = jpath;
  s->info = info;
  s->file_len = s->image.size();
  mapped_up_to(s, s->file_len);
  *handle = s->handle;
  return kStoreOk;
}

std::int16_t bc_store_open_memory(const std::uint8_t* bytes, std::size_t n, std::int16_t* handle) {
  *handle = -1;
  Store* s = take_slot();
  // The handle is a descriptor of the null device, so that it can be no
  // other open file's handle.
  int err = 0;
  const int fd = s == nullptr ? -1 : bcos::open_null(&err);
  if (fd < 0 || fd > INT16_MAX) {
    bcos::close_quietly(fd);
    if (s != nullptr) s->used = false;
    note(kMemoryPath, "too many files open");
    return kStoreCannotOpen;
  }
  s->memory = true;
  s->writable = true;
  s->handle = static_cast<std::int16_t>(fd);
  s->path = kMemoryPath;
  s->image.assign(bytes, bytes + n);
  s->file_len = n;
  *handle = s->handle;
  return kStoreOk;
}

namespace {

// Whether the image may differ from the file: a block written, or the length
// changed, since the file was read or last committed.
bool touched(const Store& s) {
  return s.image.size() != s.file_len || std::any_of(s.written.begin(), s.written.end(), [](bool w) { return w; });
}

}  // namespace

std::int16_t bc_store_commit(std::int16_t handle) { return bc_store_commit_into(handle, nullptr, 0); }

std::int16_t bc_store_commit_into(std::int16_t handle, std::uint8_t* const* scratch, std::size_t count) {
  Store* s = find(handle);
  if (s == nullptr) return kStoreNoStore;
  if (s->memory) {
    adopt_image(s);
    return kStoreOk;
  }
  if (s->stuck) {
    note(s->path, "an earlier commit could not be undone, so nothing more is written to it; the next run on the "
                  "file undoes that commit from " + s->journal);
    return kStoreWriteFailed;
  }
  if (!touched(*s) && s->name_to.empty()) return kStoreOk;
  // A program that ignored the lock may have changed the file meanwhile;
  // reading its work as the old contents, writing over it, or committing on
  // a file that is not the one read would report a success that is not one.
  int err = 0;
  if (!s->unnamed && !unchanged_by_others(*s)) {
    note(s->path, kChangedByOthers);
    return kStoreWriteFailed;
  }
  std::vector<std::size_t> blocks;
  bcos::FileInfo journal;
  if (!s->writable || s->unnamed || stop_requested()) {
    if (!changed_blocks(*s, &blocks, &err)) {
      s->error = err;
      note(s->path, "its contents cannot be read back (" + reason(err) + "); " + kLeftAsItWas);
      return kStoreWriteFailed;
    }
    if (blocks.empty() && s->name_to.empty()) return kStoreOk;
    if (!s->writable) {
      note(s->path, "opened for reading only");
      return kStoreWriteFailed;
    }
    if (stop_requested()) return kStoreInterrupted;
    return commit_unnamed(s, blocks);
  }
  // The common case: the blocks that differ are found as their journal is
  // written, from one reading of the old contents.
  if (!bcjr::write_changed(handle, s->file_len, s->image.data(), s->image.size(), candidates(*s), s->journal,
                           s->info, &blocks, &journal, scratch, count)) {
    // A file cut short while its old contents were read fails the read.
    note(s->path, unchanged_by_others(*s) ? kLeftAsItWas : kChangedByOthers);
    return kStoreWriteFailed;
  }
  if (blocks.empty()) return kStoreOk;
  // Writing and syncing the journal is the slow part of a commit: look again
  // before the file's first write, while the journal can simply go.
  if (!unchanged_by_others(*s)) {
    note(s->path, kChangedByOthers);
    if (!bcos::remove(s->journal, &err)) note(s->journal, "cannot be removed: " + reason(err));
    return kStoreWriteFailed;
  }

  if (!write_image(handle, *s, blocks, &err)) {
    s->error = err;
    note(s->path, reason(err));
    roll_back(*s, journal);
    return kStoreWriteFailed;
  }
  if (stop_requested()) {
    roll_back(*s, journal);
    return kStoreInterrupted;
  }
  if (!bcos::remove(s->journal, &err)) {
    note(s->journal, "cannot be removed: " + reason(err));
    roll_back(*s, journal);
    return kStoreWriteFailed;
  }
  adopt_image(s);  // committed
  s->committed = true;
  return kStoreOk;
}

std::int16_t bc_store_close(std::int16_t handle) {
  Store* s = find(handle);
  if (s == nullptr) return kStoreNoStore;
  const std::string path = s->path;
  const bool memory = s->memory;
  const bool never_named = !s->name_to.empty();
  const std::string temp = s->temp_name;
  const bool committed = s->committed;
  *s = Store{};
  int err = 0;
  if (memory) {
    bcos::close_quietly(handle);
    return kStoreOk;
  }
  if (never_named) {
    bcos::drop_new(handle, temp);
    return kStoreOk;
  }
  if (!bcos::close(bc_io_step::file_close, handle, &err)) {
    note(path, std::string(committed ? "the changes are in the file, but closing it failed: " : "closing it failed: ") +
                   reason(err));
    return kStoreAfterCommit;
  }
  return kStoreOk;
}

void bc_store_close_all() {
  for (Store& s : g_stores) {
    if (s.used) {
      if (!s.name_to.empty()) {
        bcos::drop_new(s.handle, s.temp_name);
      } else {
        bcos::close_quietly(s.handle);
      }
    }
    s = Store{};
  }
}

bool bc_store_has(std::int16_t handle) { return find(handle) != nullptr; }

bool bc_store_touched(std::int16_t handle) {
  const Store* s = find(handle);
  return s != nullptr && touched(*s);
}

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
  if (n > static_cast<std::size_t>(kMaxBlocks) * block_bytes()) return kStoreTooLong;
  set_image(s, bytes, n);
  return kStoreOk;
}

int bc_store_error(std::int16_t handle) {
  const Store* s = find(handle);
  return s == nullptr ? 0 : s->error;
}

std::vector<std::string> bc_store_take_notes() { return bcos::take_notes(); }

void bc_store_catch_signals() { bcos::catch_signals(); }

int bc_store_signal() { return bcos::signal_seen(); }

void bc_set_fault_hook(bc_fault_fn hook) { bcos::set_hook(hook); }

void bc_set_sync_skip(bool skip) { bcos::set_sync_skip(skip); }

void bc_set_lock_wait(int ms) { g_lock_wait_ms = ms < 0 ? kDefaultLockWaitMs : ms; }

// ---- Block transfers between a buffer and a store's image ----

namespace {

// A read of `block` from the image of the store of `handle`: kBcOk with
// where the block's bytes lie and how many there are, or kIoEof past the
// end, kIoShort for no store or a read the fault hook fails (which also sets
// the store's error).
std::int16_t image_read(std::int16_t handle, std::int16_t block, const std::uint8_t** bytes, std::size_t* n) {
  Store* s = find(handle);
  if (s == nullptr) return kIoShort;
  const std::size_t bs = block_bytes();
  const std::size_t at = static_cast<std::size_t>(block) * bs;
  if (at >= s->image.size()) return kIoEof;
  if (bcos::hooked()) {
    const bc_fault f = bcos::ask(bc_io_step::image_read);
    if (f.action != bc_fault_action::proceed) {
      if (s->error == 0) s->error = f.error != 0 ? f.error : EIO;
      return kIoShort;
    }
  }
  *n = std::min(bs, s->image.size() - at);
  *bytes = s->image.data() + at;
  return kBcOk;
}

}  // namespace

// Used by "read": the block, or kIoEof past the end, kIoShort for a partial
// block or a read the fault hook fails (which also sets the store's error).
std::int16_t bc_store_read_block(std::int16_t handle, std::int16_t block, std::uint8_t* dst) {
  const std::uint8_t* bytes = nullptr;
  std::size_t n = 0;
  const std::int16_t rc = image_read(handle, block, &bytes, &n);
  if (rc != kBcOk) return rc;
  ut_copy_block(dst, bytes, n);
  return n == block_bytes() ? kBcOk : kIoShort;
}

// Used by "look": as "read", without the copy.
std::int16_t bc_store_look_block(std::int16_t handle, std::int16_t block, const std::uint8_t** bytes) {
  const std::uint8_t* at = nullptr;
  std::size_t n = 0;
  const std::int16_t rc = image_read(handle, block, &at, &n);
  if (rc != kBcOk) return rc;
  if (n != block_bytes()) return kIoShort;
  *bytes = at;
  return kBcOk;
}

const std::uint8_t* bc_store_block_at(std::int16_t handle, std::int16_t block) {
  const Store* s = find(handle);
  if (s == nullptr || block < 0 || block >= kMaxBlocks) return nullptr;
  const std::size_t bs = block_bytes();
  if ((static_cast<std::size_t>(block) + 1) * bs > s->image.size()) return nullptr;
  return s->image.data() + static_cast<std::size_t>(block) * bs;
}

// Used by "writ": the block goes into the image, which grows (with zero
// bytes for any block between) when it lies past the end.
std::int16_t bc_store_write_block(std::int16_t handle, std::int16_t block, const std::uint8_t* src) {
  Store* s = find(handle);
  if (s == nullptr) return kIoWriteError;
  const std::size_t bs = block_bytes();
  const std::size_t at = static_cast<std::size_t>(block) * bs;
  if (block < 0 || block >= kMaxBlocks) return kIoWriteError;
  const std::size_t len = s->image.size();
  if (len < at + bs) {
    // The image grows past its end with zeros, written: a short last block
    // before this one is completed with zeros, and every block between.
    map_run(s, at, at + bs);
    s->image.resize(at + bs);
    if (len < at) std::memset(s->image.data() + len, 0, at - len);
    for (std::size_t b = len / bs; b < static_cast<std::size_t>(block); ++b) s->written[b] = true;
  }
  ut_copy_block(s->image.data() + at, src, bs);
  s->written[static_cast<std::size_t>(block)] = true;
  return kBcOk;
}

std::string bc_update_refusal(const char* path) {
  // Looked at without opening the file: an open is seen by file watchers,
  // and an open for writing breaks a lease another program holds.
  bcos::FileInfo info;
  int err = 0;
  if (!bcos::info_path(path, true, &info, &err)) return reason(err);
  if (!info.regular) return std::string("is ") + bcos::kind_of(info.mode) + ", not a panel file";
  if (info.links > 1) return links_refusal(info.links);
  // A file with no name left has no journal (see bc_store_open).
  if (info.links > 0) {
    std::string jpath;
    std::string why;
    if (!journal_name_of(path, &jpath, &why)) return why;
    bcos::FileInfo journal;
    if (!bcos::info_path(jpath, false, &journal, &err) && err == ENAMETOOLONG) return bcjr::kNameTooLong;
  }
  if (!bcos::can_write(path, &err)) return reason(err);
  return "";
}
