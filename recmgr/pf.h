// The record manager: variable-length records of at most 2042 bytes under
// 6-byte keys, in a panel file of 2048-byte blocks (layout in pf_format.h).
// This header is what the utility and the tools use; the inner steps (the
// index search, splits, gaps) are in pf_internal.h.
//
// Every operation returns a signed 16-bit result: 0 success, 1 "not there"
// where the operation says so, negative a failure named below. Changed
// blocks stay in their buffers, marked dirty, until pf_flush or pf_close.
// Unless a line says otherwise, a failure changes nothing.
//
// Every value taken from a block is checked before use: a damaged structure
// gives kPfDamaged (or the operation's own "not there"), never a read or
// write outside a buffer, and never an endless walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blockcache/bc.h"

// ---- Sizes a caller needs ----
inline constexpr std::int16_t kPfKeySize = 6;       // bytes of a key
inline constexpr std::int16_t kPfMaxRecord = 2042;  // longest record (block size - 6): room for pf_read and pf_next

// ---- Result codes ----
inline constexpr std::int16_t kPfOk = 0;
inline constexpr std::int16_t kPfNotThere = 1;

// Inner steps (write, add, split).
inline constexpr std::int16_t kPfMoveFailed = -1;      // pf_update: the grown record could not be moved; it keeps its old contents
inline constexpr std::int16_t kPfSplitNoBuffer = -1;   // pf_splitindex: no buffer for the new block
inline constexpr std::int16_t kPfNoDataBuffer = -2;    // pf_update: data block unreadable; pf_add: no buffer for a new data block
inline constexpr std::int16_t kPfNoScratch = -3;       // no buffer can be taken as scratch buffer
inline constexpr std::int16_t kPfDeleteFailed = -5;    // pf_update: growth did not fit and the deletion failed

// Opening.
inline constexpr std::int16_t kPfBadShare = -21;
inline constexpr std::int16_t kPfBadMode = -22;
inline constexpr std::int16_t kPfCannotOpen = -23;
inline constexpr std::int16_t kPfTooBig = -24;         // the blocks to load do not fit in the pool
inline constexpr std::int16_t kPfBadFile = -25;        // block 0 not an index head, short/failed read, failed write
inline constexpr std::int16_t kPfTooManyBlocks = -26;  // the file has more than 250 blocks
inline constexpr std::int16_t kPfNoReserve = -27;
inline constexpr std::int16_t kPfInterrupted = -28;    // pf_close, pf_replace: a stop signal came; the file is as it was
inline constexpr std::int16_t kPfAfterCommit = -29;    // pf_close, pf_replace: the file holds the changes, but a step after the commit failed

// Adding.
inline constexpr std::int16_t kPfKeyPresent = -30;     // or the index search failed
inline constexpr std::int16_t kPfZeroKey = -31;
inline constexpr std::int16_t kPfFFKey = -32;
inline constexpr std::int16_t kPfTooLong = -33;        // record longer than 2042 bytes
inline constexpr std::int16_t kPfNoBlockNumber = -34;  // a new block would need number 250
inline constexpr std::int16_t kPfStoredTooLong = -35;  // stored form longer than 2037 bytes fits no data block
inline constexpr std::int16_t kPfReadOnly = -36;       // pf_add on a file opened for reading only

// Deleting.
inline constexpr std::int16_t kPfNoKey = -40;          // key not in the index, or the search failed
inline constexpr std::int16_t kPfDeleteNoBlock = -41;  // the record's data block cannot be fetched

// Walking.
inline constexpr std::int16_t kPfNoStart = -50;

// Damage found in a block (a value out of its bounds).
inline constexpr std::int16_t kPfDamaged = -60;
inline constexpr std::int16_t kPfBadPacked = -61;      // a packed form that does not unpack within its room
inline constexpr std::int16_t kPfUnpacked = -62;       // pf_read of a record stored unpacked (length word 0)
inline constexpr std::int16_t kPfNoDest = -63;         // pf_access: copy mode with no destination

// Blocks that cannot be fetched, written or registered at a named step.
inline constexpr std::int16_t kPfOpenTableFull = -1000;
inline constexpr std::int16_t kPfFlushNoBlock0 = -1001;
inline constexpr std::int16_t kPfCloseNoPath = -1006;
inline constexpr std::int16_t kPfCloseNoEntry = -1007;
inline constexpr std::int16_t kPfCloseNoRemove = -1010;
inline constexpr std::int16_t kPfSplitNoBlock0 = -1011;
inline constexpr std::int16_t kPfSplitNoNext = -1012;
inline constexpr std::int16_t kPfAddNoBlock0 = -1013;
inline constexpr std::int16_t kPfAddNoDataBlock = -1014;  // the chosen data block cannot be fetched
inline constexpr std::int16_t kPfReadNoData = -1015;
inline constexpr std::int16_t kPfNextNoIndex = -1016;     // pf_next: a linked index block cannot be fetched
inline constexpr std::int16_t kPfNextNoData = -1017;
inline constexpr std::int16_t kPfNoIndex = -1018;

// Result of pf_search when the key is absent (the outputs give the insertion point).
inline constexpr std::int16_t kPfAbsent = -1;

// pf_resolve: the data block cannot be fetched.
inline constexpr std::int16_t kPfResolveNoData = -1;
// pf_access: the block cannot be brought into a buffer.
inline constexpr std::int16_t kPfAccessNoBlock = -1;
// pf_discard: the handle has no table entry.
inline constexpr std::int16_t kPfDiscardNoEntry = -1;
// pf_verify: the file cannot be read.
inline constexpr std::int16_t kPfVerifyUnreadable = -1;
// pf_shape: the block number is out of range, or the block cannot be fetched.
inline constexpr std::int16_t kPfShapeNoBlock = -1;

// ---- Opening, flushing, closing ----

// Opens `path` (share 'N'/'Y'; mode 'R' loads the index chain, 'U' opens for
// update and reads every block), registers it and sets *handle (-1 when the
// file cannot be opened). reserve -1: no reserved buffers. The file is read
// whole, under a lock held until it is closed (shared for 'R', exclusive for
// 'U', waited for at most 5 s), after an interrupted run on it is undone.
// Returns 0, or kPfBadShare, kPfBadMode, kPfNoReserve, kPfCannotOpen (also:
// not a regular file, in use, a journal not its own; pf_take_notes says
// why), kPfOpenTableFull, kPfTooBig, kPfBadFile, kPfTooManyBlocks (from the
// size, before reading); after the last three the file is given up.
std::int16_t pf_open(const char* path, char share, char mode, std::int16_t* handle, std::int16_t reserve);

// Makes the dirty blocks 0 .. count-1 of the file its checkpoint: what
// pf_close commits even when it is told to abandon later changes. The file
// stays open. 0, kPfFlushNoBlock0, or kPfBadFile (the rest stay dirty).
std::int16_t pf_flush(std::int16_t handle);

// Writes back the dirty blocks (unless letter is 'Y', which abandons the
// changes made since the last pf_flush), commits the file and gives it up.
// The file then holds everything committed, or (on failure) what it held
// when it was opened. 0, kPfFlushNoBlock0, kPfCloseNoEntry, kPfCloseNoPath,
// kPfBadFile (the commit failed; the file is given up, as it was),
// kPfAfterCommit (committed, but closing failed; pf_take_notes says why),
// kPfInterrupted, kPfCloseNoRemove.
std::int16_t pf_close(std::int16_t* handle, char letter);

// Gives an open file up without a commit: handle closed, its buffers cleared,
// table entry and map slot freed. kPfOk, or kPfDiscardNoEntry when it has no
// table entry (nothing is given up).
std::int16_t pf_discard(std::int16_t handle);

// Makes `path` a new, empty panel file: block 0 alone, an empty index with
// block count 1 (an existing file is replaced as pf_replace does). Returns 0,
// or kPfCannotOpen, kPfNoScratch, kPfBadFile, kPfInterrupted.
std::int16_t pf_create(const char* path);

// Replaces the contents of the file at `path` by `bytes` in place (its inode,
// mode and owner stay; a symbolic link is followed; a file with more than
// one name is refused) under the exclusive lock and the rollback journal.
// When there is no file, one is made (mode 0666 less the umask) unnamed,
// written whole and only then named, so that a failure leaves none behind.
// Afterwards the file holds `bytes`, or what it held (no file, if it had
// none). 0, kPfCannotOpen, kPfTooManyBlocks, kPfBadFile, kPfInterrupted, or
// kPfAfterCommit (it holds `bytes`, but a step after the commit failed).
std::int16_t pf_replace(const char* path, const std::vector<std::uint8_t>& bytes);

// The whole file at `path`, read under a shared lock after an interrupted
// run on it is undone. 0, kPfCannotOpen or kPfTooManyBlocks (not read).
std::int16_t pf_load_image(const char* path, std::vector<std::uint8_t>* bytes);

// A private panel file in memory, with no path, lock or journal: an empty
// one (block 0 alone) opened for update, or `bytes` opened in `mode`.
// Results as pf_open.
std::int16_t pf_create_memory(std::int16_t* handle);
std::int16_t pf_open_memory(const std::vector<std::uint8_t>& bytes, char mode, std::int16_t* handle);

// The bytes of an open file as its last pf_flush left them. 0 or kPfNotThere.
std::int16_t pf_image(std::int16_t handle, std::vector<std::uint8_t>* bytes);

// What the record manager has to say since the last call, oldest first: one
// line "path: reason" per failure for an operating-system reason and per
// interrupted run undone. The program prints them on standard error.
std::vector<std::string> pf_take_notes();

// What a result of the record manager means, in words for a message
// ("the file would need more than 250 blocks"); for a code no operation
// gives, "the record manager refused it".
const char* pf_result_text(std::int16_t rc);

// The first operating-system error met on the open file (an errno value),
// 0 when none.
int pf_ioerror(std::int16_t handle);

// ---- The operating system, for the tools ----
// The few system calls the tools make, so that they include no system
// header: see bc.h for what each does.
using pf_path_info = bc_path_info;
pf_path_info pf_path_of(const char* path);
std::string pf_update_refusal(const char* path);
int pf_text_open(const char* path, int* err);
long long pf_text_read(int fd, std::uint8_t* p, std::size_t n, int* err);
pf_path_info pf_text_info(int fd);
void pf_text_close(int fd);
std::string pf_reason(int err);
int pf_stream_errno();
void pf_start_program(int* argc, char*** argv);
bool pf_stdout_terminal(bool* says_colour);
int pf_terminal_columns();
int pf_private_copy(const std::vector<std::uint8_t>& bytes, std::string* path, int* err);
void pf_private_drop(int fd, const std::string& path);
bool pf_capture_begin(int stream, int* saved, int* cap);
void pf_capture_end(int stream, int saved, int cap, std::string* printed);

// Makes SIGINT, SIGTERM and SIGHUP stop a run cleanly: a commit under way
// rolls back instead, and pf_interrupted gives the signal (0 when none).
void pf_catch_signals();
int pf_interrupted();

// ---- Key index ----

// 1 when a > b, -1 when a < b, 0 when equal (unsigned bytes, first most significant).
std::int16_t pf_keycmp(const std::uint8_t* a, const std::uint8_t* b);

// ---- Packing ----

// Packs the *len bytes at src into dst (room for *len + 1 bytes); *len becomes
// the packed length. Stretches beyond the 255th stay literal. Bytes of the
// room past the packed form may be written too. Returns 0.
std::int16_t pf_pack(const std::uint8_t* src, std::uint8_t* dst, std::int16_t* len);

// Unpacks the *len packed bytes at src into dst, which has room for `room`
// bytes; *len becomes the unpacked length. Returns 0, or kPfBadPacked for a
// malformed form (nothing is written past dst + room; *len untouched).
std::int16_t pf_unpack(const std::uint8_t* src, std::uint8_t* dst, std::int16_t* len, std::int16_t room);

// ---- Reading ----

// Reads the record under `key` into dest (room for kPfMaxRecord bytes); *len
// -1 asks only whether the key exists. kPfOk read; kPfNotThere not found (or
// the index cannot be read); kPfReadNoData data block unreadable; kPfUnpacked
// for a record stored unpacked (nothing copied); kPfBadPacked / kPfDamaged
// for damage.
std::int16_t pf_read(std::int16_t handle, std::uint8_t* dest, std::int16_t* len, const std::uint8_t* key);

// Steps to the next index entry in key order, from the place (*ibuf,
// *offset) the last call left; with *offset -1, from `key` (found by a
// search; all zero bytes: the very first entry, no step past it): kPfOk
// positioned, key copied, record read unless *len was -1 (length 0 for an
// unpacked record); kPfNotThere no further entry (state untouched);
// kPfNoStart no starting point; kPfNextNoIndex a linked index block cannot be
// fetched; kPfNextNoData data block unreadable; kPfBadPacked / kPfDamaged for
// damage.
std::int16_t pf_next(std::int16_t handle, std::uint8_t* dest, std::int16_t* len, std::uint8_t* key,
                     std::int16_t* ibuf, std::int16_t* offset);

// Reads the record under `key` as pf_read does (the same search, fetches and
// results), but gives, instead of the record, the packed form (*plen bytes
// into dest, room for 2043) that pf_pack makes of it once every byte v is
// replaced by map[v], with the record's length in *len and *matched 1 when
// hit[v] is non-zero for some byte v of it (0 otherwise). map and hit have
// 256 entries. Nothing is unpacked and no block changes.
std::int16_t pf_readmap(std::int16_t handle, const std::uint8_t* key, const std::uint8_t* map,
                        const std::uint8_t* hit, std::uint8_t* dest, std::int16_t* plen, std::int16_t* len,
                        std::int16_t* matched);

// ---- Looking at a file's structure (read-only) ----
//
// For tools that show how a file is stored, not only what it holds. None of
// these changes a block or marks one changed; each may bring blocks into
// buffers as pf_read does.

// The block size of panel files (as bc_buffer hands it out).
std::int16_t pf_block_size();

// One index entry: its key and the record it names.
struct pf_entry {
  std::uint8_t key[6];
  std::int16_t block_no;
  std::int16_t slot_no;
};

// Every entry of the index in chain order (key order in a sound file),
// following the chain from block 0; *index_blocks counts the index blocks
// visited, empty ones included. 0 when the chain ends at a -1 link;
// kPfNoIndex when block 0 cannot be fetched, kPfNextNoIndex when a linked
// block cannot be fetched, kPfDamaged when a link leaves 0 .. 249, comes back
// to a block already visited or leads to a block that is no sound index
// block. On failure *entries and *index_blocks hold what was walked before.
std::int16_t pf_index_entries(std::int16_t handle, std::vector<pf_entry>* entries, std::int16_t* index_blocks);

// Storage forms pf_shape tells apart.
inline constexpr char kPfFormPacked = 'c';   // length word > 0: a packed form of that many bytes
inline constexpr char kPfFormPlain = 'p';    // unpacked: count word m, then m bytes
inline constexpr char kPfFormTable = 'r';    // unpacked: count n, width w, n entries of an id word and w bytes
inline constexpr char kPfFormUnknown = '?';  // length word < 0, or unpacked bytes that are neither of the two

// How one record is stored in its data block.
struct pf_record_shape {
  char form;                 // one of the kPfForm letters
  std::int16_t length;       // its length word
  std::int16_t extent;       // bytes from its length word to the next record of the block, or to the fill
  std::int32_t stored;       // bytes it takes, length word included: 2 + length packed, extent otherwise
  std::int16_t count;        // table: entries; plain: data bytes; 0 otherwise
  std::int16_t width;        // table: bytes of data per entry; 0 otherwise
  const std::uint8_t* data;  // table: the first entry; plain: the first data byte; nullptr otherwise
};

// The shape of the record in slot `slot_no` of data block `block_no`, told
// by its length word and, unpacked, by its extent (a table record when
// (w + 2) * n + 4 bytes reach to the next record, else a plain one when
// m + 4 bytes do). 0 with *shape; kPfShapeNoBlock when the block number is
// out of range or the block cannot be fetched; kPfDamaged when it is no sound
// data block; kPfNotThere when the slot names no record. On failure *shape is
// untouched. shape->data points into a buffer (count and width checked to lie
// inside the extent) and stays valid until the next record-manager call.
std::int16_t pf_shape(std::int16_t handle, std::int16_t block_no, std::int16_t slot_no, pf_record_shape* shape);

// ---- Writing, adding, deleting ----

// Recolours the packed record under `key` without unpacking it: pf_readmap
// (into `scratch`, room for 2043 bytes) and then, when a byte matched,
// pf_writepacked of the form it gave, with the same results and changes as
// those two calls, but one search and look-up for both. Returns what
// pf_readmap returns; *matched as it gives it; *written is kPfOk, or, when a
// byte matched, what pf_writepacked returns.
std::int16_t pf_mapwrite(std::int16_t handle, const std::uint8_t* key, const std::uint8_t* map,
                         const std::uint8_t* hit, std::uint8_t* scratch, std::int16_t* matched,
                         std::int16_t* written);

// pf_write of the record of `len` bytes whose packed form (as pf_pack makes
// it) is the `plen` bytes at packed: the same checks, moves and results,
// without the record itself. The packed bytes are stored from where they lie
// (they must not change during the call), so no scratch buffer is taken and
// kPfNoScratch does not come back.
std::int16_t pf_writepacked(std::int16_t handle, const std::uint8_t* packed, std::int16_t plen, std::int16_t len,
                            const std::uint8_t* key);

// Replaces the record under `key`, stored packed: in place when the packed
// form fits, else moved to a block with room. kPfOk; kPfNotThere when the key
// is not there; kPfNoDataBuffer, kPfTooLong, kPfNoScratch, kPfDeleteFailed;
// kPfMoveFailed when the record grew and could not be moved (it keeps its old
// contents); kPfBadPacked / kPfDamaged for damage.
std::int16_t pf_write(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key);

// Adds a record under a new key, stored in `mode` ('c' packed, 'r' table,
// else plain). kPfOk; refused before anything changes: kPfZeroKey, kPfFFKey,
// kPfKeyPresent, kPfTooLong, kPfNoBlockNumber, kPfStoredTooLong, kPfReadOnly,
// kPfNoScratch, kPfNoDataBuffer, kPfAddNoBlock0, kPfAddNoDataBlock; from the
// split of a full index block: kPfSplitNoBlock0, kPfSplitNoNext,
// kPfSplitNoBuffer; kPfDamaged for damage.
std::int16_t pf_add(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                    char mode);

// pf_add for records added in ascending key order, as when a file is built
// from its records: a key greater than every key of the file, whose entry
// would go after the last entry of a full last index block, goes into a new
// empty index block linked after it, instead of splitting that block in half.
// Built this way, every index block but the last is full, where pf_add leaves
// them half full. Otherwise, and in its results, it is pf_add.
std::int16_t pf_append(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                       char mode);

// Removes the record under `key` and its index entry. kPfOk; kPfNoKey not
// there; kPfDeleteNoBlock data block unreadable; kPfDamaged when its size
// would run past the fill.
std::int16_t pf_delete(std::int16_t handle, const std::uint8_t* key);

// ---- Access by location ----

// kPfOk with the data block and slot of `key`; kPfNotThere when it is not
// there or the index cannot be read; kPfDamaged for a damaged index.
std::int16_t pf_locate(std::int16_t handle, std::int16_t* block_no, std::int16_t* slot_no, const std::uint8_t* key);

// Where pf_locate_next last found a key, for the next call to start from. A
// new cursor (pf_cursor{}) knows nothing; its fields are the record
// manager's.
struct pf_cursor {
  std::int16_t handle = -1;
  std::uint64_t version = 0;
  std::int16_t ibuf = -1;
  std::int16_t off = -1;
  std::int16_t steps = 0;  // look-ups in a row that started from the cursor
};

// pf_locate with the same results, quicker for keys asked in ascending order:
// while no index entry has changed since the cursor's last key was found,
// the next key greater than it is looked for from there, and when it is the
// entry after it no search is made. For a run of neighbouring keys such as a
// panel's group records.
std::int16_t pf_locate_next(std::int16_t handle, pf_cursor* cursor, std::int16_t* block_no, std::int16_t* slot_no,
                            const std::uint8_t* key);

struct pf_request {
  std::int16_t handle;
  char mode;            // 'c' copy into dest; otherwise give the address in data
  char kind;            // 'r' one entry of a table record (by id); otherwise the whole record
  std::int16_t block_no;
  std::int16_t slot_no;
  std::uint8_t* dest;   // room for 2042 bytes when copying or unpacking
  std::uint8_t* data;   // out: address inside the buffer
  std::int16_t length;  // out
  std::int16_t id;
  char pin;             // 'y' pin the buffer
  std::int16_t room;    // out: bytes that may be reached through data (to the record's end)
};

// kPfOk done; kPfNotThere kind 'r' and no entry with that id;
// kPfAccessNoBlock block cannot be fetched;
// kPfBadPacked / kPfDamaged for damage (packed record without dest included).
// kPfNoDest for copy mode without dest. `room` is set on the whole-record
// address path, 0 otherwise: there data is 4 bytes past the start of the
// record (its length word and count word lie just before it, inside the
// block), and data .. data + room ends where the next record begins or at the
// block's fill. The address stays valid until the buffer is given to another
// block (the next fetch that needs a victim) unless pin 'y' holds it.
std::int16_t pf_access(pf_request* req);

// pf_locate_next(req->handle, cursor, &req->block_no, &req->slot_no, key),
// then, when it found the key, pf_access(req), in one call: the first of the
// two results that is not kPfOk, or kPfOk. For a run of records taken in
// ascending key order, such as a panel's group records.
std::int16_t pf_access_next(pf_request* req, pf_cursor* cursor, const std::uint8_t* key);

// Marks changed the buffer that holds block `block_no` of the file, so that
// the next pf_flush writes it: for a change made through an address
// pf_access handed out. 0, or kPfNotThere (nothing marked) when no buffer of
// the file holds that block.
std::int16_t pf_mark_changed(std::int16_t handle, std::int16_t block_no);

// *group = id in key bytes 4-5 (low byte first) / ((block size / 2) / width).
// Returns kPfOk.
std::int16_t pf_group(const std::uint8_t* key, std::int16_t width, std::int16_t* group);

// ---- Integrity ----

// Checks a whole panel file image; appends one sentence per problem found.
// Returns kPfOk when sound, kPfNotThere (1) when problems were found.
std::int16_t pf_verify_image(const std::uint8_t* bytes, std::size_t n, std::vector<std::string>* problems);

// pf_verify_image on the file at `path`, read as pf_load_image reads it;
// kPfVerifyUnreadable when it cannot be read.
std::int16_t pf_verify(const char* path, std::vector<std::string>* problems);
