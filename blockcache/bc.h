// The block cache: a pool of at most 80 buffers shared by up to five open
// panel files, the block map (which buffer last received which block of a
// file), the block table (what is known of each block without reading it),
// the open-file table and whole-block file input/output.
//
// Guarantees:
//  - A buffer holds block b of file h exactly when its header says owner h and
//    block number b; the block map is a hint that every look-up re-checks.
//  - Replacement (bc_victim) never chooses a dirty or pinned buffer, never the
//    buffer fetched last, and never a buffer reserved for another file; it
//    writes nothing.
//  - A pin flag changes only through bc_pin, bc_unpin and bc_clear, which keep
//    the pool's own record of the pinned buffers in step with the flags.
//  - Blocks move between file and buffer whole (bc_block_size() bytes at
//    offset block * size), untranslated, through bc_fileop only.
//  - Block numbers outside 0 .. kMaxBlocks-1 are refused by every operation
//    that indexes a table with them.
//
// All state is global, allocated on first use and kept for the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Sizes of the pool and its tables ----
inline constexpr std::int16_t kMaxBuffers = 80;       // pool limit
inline constexpr std::int16_t kChunkBuffers = 16;     // buffers per chunk at most
inline constexpr std::int16_t kChunks = 5;
inline constexpr std::int16_t kMapSlots = 5;          // files that can own a map slot
inline constexpr std::int16_t kMaxBlocks = 250;       // block numbers 0 .. 249 per file
inline constexpr std::int16_t kOpenFiles = 5;         // open-file table entries
inline constexpr std::uint8_t kNoBuffer = 0xFF;       // block map entry: no buffer

// ---- Buffer header flag letters ----
inline constexpr std::uint8_t kYes = 'y';
inline constexpr std::uint8_t kNo = 'n';
inline constexpr std::uint8_t kReserved = 'r';
inline constexpr std::uint8_t kSpace = ' ';

// The 11-byte header in front of every buffer's block bytes.
struct [[gnu::packed]] bc_header {
  std::uint8_t dirty;       // 'y' changed since read or last written, 'n' clean
  std::uint8_t type;        // copy of block byte 0; ' ' when cleared
  std::int16_t owner;       // handle of the file whose block is held; -1 none
  std::uint8_t pin;         // 'y' must not be reused
  std::int16_t block_no;    // block held; 0 when cleared
  std::uint16_t use_stamp;  // use counter at last fetch; 0 = not fetched since cleared
  std::uint8_t reserve;     // 'r' reserved for the owner file, ' ' otherwise
  std::uint8_t spare;
};

// One buffer: header, the bytes of one block, one spare byte. Block offset k
// is data[k]. The block size is handed out by bc_buffer; nothing outside the
// block cache should name it.
struct [[gnu::packed]] bc_buf {
  bc_header h;
  std::uint8_t data[2048];
  std::uint8_t spare;
};
static_assert(sizeof(bc_header) == 11);
static_assert(sizeof(bc_buf) == 2060);
inline constexpr std::size_t kBufferBytes = sizeof(bc_buf);
inline constexpr std::size_t kBlockTableBytes = std::size_t{kMapSlots} * kMaxBlocks * 6;
inline constexpr std::size_t kBlockMapBytes = std::size_t{kMapSlots} * kMaxBlocks;

// ---- Result codes ----
inline constexpr std::int16_t kBcOk = 0;
inline constexpr std::int16_t kBcFail = -1;         // bc_buffer/bc_map/bc_filetab: no such buffer, entry or slot
inline constexpr std::int16_t kBcNoVictim = -2;     // bc_victim, bc_fetch: no buffer can be freed
inline constexpr std::int16_t kBcReadFailed = -3;   // bc_fetch: the block could not be read
inline constexpr std::int16_t kBcBadTableOp = -2;   // bc_filetab: unknown operation name
// bc_fileop codes
inline constexpr std::int16_t kIoCannotOpen = -1;   // "init"/"open"/"clos"
inline constexpr std::int16_t kIoTableFull = -2;    // "init"/"open"
inline constexpr std::int16_t kIoSeek = -2;         // "read"/"writ": seek failed
inline constexpr std::int16_t kIoBadBuffer = -3;    // "read": not a buffer of the pool
inline constexpr std::int16_t kIoWriteError = -3;   // "writ": the write failed or was short
inline constexpr std::int16_t kIoEof = -4;          // "read": no bytes at all (end of file)
inline constexpr std::int16_t kIoBadOp = -4;        // unknown operation name
inline constexpr std::int16_t kIoShort = -5;        // "read": short read or read error

// ---- Pool ----

// Initialises the record manager: open-file table ("int"), every buffer
// cleared with block bytes 0 and 1 set to 0, use counter 0. Allocates the pool
// on first use. Always returns 0.
std::int16_t pf_init();

// Sets *buf to buffer n and *size to the block size. Allocates the pool when
// it is absent. Returns 0, or -1 when n is not a buffer of the pool (nothing set).
std::int16_t bc_buffer(std::int16_t n, bc_buf** buf, std::int16_t* size);

// The block size, as bc_buffer hands it out.
std::int16_t bc_block_size();

// Number of buffers in the pool (allocating it if needed).
std::int16_t bc_buffer_count();

// The lowest buffer number n >= from whose header says it holds a changed
// block of `handle` (dirty, owner handle), or -1 when there is none. Nothing
// is changed; the caller still checks that the map names n for its block.
std::int16_t bc_next_dirty(std::int16_t handle, std::int16_t from);

// A set of buffer numbers: buffer n is in it when bit n % 64 of
// words[n / 64] is set.
struct bc_buffer_set {
  std::uint64_t words[(kMaxBuffers + 63) / 64];
};

// Every buffer whose header says it holds a changed block of `handle`, in one
// pass over the pool: the buffers bc_next_dirty finds from 0 and from each
// answer plus one in turn. Nothing is changed.
void bc_dirty_set(std::int16_t handle, bc_buffer_set* set);

// Resets buffer n: clean, type ' ', block 0, stamp 0, owner -1, unpinned,
// unreserved, block bytes spaces. The block map is not touched. Returns 0, or
// -1 when n is not a buffer.
std::int16_t bc_clear(std::int16_t n);

// Lends up to `want` buffers as scratch memory to a commit of `handle`:
// buffers that hold no block, and buffers that hold a clean block of
// `handle` (which the file's image holds too), neither pinned nor reserved.
// Each stops holding its block (its header as bc_clear leaves it) before
// its bytes are handed out: lent[k] is its number, bytes[k] its block
// bytes. Returns how many were lent; none, and nothing allocated, while the
// pool is absent. The borrower gives each back with bc_clear.
std::int16_t bc_lend(std::int16_t handle, std::int16_t want, std::int16_t* lent, std::uint8_t** bytes);

// bc_store_commit for the file `handle`, its old contents read into buffers
// that bc_lend lends it, cleared again afterwards: the commit makes no
// buffer of its own for them while the pool can spare enough.
std::int16_t bc_commit(std::int16_t handle);

// Pins buffer n (pin flag 'y'): replacement passes over it until bc_unpin or
// bc_clear. Replacement takes the pool's record of what is pinned for the
// flags themselves, so a flag is never written but through these two.
// Returns 0, or -1 when n is not a buffer of the pool (nothing changed).
std::int16_t bc_pin(std::int16_t n);

// Unpins buffer n (pin flag 'n'). Returns 0, or -1 when n is not a buffer.
std::int16_t bc_unpin(std::int16_t n);

// The block map. mode -1: look up, returns the buffer holding `block` of
// `handle` or -1. mode >= 0: buffer `mode` now holds `block`; refreshes the
// block table entry from the buffer (type letter; slot count and fill of a
// "T" block); returns 0 or -1 (no map slot free, block out of range, bad
// buffer). mode < -1: releases the file's map slot; 0, or -1 when it owns none.
std::int16_t bc_map(std::int16_t mode, std::int16_t handle, std::int16_t block);

// bc_map(-1, handle, block).
std::int16_t bc_lookup(std::int16_t handle, std::int16_t block);

// The block table entry of `block` of `handle`: 0 with its type letter, slot
// count and fill, or 1 when there is none (no map slot, block out of range,
// nothing recorded). Outputs are untouched on 1.
std::int16_t bc_blockinfo(std::int16_t handle, std::int16_t block, std::uint8_t* type,
                          std::int16_t* slot_count, std::int16_t* fill);

// The first fit over the block table of `handle`, blocks 1, 2, ... in turn:
// *found gets the first data block ('T') whose entry has
// 2 * slot count + fill <= limit, or -1 when a block with no entry comes
// first; *unknown gets that block (1 when the file has no map slot), or
// kMaxBlocks when a block was found or every block has an entry. Exactly
// what asking bc_blockinfo for each block in turn would find, without the
// pass: the pool keeps an index of the table for it.
void bc_first_room(std::int16_t handle, std::int32_t limit, std::int16_t* found, std::int16_t* unknown);

// ---- Fetch and replacement ----

// Brings `block` of `handle` into a buffer: 0 with *bufno; -2 when no buffer
// can be freed (*bufno holds the -2); -3 when the read failed (*bufno is the
// buffer chosen, left cleared). A successful fetch renews the use stamp.
std::int16_t bc_fetch(std::int16_t handle, std::int16_t block, std::int16_t* bufno);

// The record manager's entry point: bc_fetch with the same arguments.
std::int16_t bc_get(std::int16_t handle, std::int16_t block, std::int16_t* bufno);

// bc_fetch that also hands out the buffer's address (*buf, set only on 0,
// as bc_buffer would give it): for a caller that reads the block next.
std::int16_t bc_fetch_buf(std::int16_t handle, std::int16_t block, std::int16_t* bufno, bc_buf** buf);

// A buffer now free for `handle` (least recently used among clean, unpinned
// buffers not reserved for another file; stamp 0 first), reset to hold
// nothing; or -2 when there is none.
std::int16_t bc_victim(std::int16_t handle);

// The pool's use counter (for tests and diagnostics).
std::uint16_t bc_use_counter();
void bc_set_use_counter(std::uint16_t value);

// ---- Open-file table and file input/output ----

// The open-file table. op "get": *handle = handle of the first entry whose
// path equals *path. "put": take the first free entry for (*path, *handle).
// "clr": free the first used entry with *handle. "gta": *path = path of the
// first used entry with *handle. "int": empty every entry. "pta": replace the
// path of the first used entry with *handle by *path. Paths of any length are
// kept whole. Returns 0, -1 when no entry qualifies, -2 for an unknown op.
std::int16_t bc_filetab(std::string* path, std::int16_t* handle, const char* op);

// File and block transfers. "init": create/empty `path` and register it;
// "open": open `path` read-only and register it; "clos": close the handle
// registered under `path` (the entry stays); "read": read `block` of `handle`
// into buffer `bufno` (and record it in the block map); "writ": write buffer
// `bufno` as `block` of `handle` (and mark it clean); "look": for a store's
// handle, what "read" does, with the same results and the same fault-hook
// step, except that the block is looked at where it lies in the image and
// buffer `bufno` is left as it was (bytes and header): the block map and
// block table record the block as held by bufno all the same. For a loader
// that reads the next block into the same buffer anyway; other handles
// "read". Codes kIo* above.
std::int16_t bc_fileop(const char* op, const char* path, std::int16_t handle, std::int16_t block,
                       std::int16_t bufno);
// bc_fileop's "read", "writ" and "look", called without the operation's
// name: the same transfers with the same results.
std::int16_t bc_read_block(std::int16_t handle, std::int16_t block, std::int16_t bufno);
std::int16_t bc_write_block(std::int16_t handle, std::int16_t block, std::int16_t bufno);
std::int16_t bc_look_block(std::int16_t handle, std::int16_t block, std::int16_t bufno);

// ---- Panel file store: image, lock, journal and commit ----
//
// Every panel file opened by the record manager is held as a store: the
// whole file read once at opening into an image in memory, beneath the pool.
// "read" and "writ" of a store's handle move blocks between a buffer and the
// image; the file itself is written only by bc_store_commit, under a
// rollback journal, so that it always holds either what it held when it was
// opened or everything committed. A store holds an advisory lock on the file
// from opening to closing (exclusive for update, shared for reading), and
// every opening first undoes an interrupted commit it finds.
//
// A memory store is a private panel file with no path: no lock, no journal;
// its image is its only form.

// Result codes of the store operations.
inline constexpr std::int16_t kStoreOk = 0;
inline constexpr std::int16_t kStoreCannotOpen = -1;  // not openable, not a regular file, in use, journal not ours
inline constexpr std::int16_t kStoreTooLong = -2;     // longer than kMaxBlocks blocks
inline constexpr std::int16_t kStoreWriteFailed = -3; // the commit failed; the file is as it was (or will be at next open)
inline constexpr std::int16_t kStoreAfterCommit = -4; // committed (the file holds the changes), but a later step failed
inline constexpr std::int16_t kStoreInterrupted = -5; // a stop signal arrived; the file is as it was
inline constexpr std::int16_t kStoreNoStore = -6;     // the handle has no store

// How bc_store_open opens a file.
inline constexpr char kStoreRead = 'R';    // reading only, shared lock
inline constexpr char kStoreUpdate = 'U';  // reading and writing, exclusive lock
inline constexpr char kStoreCreate = 'C';  // as 'U'; a file that is absent is made unnamed and named at the commit

// Opens `path` as a store and sets *handle to its descriptor: refuses what is
// not a regular file or is longer than kMaxBlocks blocks (from its size),
// waits at most the lock bound for the lock, settles a journal found beside
// it (the rules are in bc_journal.h), then reads the whole file. For update
// it also refuses a file with more than one name (hard link) and a symbolic
// link whose target cannot be resolved. kStoreOk, kStoreCannotOpen or
// kStoreTooLong; every failure leaves a note saying why.
std::int16_t bc_store_open(const char* path, char how, std::int16_t* handle);

// A memory store holding `bytes`. kStoreOk, or kStoreCannotOpen when no
// handle can be had.
std::int16_t bc_store_open_memory(const std::uint8_t* bytes, std::size_t n, std::int16_t* handle);

// Makes the image the file's contents: journals the old contents of every
// block that differs, writes the changed blocks (adjacent ones in one
// transfer), sets the length, syncs, removes the journal (the commit point).
// A file made by kStoreCreate is written whole, synced, then named. A store
// whose image equals the file writes nothing. kStoreOk, kStoreWriteFailed
// (rolled back, or left for the next opening to roll back; a note says
// which, and a store left so refuses every later commit), kStoreAfterCommit
// (the changes are in the file; a note says what failed after),
// kStoreInterrupted. A memory store always succeeds.
std::int16_t bc_store_commit(std::int16_t handle);
// bc_store_commit, reading the old contents it journals into `scratch`:
// `count` places of one block each, lent for the call, that it may
// overwrite. With too few it uses memory of its own. The file, the journal
// and the result are those of bc_store_commit.
std::int16_t bc_store_commit_into(std::int16_t handle, std::uint8_t* const* scratch, std::size_t count);

// Closes the store's descriptor (releasing its lock) and forgets the store;
// the image is dropped without a commit (a new file that was never named is
// left nowhere). kStoreOk, kStoreNoStore, or kStoreAfterCommit when close
// failed (a note says so).
std::int16_t bc_store_close(std::int16_t handle);

// Closes every store without a commit, as the end of the process would.
void bc_store_close_all();

// Whether `handle` is a store's handle.
bool bc_store_has(std::int16_t handle);

// Whether a commit of the store `handle` would compare blocks with the file:
// a block was written, or the length changed, since it was read or last
// committed.
bool bc_store_touched(std::int16_t handle);

// The image: its length in bytes, and its bytes (nullptr for no store).
std::size_t bc_store_length(std::int16_t handle);
const std::uint8_t* bc_store_bytes(std::int16_t handle);

// Replaces the whole image by `n` bytes (rounded up to whole blocks is not
// done: the image is exactly these bytes). kStoreOk, kStoreNoStore, or
// kStoreTooLong (the image left as it was) for more than kMaxBlocks blocks.
std::int16_t bc_store_set_image(std::int16_t handle, const std::uint8_t* bytes, std::size_t n);

// The first operating-system error met by the store (an errno value), 0 when
// none: a failed read of the image included.
int bc_store_error(std::int16_t handle);

// Lines "path: reason" said since the last call (failures with their reason,
// undone runs), oldest first.
std::vector<std::string> bc_store_take_notes();

// Stop signals: bc_store_catch_signals installs handlers for SIGINT, SIGTERM
// and SIGHUP that only record the signal; a commit in progress then rolls
// back instead of committing, and a lock wait gives up. SIGPIPE is ignored,
// so that a reader gone away is a failed write, never an end past the
// commit point. bc_store_signal is the signal recorded (0 none).
void bc_store_catch_signals();
int bc_store_signal();

// ---- The operating system, for the tools (pf.h passes these on) ----
// What a path names, a symbolic link followed. exists false with `error`
// (an errno value) when it cannot be looked at; `kind` is "a regular file",
// "a directory", "a FIFO", "a socket", "a device" or "a special file".
// `dev` and `ino` tell which file it is.
struct bc_path_info {
  bool exists = false;
  int error = 0;
  bool regular = false;
  const char* kind = "";
  std::uint64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};
bc_path_info bc_path_of(const char* path);
// What an open of `path` for update would refuse at once for a reason of the
// file itself, in the words of its note (without the path): it has more than
// one name, its journal's name is too long or cannot be found, or it cannot
// be written ("Permission denied"). Empty when there is none. The file is
// not opened on POSIX (on Windows only an open tells); nothing is written
// and no lock is taken; a lock held by another program, a journal under
// that name and the file's bytes are not looked at.
std::string bc_update_refusal(const char* path);
// A text to read from start to end: `path` opened as any reader opens it (a
// FIFO waits for its writer), "-" standard input. -1 with *err.
int bc_text_open(const char* path, int* err);
// What comes next, at most n bytes: the count, 0 at the end, -1 with *err.
long long bc_text_read(int fd, std::uint8_t* p, std::size_t n, int* err);
bc_path_info bc_text_info(int fd);
void bc_text_close(int fd);
// The reason an errno value names, in words.
std::string bc_reason(int err);
// The errno value of a write to standard output or error that just failed
// (bcos::stream_errno).
int bc_stream_errno();
// Whether standard output is a terminal; *says_colour when the system itself
// says that it shows colour sequences (else TERM tells).
bool bc_stdout_terminal(bool* says_colour);
// The width of the terminal that standard output is, 0 when it is none.
int bc_terminal_columns();
// A private copy of `bytes` that a program can open by the path *path, and
// that is gone after bc_private_drop or when the process ends; -1 with
// *err.
int bc_private_copy(const std::vector<std::uint8_t>& bytes, std::string* path, int* err);
void bc_private_drop(int fd, const std::string& path);
// Standard output (stream 1) or error (2) is sent to an unnamed file until
// bc_capture_end, which restores it and hands over what was printed; false
// when it cannot be.
bool bc_capture_begin(int stream, int* saved, int* cap);
void bc_capture_end(int stream, int saved, int cap, std::string* printed);
// At the start of a program's main: the arguments in UTF-8 on every system
// (on Windows they are made so).
void bc_start_program(int* argc, char*** argv);
// Closes a handle that is no store's (a file of bc_fileop "open"/"init").
std::int16_t bc_file_close(std::int16_t handle);

// The block I/O's side of a store ("read" and "writ" of a store's handle):
// block `block` of the image into / from the block bytes at dst / src.
// Read: kBcOk, kIoEof past the end, kIoShort for a partial block or a failed
// read. Write: kBcOk (the image grows as needed) or kIoWriteError.
std::int16_t bc_store_read_block(std::int16_t handle, std::int16_t block, std::uint8_t* dst);
std::int16_t bc_store_write_block(std::int16_t handle, std::int16_t block, const std::uint8_t* src);
// "look"'s side: as bc_store_read_block, with *bytes set to where the block
// lies in the image instead of a copy (valid until the image next changes).
std::int16_t bc_store_look_block(std::int16_t handle, std::int16_t block, const std::uint8_t** bytes);
// Where the whole block `block` of store `handle` lies in its image, or
// nullptr (no store, block out of range or not whole). Valid until the image
// next changes. A glance, not a read: the fault hook is not asked, so what a
// caller decides from it must still read (or look at) the block.
const std::uint8_t* bc_store_block_at(std::int16_t handle, std::int16_t block);

// ---- Index block identity ----

// A counter that changes whenever a buffer that held an index block may have
// stopped holding it, or a block of a file is mapped away from a buffer that
// still holds it: at pf_init, when the pool is made or freed, when bc_clear or
// bc_victim resets a buffer whose header or block byte 0 says index block,
// and when the set form of bc_map moves a block to another buffer. While it
// stays the same, every index block found in a buffer is still found there.
std::uint32_t bc_index_epoch();

// ---- Test hooks ----

// Replaces the allocator the pool uses (nullptr restores malloc/free). Takes
// effect at the next allocation of the pool.
using bc_alloc_fn = void* (*)(std::size_t);
using bc_free_fn = void (*)(void*);
void bc_set_allocator(bc_alloc_fn alloc, bc_free_fn release);

// The operating-system steps of the store, as the fault hook sees them.
enum class bc_io_step : std::uint8_t {
  journal_create,  // creation of the journal
  journal_write,   // a write of the journal
  journal_sync,    // fsync of the journal
  journal_link,    // the journal, whole and synced, given its name
  journal_close,   // close of the journal
  dir_sync,        // fsync of the directory
  file_link,       // a new file, whole and synced, given its name
  file_write,      // a write of the panel file
  file_truncate,   // a length change of the panel file
  file_sync,       // fsync of the panel file
  journal_remove,  // removal of the journal
  file_close,      // close of the panel file's descriptor
  image_read,      // a block read from the image
  file_read,       // a read of the panel file's old contents at a commit
};
// What the hook makes of one step.
enum class bc_fault_action : std::uint8_t {
  proceed,  // do it
  fail,     // do not do it; fail with the errno given
  stop,     // the process "stops" here: neither this step nor any later one reaches the file
  tear,     // a write: half of it is done, then as stop
};
struct bc_fault {
  bc_fault_action action = bc_fault_action::proceed;
  int error = 0;
};
// Called before every step with the step and its number in the run (from 1).
// nullptr removes the hook and clears a stop.
using bc_fault_fn = bc_fault (*)(bc_io_step step, long seq);
void bc_set_fault_hook(bc_fault_fn hook);

// Skips the fsync calls themselves (they are still steps for the hook), for
// fast in-process tests. Test builds only: nothing on a command line reaches it.
void bc_set_sync_skip(bool skip);

// The lock wait bound in milliseconds (5000 unless set).
void bc_set_lock_wait(int ms);

// The buffer a plain scan of the whole pool chooses for `handle` by the
// rules of bc_victim, or -2; nothing is changed. bc_victim makes the same
// choice without the scan; this is its reference.
std::int16_t bc_victim_scan(std::int16_t handle);

// bc_next_dirty by a plain pass over the headers, one buffer at a time: its
// reference.
std::int16_t bc_next_dirty_scan(std::int16_t handle, std::int16_t from);

// Whether the pool's record of the pinned buffers says of every buffer what
// its pin flag says: false once a flag was written past bc_pin and bc_unpin.
bool bc_pins_in_step();

// Frees the pool and forgets it, so that the next bc_buffer allocates again.
// Files that are still open are not closed.
void bc_reset_pool();
