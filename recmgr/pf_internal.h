// The record manager's inner steps: the index search and the steps that add,
// move and remove records and index entries. For the record manager itself
// and its tests; the utility and the tools use recmgr/pf.h alone.
//
// These work on buffers as the pool hands them out (a buffer number stays
// valid until the buffer is given to another block). Unless a line says
// otherwise, a failure changes nothing.
#pragma once

#include <cstdint>

#include "recmgr/pf.h"

// ---- Buffers ----

// Buffers of a kind: 'f' free, 'u' in use (pinned or reserved), 't' all; 0
// for any other letter.
std::int16_t pf_countbuf(char kind);

// Sets `count` cleared buffers aside for `handle`. kPfOk, or kPfNoReserve
// when the pool has not that many it may take (none is set aside then).
std::int16_t pf_reserve(std::int16_t handle, std::int16_t count);

// Sets the pin flag of every buffer pf_access pinned back to 'n' and empties
// the pinned list. Returns kPfOk.
std::int16_t pf_release();

// Number of buffers in the pinned list.
std::int16_t pf_pinned_count();

// ---- The open file ----

// True when the file was opened for update ('U').
bool pf_is_update(std::int16_t handle);

// True when, as opened, two entries of the file's index name the same record,
// or one names a slot that holds no record (a damaged index); operations that
// remove or place records then check each one.
bool pf_shares_records(std::int16_t handle);

// ---- Key index ----

// kPfOk, found at (*bufno, *offset); kPfAbsent, the outputs give the
// insertion point (possibly the fill of a full block); kPfNoIndex when the
// index cannot be read (outputs untouched); kPfDamaged for a damaged index
// block. The buffer number stays valid until the next fetch.
std::int16_t pf_search(std::int16_t handle, const std::uint8_t* key, std::int16_t* bufno, std::int16_t* offset);

// pf_locate_next: pf_search for the key, quicker for a key greater than the
// one the cursor last found (while no index entry has changed since, the
// search starts where that key was found; on kPfOk the cursor holds the key
// found), then the data block and slot of the entry found as pf_locate gives
// them (kPfOk, kPfDamaged, or kPfNotThere, outputs untouched on failure).
std::int16_t pf_locate_cursor(std::int16_t handle, const std::uint8_t* key, pf_cursor* cursor,
                              std::int16_t* block_no, std::int16_t* slot_no);

// The data buffer and record offset of the entry at (ibuf, offset): kPfOk,
// kPfResolveNoData when the data block cannot be fetched, kPfDamaged when
// the entry, block or slot is out of bounds (outputs untouched on failure).
std::int16_t pf_resolve(std::int16_t handle, std::int16_t ibuf, std::int16_t offset, std::int16_t* dbuf,
                        std::int16_t* roffset);

// Inserts the index entry (key, block, slot) at entry offset `offset` of index
// buffer `bufno`, a checked insertion point of a block with room for it: the
// entries from there move up one, the fill grows, and the buffer is marked
// changed and recorded in the file's block map.
void pf_insert_entry(std::int16_t handle, std::int16_t bufno, std::int16_t offset, const std::uint8_t* key,
                     std::int16_t block, std::int16_t slot);

// ---- Index blocks: a new one, gaps, the split ----

// Makes the cleared buffer `bufno` the empty index block `block` of the file
// (prev link `prev`, no next, pin flag `pin`), marked changed and mapped.
// kPfOk, or kBcFail when bufno is no buffer or the map refuses the block.
std::int16_t pf_newindex(std::int16_t bufno, std::int16_t handle, std::int16_t block, std::uint8_t pin,
                         std::int16_t prev);

// Moves the bytes of buffer `bufno` from `offset` up by n (the top n bytes,
// which the caller knows to be free, drop out) and fills the gap with spaces;
// closegap moves them down by n and fills the top with spaces. The buffer is
// marked changed. kPfOk, kBcFail when bufno is no buffer, kPfDamaged when the
// range leaves the block (nothing moved).
std::int16_t pf_opengap(std::int16_t bufno, std::int16_t offset, std::int16_t n);
std::int16_t pf_closegap(std::int16_t bufno, std::int16_t offset, std::int16_t n);

// Splits the full index block in buffer `bufno`: the upper half of its
// entries moves into a new index block, numbered by block 0's count (which
// grows) and linked after it. kPfOk; kPfSplitNoBlock0 or kPfSplitNoNext when
// block 0 or the next block cannot be fetched, kPfSplitNoBuffer when no
// buffer can take the new block, kPfNoBlockNumber when it would need number
// 250, kPfDamaged for a damaged chain; nothing changes on failure.
std::int16_t pf_splitindex(std::int16_t handle, std::int16_t bufno);

// pf_splitindex that moves no entry: the new block after the one in buffer
// `bufno` starts empty. The same results.
std::int16_t pf_extendindex(std::int16_t handle, std::int16_t bufno);

// ---- Records ----

// Replaces the record under `key`, stored in `mode` ('c' packed, 'r' table,
// else plain): in place when the stored form fits, else moved to a block
// with room. kPfOk; kPfNotThere when the key is not there; kPfNoDataBuffer,
// kPfTooLong, kPfNoScratch, kPfDeleteFailed; kPfMoveFailed when the record
// grew and could not be moved (it keeps its old contents); kPfBadPacked /
// kPfDamaged for damage.
std::int16_t pf_update(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                       char mode);

// A record that record_alone has found to share no byte with another: the
// record at r of data buffer dbuf, slot `slot`, `stored` bytes with its
// length word. It stays so while the buffer's bytes do not change.
struct pf_alone_record {
  std::int16_t dbuf;
  std::int16_t slot;
  std::int16_t r;
  std::int32_t stored;
};

// pf_delete, told (when `alone` is not null) of a record found alone in the
// block's present bytes: when the record to remove is that one, in that
// buffer, sized alike, it is not checked again.
std::int16_t pf_delete_alone(std::int16_t handle, const std::uint8_t* key, const pf_alone_record* alone);

// Adds delta to every used slot of the data block in buffer `bufno` whose
// value is greater than `offset`. Returns kPfOk.
std::int16_t pf_shiftslots(std::int16_t bufno, std::int16_t offset, std::int16_t delta);

// pf_add with storage mode 'c'.
std::int16_t pf_insert(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key);
