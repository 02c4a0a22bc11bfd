// Removing a record: its bytes leave the data block, which is compacted at
// once so that its free space stays one run between the fill and the slot
// table; its slot becomes free (trailing free slots are dropped); its index
// entry leaves the index block. Blocks are never freed or unlinked.
//
// Every field used is checked before anything changes, so a refusal leaves
// both blocks as they were. A record that shares bytes with a neighbour, or
// that another key also names, is refused as damaged: removing it would take
// bytes from the neighbour or the record from the other key.
#include "recmgr/pf_internal.h"
#include "recmgr/pf_chain.h"
#include "recmgr/pf_format.h"

std::int16_t pf_delete(std::int16_t handle, const std::uint8_t* key) { return pf_delete_alone(handle, key, nullptr); }

std::int16_t pf_delete_alone(std::int16_t handle, const std::uint8_t* key, const pf_alone_record* alone) {
  std::int16_t ibuf = -1;
  std::int16_t ioff = -1;
  const std::int16_t rc = pf_search(handle, key, &ibuf, &ioff);
  if (rc == kPfDamaged) return rc;
  if (rc != kPfOk) return kPfNoKey;

  BlockView iv = block_view(ibuf);
  if (!index_block_ok(iv) || ioff < kFirstEntry || ioff + kEntrySize > iv.fill() ||
      (ioff - kFirstEntry) % kEntrySize != 0) {
    return kPfDamaged;
  }
  const std::int16_t block = iv.word(static_cast<std::int16_t>(ioff + kEntryBlock));
  const std::int16_t slot = iv.word(static_cast<std::int16_t>(ioff + kEntrySlot));
  if (block <= 0 || block >= kMaxBlocks) return kPfDamaged;

  std::int16_t dbuf = -1;
  if (bc_fetch(handle, block, &dbuf) != 0) return kPfDeleteNoBlock;
  BlockView dv = block_view(dbuf);
  if (!data_block_ok(dv)) return kPfDamaged;
  const std::int16_t r = record_offset(dv, slot);
  if (r < 0) return kPfDamaged;
  // A length word of 0 is sized as a table record (count byte, width byte,
  // entries); a size that runs past the fill is refused.
  const std::int32_t d = stored_data_size(dv, r, kModeTable);
  if (d < 0) return kPfDamaged;
  // Compacting a record that overlaps another would move or cut that one.
  // The caller's finding stands for the same record of the same buffer.
  const bool known = alone != nullptr && alone->dbuf == dbuf && alone->slot == slot && alone->r == r &&
                     alone->stored == d + 2;
  if (!known && !record_alone(dv, slot, r, d + 2)) return kPfDamaged;
  // Only an index found damaged at opening can name a record twice.
  if (pf_shares_records(handle) && slot_named(handle, block, slot, ibuf, ioff)) return kPfDamaged;
  const auto gone = static_cast<std::int16_t>(d + 2);

  // Compact: everything from the record's end up to the slot table moves down.
  std::int16_t slots = dv.slot_count();
  const std::int16_t fill = dv.fill();
  const std::int16_t end = static_cast<std::int16_t>(r + gone);
  const std::int16_t table = slot_offset(dv.size, slots);
  ut_move(static_cast<std::int16_t>(table - end), dv.p + end, dv.p + r);
  const auto new_fill = static_cast<std::int16_t>(fill - gone);
  dv.set_word(kOffFill, new_fill);
  ut_fill(dv.p + new_fill, gone, kSpace);
  buffer_header(dbuf)->dirty = kYes;

  dv.set_slot(slot, kFreeSlot);
  // Free slots above the highest used one are dropped; the used slots of the
  // records that moved follow them down. The block stays sound for
  // pf_shiftslots: fewer slots, and a fill lower than before.
  while (slots >= 1 && dv.slot(slots) == kFreeSlot) {
    ut_fill(dv.p + slot_offset(dv.size, slots), 2, kSpace);
    --slots;
  }
  dv.set_word(slot_count_offset(dv.size), slots);
  pf_shiftslots(dbuf, r, static_cast<std::int16_t>(-gone));
  bc_map(dbuf, handle, block);

  // Removing an entry keeps ascending keys ascending.
  const std::uint8_t ascent = pf_chain_ascent(ibuf);
  pf_closegap(ibuf, ioff, kEntrySize);
  iv = block_view(ibuf);
  iv.set_word(kOffFill, static_cast<std::int16_t>(iv.fill() - kEntrySize));
  pf_chain_keep_ascent(ibuf, ascent);
  buffer_header(ibuf)->dirty = kYes;
  return kPfOk;
}
