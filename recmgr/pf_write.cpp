// Replacing the stored contents of an existing record.
//
// A record stays where it is (same block, slot and index entry) when its new
// stored form is not longer than the old one or its growth fits the room left
// in its data block; otherwise it is deleted and added again. That move never
// loses the record: its stored bytes are kept aside first, and when the add
// cannot complete they are put back under the same key and slot.
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/pf_packed.h"

namespace {

// Free bytes that must stay between the record area and the slot table after
// an in-place growth.
constexpr std::int16_t kUpdateReserve = 4;

// The largest stored record (length word and data) a data block can hold.
constexpr std::int16_t kSavedBytes = kMaxRecord + 2;

// Puts a record that pf_delete has just removed back into its data block
// `block` under slot `slot`, and its index entry under `key`.
//
// This needs no new buffer and cannot run out of room:
// - The data block's buffer is dirty since the delete, so bc_victim never
//   reused it, and no add that failed has placed anything in it. Its fill is
//   the old fill less the n bytes removed, and its slot count is at most the
//   old one, so n bytes at the fill plus slots up to `slot` fit where the old
//   record area and slot table were.
// - The insertion point pf_search gives for the absent key lies in a block
//   with room. Every block before the key's old block X holds only smaller
//   keys or none, every block after it only greater ones. So the point is in
//   X (which just lost an entry), in an empty block, or at the fill of the
//   last block C before X that holds keys; when C is full the point moves on
//   to C's successor, which is X or an empty block between them. For the
//   same reason the failed add never split a block.
std::int16_t put_back(std::int16_t handle, const std::uint8_t* key, std::int16_t block, std::int16_t slot,
                      const std::uint8_t* saved, std::int16_t n) {
  const std::int16_t dbuf = bc_lookup(handle, block);
  if (dbuf < 0) return kPfDamaged;
  BlockView dv = block_view(dbuf);
  if (!data_block_ok(dv)) return kPfDamaged;
  const std::int16_t fill = dv.fill();
  std::int16_t slots = dv.slot_count();
  const std::int16_t top = slot < slots ? slots : slot;
  if (std::int32_t{fill} + n > slot_offset(dv.size, top)) return kPfDamaged;
  if (slot <= slots && dv.slot(slot) != kFreeSlot) return kPfDamaged;

  std::int16_t ibuf = -1;
  std::int16_t ioff = -1;
  if (pf_search(handle, key, &ibuf, &ioff) != kPfAbsent) return kPfDamaged;
  BlockView iv = block_view(ibuf);
  if (!index_block_ok(iv) || iv.fill() >= full_index_fill(iv.size) || ioff < kFirstEntry || ioff > iv.fill() ||
      (ioff - kFirstEntry) % kEntrySize != 0) {
    return kPfDamaged;
  }

  while (slots < slot) dv.set_slot(++slots, kFreeSlot);
  dv.set_word(slot_count_offset(dv.size), slots);
  dv.set_slot(slot, fill);
  ut_copy(n, saved, dv.p + fill);
  dv.set_word(kOffFill, static_cast<std::int16_t>(fill + n));
  buffer_header(dbuf)->dirty = kYes;
  bc_map(dbuf, handle, block);

  pf_insert_entry(handle, ibuf, ioff, key, block, slot);
  return kPfOk;
}

// Deletes the record at r of data buffer dbuf (slot `slot`), found alone in
// the block's present bytes when sized as `stored` bytes, and adds it again
// with the new contents, whose packed form (for mode 'c') is `form`. On a
// failed add the old record is put back and the result is kPfMoveFailed.
std::int16_t move_record(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                         char mode, std::int16_t dbuf, std::int16_t slot, std::int16_t r, std::int16_t d_new,
                         const PackedForm* form, std::int32_t stored) {
  const BlockView dv = block_view(dbuf);
  // A stored form that no data block takes would be refused by the add after
  // the delete; refuse it while the record is still in place.
  if (d_new > kMaxStored) return kPfMoveFailed;
  // pf_delete removes the length word and the data as it sizes them (a length
  // word of 0 by the table-record rule); exactly those bytes are kept aside.
  const std::int32_t d_del = stored_data_size(dv, r, kModeTable);
  if (d_del < 0) return kPfDeleteFailed;  // pf_delete would refuse it
  std::array<std::uint8_t, kSavedBytes> saved;  // only its first n bytes are written and read
  const auto n = static_cast<std::int16_t>(d_del + 2);
  if (n > kSavedBytes) return kPfMoveFailed;
  ut_copy(n, dv.p + r, saved.data());
  const std::int16_t block = buffer_header(dbuf)->block_no;
  if (record_offset(dv, slot) != r) return kPfDamaged;

  // Nothing has changed the block since it was found alone: the delete's
  // own search and fetch find the same record (or another buffer, when the
  // scratch buffer took the block's, and then check it again).
  const pf_alone_record alone{dbuf, slot, r, stored};
  if (pf_delete_alone(handle, key, &alone) != kPfOk) return kPfDeleteFailed;
  if (pf_add_form(handle, rec, len, key, mode, form) == kPfOk) return kPfOk;
  const std::int16_t rc = put_back(handle, key, block, slot, saved.data(), n);
  return rc == kPfOk ? kPfMoveFailed : rc;
}

}  // namespace

std::int16_t pf_shiftslots(std::int16_t bufno, std::int16_t offset, std::int16_t delta) {
  BlockView v = block_view(bufno);
  if (!data_block_ok(v)) return kPfDamaged;
  // The slot words from slot count down to slot 1 lie at ascending addresses.
  std::uint8_t* const first = v.p + slot_offset(v.size, v.slot_count());
  std::uint8_t* const end = v.p + slot_count_offset(v.size);
  std::uint8_t* w = first;
#if defined(__SSE2__)
  // Eight words at a time, in groups that lie wholly among the slot words:
  // each word above offset (and not a free slot) gains delta, wrapping as the
  // 16-bit sum does. The words left after the last whole group are the top
  // lanes of one more group that ends at the slot count word; its lower
  // lanes, done already, are stored back as they are.
  if (end - first >= 16) {
    const __m128i above = _mm_set1_epi16(offset);
    const __m128i free_slot = _mm_set1_epi16(kFreeSlot);
    const __m128i add = _mm_set1_epi16(delta);
    auto shift = [&](std::uint8_t* at, __m128i lanes) {
      const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i moves =
          _mm_and_si128(lanes, _mm_andnot_si128(_mm_cmpeq_epi16(value, free_slot), _mm_cmpgt_epi16(value, above)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_add_epi16(value, _mm_and_si128(moves, add)));
    };
    const __m128i all = _mm_set1_epi16(-1);
    for (; end - w >= 16; w += 16) shift(w, all);
    if (w < end) {
      // Lane j of the last group lies at end - 16 + 2 j: still to do when
      // that is at w or above.
      const auto done = static_cast<std::int16_t>((w - (end - 16)) / 2);
      shift(end - 16, _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<std::int16_t>(done - 1))));
    }
    return kPfOk;
  }
#endif
  for (; w < end; w += 2) {
    const std::int16_t value = get_le16(w);
    if (value != kFreeSlot && value > offset) put_le16(w, static_cast<std::int16_t>(value + delta));
  }
  return kPfOk;
}

std::int16_t pf_update(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                       char mode) {
  return pf_update_form(handle, rec, len, key, mode, nullptr);
}

std::int16_t pf_update_form(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                            char mode, const PackedForm* form) {
  std::int16_t ibuf = -1;
  std::int16_t ioff = -1;
  std::int16_t rc = pf_search(handle, key, &ibuf, &ioff);
  if (rc == kPfDamaged) return rc;
  if (rc != kPfOk) return kPfNotThere;
  std::int16_t dbuf = -1;
  std::int16_t r = -1;
  rc = pf_resolve(handle, ibuf, ioff, &dbuf, &r);
  if (rc == kPfDamaged) return rc;
  if (rc != kPfOk) return kPfNoDataBuffer;
  return pf_update_found(handle, rec, len, key, mode, form, ibuf, ioff, dbuf, r);
}

std::int16_t pf_update_found(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                             char mode, const PackedForm* form, std::int16_t ibuf, std::int16_t ioff,
                             std::int16_t dbuf, std::int16_t r) {
  if (len < 0 || len > kMaxRecord) return kPfTooLong;

  BlockView dv = block_view(dbuf);
  if (!data_block_ok(dv) || r < kFirstRecord || r + 2 > dv.fill()) return kPfDamaged;
  const std::int32_t d_old = stored_data_size(dv, r, mode);
  if (d_old < 0) return kPfDamaged;
  // Rewriting a record that overlaps another would overwrite or shift that one.
  const std::int16_t slot = block_view(ibuf).word(static_cast<std::int16_t>(ioff + kEntrySlot));
  if (!record_alone(dv, slot, r, d_old + 2)) return kPfDamaged;
  const std::int32_t room = std::int32_t{dv.size} - 2 * std::int32_t{dv.slot_count()} - dv.fill() - kUpdateReserve;

  // The new data: a packed form made ahead is taken where it lies (it stays
  // unchanged through the call); otherwise the record is packed into a pinned
  // scratch buffer for mode 'c', and other modes store the caller's bytes.
  const std::uint8_t* data = rec;
  std::int16_t d_new = len;
  std::int16_t sh = -1;  // the pinned scratch buffer, if any
  if (mode == kModePacked && form != nullptr) {
    if (len + 1 > dv.size) return kPfTooLong;
    data = form->bytes;
    d_new = form->len;
  } else if (mode == kModePacked) {
    const std::int16_t scratch = bc_victim(handle);
    if (scratch < 0) return kPfNoScratch;
    sh = scratch;
    bc_pin(scratch);
    const BlockView sv = block_view(scratch);
    if (len + 1 > sv.size) {
      bc_unpin(scratch);
      return kPfTooLong;
    }
    pf_pack(rec, sv.p, &d_new);
    data = sv.p;
  }
  auto done = [sh](std::int16_t code) {
    if (sh >= 0) bc_unpin(sh);
    return code;
  };

  const std::int32_t delta = std::int32_t{d_new} - d_old;
  if (delta > room) {
    // The packed form (the caller's, or in the scratch buffer, which stays
    // pinned through the move) is what the add stores, without packing the
    // record again.
    const PackedForm packed{data, d_new};
    return done(move_record(handle, rec, len, key, mode, dbuf, slot, r, d_new,
                            mode == kModePacked ? &packed : nullptr, d_old + 2));
  }
  const std::int16_t fill = dv.fill();
  if (delta != 0) {
    // The records after this one move by delta; bytes a shrink frees at the
    // end of the record area are left as they were.
    const auto tail = static_cast<std::int16_t>(r + 2 + d_old);
    ut_move(static_cast<std::int16_t>(fill - tail), dv.p + tail, dv.p + tail + delta);
  }
  ut_copy(d_new, data, dv.p + r + 2);
  // Written also when the size is unchanged, so that a record stored in
  // another form before carries the length word of its new form.
  dv.set_word(r, mode == kModePacked ? d_new : 0);
  if (delta != 0) {
    pf_shiftslots(dbuf, r, static_cast<std::int16_t>(delta));
    dv.set_word(kOffFill, static_cast<std::int16_t>(fill + delta));
    bc_map(dbuf, handle, buffer_header(dbuf)->block_no);
  }
  buffer_header(dbuf)->dirty = kYes;
  return done(kPfOk);
}

std::int16_t pf_write(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key) {
  return pf_update(handle, rec, len, key, kModePacked);
}
