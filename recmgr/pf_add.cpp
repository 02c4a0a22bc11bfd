// Adding a record under a new key.
//
// The record's stored form is made first (in a pinned scratch buffer, unless
// the caller hands in a packed form made ahead), so that its size is known
// before anything changes: the refusals for a stored
// form that fits no data block and for a file that would need a block number
// past the tables are made while the file is still untouched. Then a full
// insertion block is split, the record goes into the first data block whose
// block-table entry shows room (or a new one at the end of the file), and its
// index entry is inserted at its sorted place.
#include "recmgr/pf_internal.h"
#include "recmgr/pf_chain.h"
#include "recmgr/pf_format.h"
#include "recmgr/pf_packed.h"

namespace {

// Free bytes a data block must have beyond the stored data: its length word,
// a new slot and two spare bytes.
constexpr std::int16_t kAddOverhead = 6;

// A data block of `slots` slots and fill `fill` takes a stored form of s
// bytes when 2 * slots + fill is at most this limit: the slot table (2 bytes a
// slot and the count word) and the record area leave s + kAddOverhead free.
std::int32_t room_limit(std::int16_t size, std::int16_t s) {
  return std::int32_t{size} - 2 - kAddOverhead - s;
}

bool has_room(std::int16_t size, std::int16_t slots, std::int16_t fill, std::int16_t s) {
  return 2 * std::int32_t{slots} + fill <= room_limit(size, s);
}

// First fit from the block table: the first data block after block 0 with
// room for s bytes (*chosen), or *chosen = -1 and *first_free the first block
// number the table knows nothing about (where a new block would go).
void choose_block(std::int16_t handle, std::int16_t size, std::int16_t s, std::int16_t* chosen,
                  std::int16_t* first_free) {
  static_assert(kDataType == 'T', "the block table's first fit is over data blocks");
  bc_first_room(handle, room_limit(size, s), chosen, first_free);
}

// The insertion point (ibuf, ioff) checked: an entry offset of a sound index
// block at or below its fill.
bool insertion_ok(std::int16_t ibuf, std::int16_t ioff) {
  const BlockView v = block_view(ibuf);
  if (!index_block_ok(v)) return false;
  return ioff >= kFirstEntry && ioff <= v.fill() && (ioff - kFirstEntry) % kEntrySize == 0;
}

// Makes data block `block` at the end of the file, in a buffer of its own.
// *dbuf receives the buffer.
std::int16_t create_data_block(std::int16_t handle, std::int16_t block, std::int16_t* dbuf) {
  std::int16_t b0 = -1;
  if (bc_fetch(handle, 0, &b0) != 0) return kPfAddNoBlock0;
  const std::int16_t nb = bc_victim(handle);
  if (nb < 0) return kPfNoDataBuffer;
  bc_header* h = buffer_header(nb);
  const std::uint8_t reserve = h->reserve;
  bc_clear(nb);
  h->reserve = reserve;
  h->owner = handle;
  h->type = kDataType;
  h->block_no = block;
  BlockView v = block_view(nb);
  v.p[kOffType] = kDataType;
  v.set_word(kOffFill, kFirstRecord);
  v.set_word(slot_count_offset(v.size), 0);
  // A new block number: should a damaged count give one the index chain
  // uses, the chain is no longer what its table says.
  pf_chain_relinked(handle);
  // Recorded before the count grows, so that a refusal leaves block 0 as it was.
  if (bc_map(nb, handle, block) != 0) {
    bc_clear(nb);
    h->reserve = reserve;
    return kPfNoDataBuffer;
  }
  BlockView v0 = block_view(b0);
  v0.set_word(kOffBlockCount, static_cast<std::int16_t>(block + 1));
  buffer_header(b0)->dirty = kYes;
  *dbuf = nb;
  return kPfOk;
}

// pf_add_form; in_order as pf_append asks.
std::int16_t add_record(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                        char mode, const PackedForm* form, bool in_order) {
  if (all_bytes(key, kKeySize, 0x00)) return kPfZeroKey;
  if (all_bytes(key, kKeySize, 0xFF)) return kPfFFKey;
  // A file opened for reading only has block-table entries just for the blocks
  // read so far, so neither the first fit nor the new block's number could be
  // trusted there.
  if (!pf_is_update(handle)) return kPfReadOnly;

  std::int16_t ibuf = -1;
  std::int16_t ioff = -1;
  std::int16_t rc = pf_search(handle, key, &ibuf, &ioff);
  if (rc == kPfDamaged) return rc;
  if (rc != kPfAbsent) return kPfKeyPresent;
  if (len < 0 || len > kMaxRecord) return kPfTooLong;
  if (!insertion_ok(ibuf, ioff)) return kPfDamaged;

  // The stored form: a packed form made ahead is taken where it lies (it
  // stays unchanged through the call); otherwise it is built in a pinned
  // scratch buffer.
  const std::int16_t block_size = block_view(ibuf).size;
  std::int16_t sh = -1;  // the pinned scratch buffer, if any
  const std::uint8_t* stored = nullptr;
  std::int16_t s = len;
  if (mode == kModePacked && form != nullptr) {
    if (len + 1 > block_size) return kPfTooLong;
    stored = form->bytes;
    s = form->len;
  } else {
    const std::int16_t scratch = bc_victim(handle);
    if (scratch < 0) return kPfNoScratch;
    sh = scratch;
    bc_pin(scratch);
    if (len + 1 > block_size) {  // room for the packed form
      bc_unpin(scratch);
      return kPfTooLong;
    }
    std::uint8_t* sp = block_view(scratch).p;
    if (mode == kModePacked) {
      pf_pack(rec, sp, &s);
    } else {
      ut_copy(len, rec, sp);
    }
    stored = sp;
  }
  // Every return from here on unpins the scratch buffer.
  auto done = [sh](std::int16_t code) {
    if (sh >= 0) bc_unpin(sh);
    return code;
  };
  if (s > kMaxStored) return done(kPfStoredTooLong);

  // Work out every block the add needs before any is made.
  const BlockView iv = block_view(ibuf);
  const bool split = iv.fill() >= full_index_fill(iv.size);
  std::int16_t chosen = -1;
  std::int16_t first_free = -1;
  choose_block(handle, block_size, s, &chosen, &first_free);
  const std::int32_t needed = (split ? 1 : 0) + (chosen < 0 ? 1 : 0);
  std::int16_t b0 = -1;
  if (needed > 0) {
    if (bc_fetch(handle, 0, &b0) != 0) return done(split ? kPfSplitNoBlock0 : kPfAddNoBlock0);
    const std::int16_t count = block_view(b0).word(kOffBlockCount);
    if (count < 1) return done(kPfDamaged);
    if (std::int32_t{count} + needed > kMaxBlocks) return done(kPfNoBlockNumber);
    // A new data block is numbered from block 0's count; the block table must
    // know nothing of that number yet.
    if (chosen < 0 && first_free != count) return done(kPfDamaged);
  }

  if (split) {
    // A key past every other, added in key order, opens a new empty block
    // after the last one: splitting would leave the full block half empty
    // for good, since no later key belongs in it.
    const bool past_all = in_order && ioff == iv.fill() && iv.next() == kNoBlock;
    rc = past_all ? pf_extendindex(handle, ibuf) : pf_splitindex(handle, ibuf);
    if (rc != kPfOk) return done(rc);
    rc = pf_search(handle, key, &ibuf, &ioff);
    if (rc == kPfDamaged) return done(rc);
    if (rc != kPfAbsent) return done(kPfKeyPresent);
    if (!insertion_ok(ibuf, ioff)) return done(kPfDamaged);
    if (block_view(ibuf).fill() >= full_index_fill(iv.size)) return done(kPfDamaged);
  }

  std::int16_t dbuf = -1;
  std::int16_t block = chosen;
  if (block < 0) {
    // After a split the new index block took the old count.
    block = block_view(b0).word(kOffBlockCount);
    rc = create_data_block(handle, block, &dbuf);
    if (rc != kPfOk) return done(rc);
  } else if (bc_fetch(handle, block, &dbuf) != 0) {
    return done(kPfAddNoDataBlock);
  }

  // The block table chose the block; the block itself must agree.
  BlockView dv = block_view(dbuf);
  if (!data_block_ok(dv)) return done(kPfDamaged);
  const std::int16_t slots = dv.slot_count();
  const std::int16_t r = dv.fill();
  if (!has_room(dv.size, slots, r, s)) return done(kPfDamaged);

  std::int16_t slot = 1;
  while (slot <= slots && dv.slot(slot) != kFreeSlot) ++slot;
  // The new record's bytes must belong to no record yet: a damaged length
  // word can make one run past the fill, a damaged slot point beyond it.
  if (!record_alone(dv, slot, r, std::int32_t{s} + 2)) return done(kPfDamaged);
  // Nor may a damaged index entry already name the slot the record takes.
  if (pf_shares_records(handle) && slot_named(handle, block, slot, -1, -1)) return done(kPfDamaged);
  if (slot > slots) dv.set_word(slot_count_offset(dv.size), slot);
  dv.set_slot(slot, r);
  ut_copy(s, stored, dv.p + r + 2);
  if (sh >= 0) bc_unpin(sh);
  dv.set_word(r, mode == kModePacked ? s : 0);
  dv.set_word(kOffFill, static_cast<std::int16_t>(r + 2 + s));
  buffer_header(dbuf)->dirty = kYes;
  bc_map(dbuf, handle, block);

  pf_insert_entry(handle, ibuf, ioff, key, block, slot);
  return done(kPfOk);
}

}  // namespace

std::int16_t pf_add(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                    char mode) {
  return add_record(handle, rec, len, key, mode, nullptr, false);
}

std::int16_t pf_append(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                       char mode) {
  return add_record(handle, rec, len, key, mode, nullptr, true);
}

std::int16_t pf_add_form(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                         char mode, const PackedForm* form) {
  return add_record(handle, rec, len, key, mode, form, false);
}

std::int16_t pf_insert(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key) {
  return pf_add(handle, rec, len, key, kModePacked);
}
