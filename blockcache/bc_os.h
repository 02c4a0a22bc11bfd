// The operating system beneath the panel file store and its journal: every
// system call that reads, writes, syncs, links, locks or removes a panel file
// or a journal is made here, and nowhere else in the block cache. Each step
// that changes what is on the disk is first shown to the fault hook, which
// tests use to stop the "process", tear a write or fail a step with an errno.
//
// Guarantees:
//  - A step the hook stops or fails is not done; after a stop no later step
//    reaches any file until the hook is removed.
//  - Reads and writes are whole: a short transfer is continued, a transfer
//    that makes no progress is an error (EIO).
//  - Every function that can fail returns false and sets *err to an errno.
//
// Also here: the notes (lines "path: reason" that the store leaves for the
// program to print) and the stop signals.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blockcache/bc.h"

namespace bcos {

// What the store needs to know of a file: which file it is, who owns it and
// who may write it, how many names it has and how long it is.
struct FileInfo {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // type and permission bits, as st_mode
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  bool regular = false;
};

// One piece of a write: `n` bytes at `p`.
struct Piece {
  const std::uint8_t* p;
  std::size_t n;
};

// ---- The fault seam ----
bc_fault ask(bc_io_step step);
bool stopped();  // a hook stopped the "process"
bool hooked();   // a hook is set
void set_hook(bc_fault_fn hook);
void set_sync_skip(bool skip);

// ---- Notes and signals ----
void note(const std::string& path, const std::string& why);
std::vector<std::string> take_notes();
std::string reason(int err);
void catch_signals();  // SIGINT, SIGTERM, SIGHUP recorded; SIGPIPE ignored
int signal_seen();

// ---- Files ----
bool info_fd(int fd, FileInfo* info, int* err);
// The file the path names (a symbolic link followed, or not).
bool info_path(const std::string& path, bool follow, FileInfo* info, int* err);
const char* kind_of(std::uint32_t mode);  // "a directory", "a FIFO", ...

// Opens `path` (a symbolic link followed) for reading, or for reading and
// writing; with `create`, creating it with mode 0666 less the umask. Never
// blocks on a FIFO. -1 with *err set.
int open_file(const std::string& path, bool write, bool create, int* err);
// Opens a journal found under its name for reading; a symbolic link is not
// followed. -1 with *err set.
int open_journal(const std::string& path, int* err);

bool read_all(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err);
bool write_pieces(bc_io_step step, int fd, std::vector<Piece> pieces, std::uint64_t at, int* err);
bool write_all(bc_io_step step, int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, int* err);
bool sync(bc_io_step step, int fd, int* err);
bool truncate(int fd, std::uint64_t length, int* err);
// Closes fd; the descriptor is always released, a failure is reported.
bool close(bc_io_step step, int fd, int* err);
void close_quietly(int fd);
bool remove(const std::string& path, int* err);  // the step journal_remove
bool sync_directory_of(const std::string& path, int* err);
std::string directory_of(const std::string& path);

// A new file with no name yet in the directory of `path`, mode `mode` less
// the umask: nothing of it is seen under any name, and nothing of it is left
// if the process ends, until link_new gives it `path` as its name. Where the
// file system has no unnamed files it is made under a temporary name beside
// `path` (*temp_name), which link_new renames. -1 with *err set.
int create_new(bc_io_step step, const std::string& path, std::uint32_t mode, std::string* temp_name, int* err);
// Gives the new file open as fd the name `path`, never replacing what is
// there (EEXIST). False with *err set.
bool link_new(bc_io_step step, int fd, const std::string& temp_name, const std::string& path, int* err);
// Drops a new file that link_new did not name: closes it, removes its
// temporary name if it has one.
void drop_new(int fd, const std::string& temp_name);

// Gives the descriptor's file the owner `uid`:`gid` (when the process runs
// as the superuser) and exactly the permission bits `mode & 0777`, whatever
// the umask. False with *err set.
bool set_owner_and_mode(int fd, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode, int* err);
// Whether the process runs as the superuser.
bool superuser();
// Whether user `uid` may write a file with this owner, group and mode: the
// superuser, its owner, or a member of its group when it is group-writable.
bool may_write(std::uint32_t uid, const FileInfo& file);

// The path's real location (symbolic links resolved). False with *err set.
bool real_path(const std::string& path, std::string* out, int* err);

// ---- Locks ----
// Takes a shared or exclusive advisory lock on fd within `wait_ms`, giving
// up early on a stop signal. False with a note naming `path`.
bool lock(int fd, bool exclusive, int wait_ms, const std::string& path);

// ---- Memory ----
// Asks the kernel to map the pages under [p, p + n) at once (a hint).
void prefault(void* p, std::size_t n);

}  // namespace bcos
