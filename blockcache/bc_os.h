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
// program to print), the stop signals, and the few system calls the tools
// make (through bc.h and pf.h), so that nothing above the block cache needs
// a system header.
//
// Two implementations: bc_os.cpp (POSIX) and bc_os_win32.cpp (Windows, wide
// characters beneath UTF-8 paths). A descriptor is an int on both: the file
// descriptor on POSIX, on Windows a small number this layer gives each open
// HANDLE. Errors are errno values on both (Windows' codes are mapped), so
// that every message reads the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "common/ut_path.h"

namespace bcos {

// What the store needs to know of a file: which file it is, who owns it and
// who may write it, how many names it has and how long it is.
// The type bits of FileInfo::mode, as st_mode has them on POSIX.
inline constexpr std::uint32_t kTypeMask = kUtTypeMask;
inline constexpr std::uint32_t kTypeLink = kUtTypeLink;
inline constexpr std::uint32_t kTypeRegular = kUtTypeRegular;
inline constexpr std::uint32_t kTypeDirectory = kUtTypeDirectory;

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
bool sync_skipped();
// The outcome of a step the hook fails: false with *err set.
bool refused(const bc_fault& f, int* err);
// A torn write ends the "process": no later step reaches a file.
void halt();

// ---- Notes and signals ----
void note(const std::string& path, const std::string& why);
std::vector<std::string> take_notes();
std::string reason(int err);
// The errno value of a write to a standard stream (fwrite, fflush) that has
// just failed: errno, but EPIPE on Windows for a pipe whose reader has gone,
// where the C runtime knows no such error and gives EINVAL.
int stream_errno();
// SIGINT, SIGTERM, SIGHUP recorded; SIGPIPE ignored. On Windows Ctrl-C and
// Ctrl-Break are recorded as SIGINT (2), closing the console, logging off
// and shutting down as SIGHUP (1).
void catch_signals();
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
// read_all as a step of the fault seam: a step the hook fails or stops
// reads nothing and fails.
bool read_step(bc_io_step step, int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err);
// Reads count * each bytes of fd from `at` on, the first `each` into to[0],
// the next into to[1], and so on: one run of the file spread over places
// that need not be adjacent, in as few system calls as the transfers take.
// Fails, with *err set, unless every byte was read.
bool read_all_spread(int fd, std::uint8_t* const* to, std::size_t count, std::size_t each, std::uint64_t at,
                     int* err);
// read_all_spread as one step of the fault seam, as read_step.
bool read_spread_step(bc_io_step step, int fd, std::uint8_t* const* to, std::size_t count, std::size_t each,
                      std::uint64_t at, int* err);
bool write_pieces(bc_io_step step, int fd, const std::vector<Piece>& pieces, std::uint64_t at, int* err);
bool write_all(bc_io_step step, int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, int* err);
bool sync(bc_io_step step, int fd, int* err);
bool truncate(int fd, std::uint64_t length, int* err);
// Closes fd; the descriptor is always released, a failure is reported.
bool close(bc_io_step step, int fd, int* err);
void close_quietly(int fd);
// Closes fd outside the fault seam (a file that is no store's).
bool release(int fd, int* err);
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

// `path` with its last component spelt as the file system stores the file's
// name: on Windows one path names a file under several spellings (a short
// 8.3 name, trailing dots or spaces), and the journal must be found under one.
// `path` itself when that cannot be known, and always on POSIX.
std::string stored_name(const std::string& path);

// Whether this program may open `path` for writing (permissions, a
// read-only file system), found without opening it where the system can
// say so: an open for writing is seen by file watchers and breaks leases.
// False with *err set.
bool can_write(const std::string& path, int* err);

// The path's real location (symbolic links resolved). False with *err set.
bool real_path(const std::string& path, std::string* out, int* err);

// ---- Locks ----
// Takes a shared or exclusive advisory lock on fd within `wait_ms`, giving
// up early on a stop signal. False with a note naming `path`.
bool lock(int fd, bool exclusive, int wait_ms, const std::string& path);

// ---- For the programs and the tools ----
// At the start of main: on Windows the arguments become UTF-8 (the C
// runtime gives them in the ANSI code page, which cannot hold every name),
// and a console shows UTF-8 until the program ends. Elsewhere nothing.
void start_program(int* argc, char*** argv);

// Opens `path` for reading as any reader does (a FIFO waits for its
// writer); "-" is standard input, which close_quietly leaves open.
int open_text(const std::string& path, int* err);
// Reads what comes next, at most n bytes: the count, 0 at the end, -1 with
// *err set.
long long read_some(int fd, std::uint8_t* p, std::size_t n, int* err);
// One transfer at `at`, however much it moves: the count, -1 with *err.
long long read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err);
long long write_at(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, int* err);
// Whether the file's position can be set to `at`.
bool seekable(int fd, std::uint64_t at);
// Opens `path` for reading, or for reading and writing created empty.
int open_plain(const std::string& path, bool create_empty, int* err);
// A descriptor that is no file's: of the null device.
int open_null(int* err);
// Whether standard output is a terminal; *says_colour when the system itself
// says it shows colour sequences (a Windows console that accepts them once
// asked to, where TERM is usually unset).
bool stdout_terminal(bool* says_colour);
// The width of the terminal that standard output is, 0 when it is none.
int terminal_columns();

// A private copy of `bytes` that can be opened by path (*path), and that
// is gone when drop_private is called or the process ends. -1 with *err.
int make_private(const std::vector<std::uint8_t>& bytes, std::string* path, int* err);
void drop_private(int fd, const std::string& path);
// Standard output (stream 1) or standard error (2) goes to an unnamed file
// until capture_end, which puts it back and hands over what was printed.
// False when it cannot be redirected.
bool capture_begin(int stream, int* saved, int* cap);
void capture_end(int stream, int saved, int cap, std::string* printed);

// ---- Memory ----
// Asks the kernel to map the pages under [p, p + n) at once (a hint).
void prefault(void* p, std::size_t n);

}  // namespace bcos
