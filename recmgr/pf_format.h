// The panel file's on-disk layout, and the checked accessors through which the
// record manager reads and writes block fields.
//
// A panel file is a sequence of 2048-byte blocks (the size comes from
// bc_buffer); block b lies at byte b * size. All 16-bit fields are
// little-endian. At most 250 blocks, numbered 0 .. 249; -1 is "no block".
//
// Index block ("I"), sorted entries growing upwards:
//
//   OFFSET  SIZE  FIELD
//   0       1     type 'I'
//   1       2     fill: one past the last entry, 9 + 10 * entries (9 .. 2039)
//   3       2     block count (block 0 only; spaces elsewhere)
//   5       2     prev link (-1 in block 0)
//   7       2     next link (-1 in the last block of the chain)
//   9       10*n  entries: key[6], data block[2], slot[2]
//   fill    ..    spaces
//
//   The chain starts at block 0. Keys ascend strictly within a block and along
//   the chain. A block of 203 entries (fill 2039) is full; empty blocks (fill
//   9) stay linked.
//
// Data block ("T"), records growing up, slot table growing down:
//
//    0   1      3                          fill                  size-2
//   +---+------+--------+--------+-----+------ ... ------+----+----+----+-------+
//   |'T'| fill | rec    | rec    | ... |   free space    |slot|... |slot| slot  |
//   |   |      |        |        |     |    (spaces)     | n  |    | 1  | count |
//   +---+------+--------+--------+-----+------ ... ------+----+----+----+-------+
//                records ---->                       <---- slots
//
//   A slot holds the offset of its record, so records move (when one before
//   them grows, shrinks or goes) without their slot numbers changing; index
//   entries name a record by block and slot. Records follow each other in
//   offset order with no gap, in any order of their slots.
//
//   OFFSET         SIZE  FIELD
//   0              1     type 'T'
//   1              2     fill: one past the last record, 3 when empty
//   3              ..    stored records, without gaps, up to the fill
//   fill           ..    free space (spaces)
//   size-2-2*s     2     slot s (s = 1 .. slot count): record offset, -1 free
//   size-2         2     slot count
//
// Stored record at offset r: length word L, then L bytes of packed form when
// L > 0. L == 0 marks an unpacked record: either a plain one (count word m,
// then m bytes; m + 4 bytes in all) or a table record (count byte n, width
// byte w, n entries of a 16-bit id and w bytes; (w+2)*n + 4 bytes in all).
//
// Packed form: run count N (0..255), N run descriptors {value, length 5..255,
// position word}, then every record byte not covered by a run, in order.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "blockcache/bc.h"
#include "common/ut.h"
#include "recmgr/pf.h"

inline constexpr std::uint8_t kIndexType = 'I';
inline constexpr std::uint8_t kDataType = 'T';

// Index block fields.
inline constexpr std::int16_t kOffType = 0;
inline constexpr std::int16_t kOffFill = 1;
inline constexpr std::int16_t kOffBlockCount = 3;
inline constexpr std::int16_t kOffPrev = 5;
inline constexpr std::int16_t kOffNext = 7;
inline constexpr std::int16_t kFirstEntry = 9;    // offset of entry 0; fill of an empty index block
inline constexpr std::int16_t kEntrySize = 10;
inline constexpr std::int16_t kKeySize = kPfKeySize;
inline constexpr std::int16_t kEntryBlock = 6;    // entry offset of the data block number
inline constexpr std::int16_t kEntrySlot = 8;     // entry offset of the slot number
inline constexpr std::int16_t kMaxEntries = 203;  // entries of a full index block
inline constexpr std::int16_t kNoBlock = -1;

// Data block fields.
inline constexpr std::int16_t kFirstRecord = 3;   // offset of the first record; fill of an empty data block
inline constexpr std::int16_t kFreeSlot = -1;

// Records.
inline constexpr std::int16_t kMaxRecord = kPfMaxRecord;
inline constexpr std::int16_t kMaxStored = 2037;  // largest stored form an empty data block takes
inline constexpr std::int16_t kRunSize = 4;       // bytes of one run descriptor
inline constexpr std::int16_t kMinRun = 5;        // shortest stretch packed as a run
inline constexpr std::int16_t kMaxRun = 255;      // longest run, and most runs in one packed form
inline constexpr char kModePacked = kPfFormPacked;  // storage mode letters: the forms they store
inline constexpr char kModeTable = kPfFormTable;

// Derived offsets, from the block size handed out by bc_buffer.
constexpr std::int16_t full_index_fill(std::int16_t size) { return static_cast<std::int16_t>(size - kEntrySize); }
constexpr std::int16_t slot_count_offset(std::int16_t size) { return static_cast<std::int16_t>(size - 2); }
constexpr std::int16_t slot_offset(std::int16_t size, std::int16_t slot) {
  return static_cast<std::int16_t>(size - 2 - 2 * slot);
}

// Checked access to one block's bytes. Every read of a field whose offset was
// taken from a file goes through `ok`/`word`, so that a damaged value can
// never move a read or write outside the block.
struct BlockView {
  std::uint8_t* p;
  std::int16_t size;

  bool ok(std::int32_t off, std::int32_t len) const { return off >= 0 && len >= 0 && off + len <= size; }
  std::int16_t word(std::int16_t off) const { return get_le16(p + off); }  // off checked by caller
  void set_word(std::int16_t off, std::int16_t v) { put_le16(p + off, v); }
  std::uint8_t type() const { return p[kOffType]; }
  std::int16_t fill() const { return word(kOffFill); }
  std::int16_t next() const { return word(kOffNext); }
  std::int16_t prev() const { return word(kOffPrev); }
  std::int16_t slot_count() const { return word(slot_count_offset(size)); }
  std::int16_t slot(std::int16_t s) const { return word(slot_offset(size, s)); }
  void set_slot(std::int16_t s, std::int16_t v) { set_word(slot_offset(size, s), v); }
};

// The block bytes of buffer n, or a view with p == nullptr when n is not a buffer.
inline BlockView block_view(std::int16_t n) {
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  if (bc_buffer(n, &b, &size) != 0) return {nullptr, 0};
  return {b->data, size};
}
inline bc_header* buffer_header(std::int16_t n) {
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  if (bc_buffer(n, &b, &size) != 0) return nullptr;
  return &b->h;
}

// ---- Structural checks on blocks read from a file ----

// An index block whose type and fill can be trusted: fill 9 + 10 * n, n <= 203.
inline bool index_block_ok(const BlockView& v) {
  if (v.p == nullptr || v.type() != kIndexType) return false;
  const std::int16_t f = v.fill();
  static_assert(kEntrySize == 10, "the remainder test below is for entries of 10 bytes");
  // (f - 9) % 10 == 0 for f - 9 >= 0, as one multiplication: exactly the
  // multiples of 10, times the inverse of 5 modulo 2^32, give an even product
  // whose half is at most (2^32 - 1) / 10 (an odd one rotates above it).
  return f >= kFirstEntry && f <= v.size - kFirstEntry &&
         std::rotr(static_cast<std::uint32_t>(f - kFirstEntry) * 0xCCCCCCCDU, 1) <= 0x19999999U;
}

// A data block whose type, slot count and fill can be trusted: the records
// (3 .. fill) end at or below the lowest slot word.
inline bool data_block_ok(const BlockView& v) {
  if (v.p == nullptr || v.type() != kDataType) return false;
  const std::int16_t sc = v.slot_count();
  // sc > (size - 5) / 2, rounded down, for a count that is not negative.
  if (sc < 0 || 2 * sc > v.size - 2 - kFirstRecord) return false;
  const std::int16_t f = v.fill();
  return f >= kFirstRecord && f <= slot_offset(v.size, sc);
}

// The offset of the record of slot `s` of a trusted data block, when the slot
// is in use and its length word lies inside the record area; -1 otherwise.
inline std::int16_t record_offset(const BlockView& v, std::int16_t s) {
  if (s < 1 || s > v.slot_count()) return -1;
  const std::int16_t r = v.slot(s);
  if (r < kFirstRecord || r + 2 > v.fill()) return -1;
  return r;
}

// The bytes the record at r (a trusted offset, as record_offset gives it:
// r + 2 <= fill) of a trusted data block reaches to: a record ends where the
// next record of the block begins (the lowest offset above r that a slot
// holds) or, after the last one, at the fill. Whatever its own words say, a
// reader kept to these bytes never reaches into another record.
inline std::int16_t record_extent(const BlockView& v, std::int16_t r) {
  const std::int16_t fill = v.fill();
  const std::int16_t sc = v.slot_count();
  // The slot words lie together below the slot count, slot 1 highest; the
  // lowest offset above r is looked for in one pass over them.
  const std::uint8_t* w = v.p + slot_offset(v.size, sc);
#if defined(__SSE2__)
  // Eight words at a time. Each word o becomes o - (r + 1), saturated, so
  // that exactly the offsets above r give a result of 0 or more; with the
  // sign bit flipped, a signed minimum then takes those before any other,
  // the lowest first, and starting from the fill's value it ends at the fill
  // when none is lower. Slot words are read in groups of eight that end at
  // the slot count or lie wholly among the slot words; a last group of fewer
  // than eight overlaps the one before (a word seen twice changes no
  // minimum), and with fewer than eight slots the group's lanes below the
  // lowest slot word (inside the block: a data block is larger than 18
  // bytes) are taken as 0, which lies below any record.
  if (sc <= 0) return static_cast<std::int16_t>(fill - r);
  const auto above = static_cast<std::int16_t>(r + 1);  // r + 2 <= fill: no overflow
  const __m128i base = _mm_set1_epi16(above);
  const __m128i flip = _mm_set1_epi16(static_cast<std::int16_t>(-0x8000));
  __m128i m = _mm_xor_si128(_mm_set1_epi16(static_cast<std::int16_t>(fill - above)), flip);
  auto take = [&](__m128i o) { m = _mm_min_epi16(m, _mm_xor_si128(_mm_subs_epi16(o, base), flip)); };
  auto words = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const std::uint8_t* const top = v.p + slot_count_offset(v.size);  // one past slot 1's word
  if (sc < 8) {
    // Lane j holds slot 8 - j: a slot word when j >= 8 - sc.
    const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    take(_mm_and_si128(words(top - 16), _mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<std::int16_t>(7 - sc)))));
  } else {
    const std::uint8_t* at = w;
    for (; at + 16 <= top; at += 16) take(words(at));
    if (at < top) take(words(top - 16));
  }
  m = _mm_min_epi16(m, _mm_srli_si128(m, 8));
  m = _mm_min_epi16(m, _mm_srli_si128(m, 4));
  m = _mm_min_epi16(m, _mm_srli_si128(m, 2));
  // Back from the flipped form: the lowest offset above r, less r + 1.
  const auto lowest = static_cast<std::int16_t>(_mm_cvtsi128_si32(m) ^ 0x8000);
  return static_cast<std::int16_t>(lowest + 1);
#else
  std::int16_t end = fill;
  for (std::int16_t i = 0; i < sc; ++i) {
    const std::int16_t o = get_le16(w + 2 * i);
    const std::int16_t c = o > r ? o : fill;
    end = c < end ? c : end;
  }
  return static_cast<std::int16_t>(end - r);
#endif
}

// The bytes after the length word of the record at r (a trusted offset) as
// the storage mode lays them out: packed (L > 0) its L bytes; table ('r') the
// count, width and entries; plain (any other mode) the count word and bytes.
// Returns the size or -1 when the form would run past the fill.
inline std::int32_t stored_data_size(const BlockView& v, std::int16_t r, char mode) {
  const std::int16_t len = v.word(r);
  std::int32_t d;
  if (len > 0) {
    d = len;
  } else if (len < 0) {
    return -1;
  } else if (mode == kModeTable) {
    if (r + 4 > v.fill()) return -1;
    d = (std::int32_t{v.p[r + 3]} + 2) * v.p[r + 2] + 2;
  } else {
    if (r + 4 > v.fill()) return -1;
    const std::int16_t m = v.word(static_cast<std::int16_t>(r + 2));
    if (m < 0) return -1;
    d = std::int32_t{m} + 2;
  }
  if (r + 2 + d > v.fill()) return -1;
  return d;
}

// True when the stored record of `slot` at r, `stored` bytes long with its
// length word, shares no byte with the record of another used slot of the
// trusted data block: no other record starts inside it, and no record before
// it reaches into it (each sized as small as its stored form allows, so that
// only certain overlaps count). A record that overlaps a neighbour cannot be
// resized, moved or removed without damaging that neighbour.
inline bool record_alone(const BlockView& v, std::int16_t slot, std::int16_t r, std::int32_t stored) {
  static_assert(kFreeSlot < kFirstRecord, "a free slot must fall below the record area");
  const std::int32_t at = r;
  const std::int32_t end = at + stored;
  // Offsets from kFirstRecord on whose length word lies inside the block.
  const auto heads = static_cast<std::uint32_t>(v.size - 2 - kFirstRecord);
  const std::uint8_t* const p = v.p;
  // The slot words from `hi` down to (not including) `lo`: false when the
  // record of one of them shares a byte with this one.
  auto apart = [&](const std::uint8_t* hi, const std::uint8_t* lo) {
    for (const std::uint8_t* w = hi; w > lo; w -= 2) {
      const std::int32_t o = get_le16(w);
      if (o >= at) {
        // A record from r on overlaps only by starting inside this one.
        if (o < end && o != kFreeSlot) return false;
        continue;
      }
      if (static_cast<std::uint32_t>(o - kFirstRecord) > heads) continue;  // a free slot among them
      // The least the record at o can take: its length word and packed
      // bytes, or, unpacked, the smaller of the plain and the table layout.
      const std::int32_t len = get_le16(p + o);
      std::int32_t least = 2;
      if (len > 0) {
        least += len;
      } else if (len == 0 && v.ok(o, 4)) {
        const std::int32_t table = (std::int32_t{p[o + 3]} + 2) * p[o + 2];
        const std::int32_t plain = get_le16(p + o + 2);
        least += 2 + (plain >= 0 && plain < table ? plain : table);
      }
      if (o + least > at) return false;
    }
    return true;
  };
  // Slot s's word lies at first - 2 * (s - 1); the slot's own is left out.
  const std::int32_t sc = v.slot_count();
  const std::uint8_t* const first = p + slot_offset(v.size, 1);
  const std::uint8_t* const last = first - 2 * (sc - 1);
  if (slot < 1 || slot > sc) return apart(first, last - 2);
  const std::uint8_t* const own = first - 2 * (slot - 1);
  return apart(first, own) && apart(own - 2, last - 2);
}

// True when an index entry of the open file, other than the one at buffer
// offset skip_off of index buffer skip_buf (-1: none), names slot `slot` of
// data block `block`. The chain is followed from block 0 through the pinned
// index blocks, one step per block number at most; where it cannot be
// followed (a block not in the pool, or damaged) nothing more is known.
inline bool slot_named(std::int16_t handle, std::int16_t block, std::int16_t slot, std::int16_t skip_buf,
                       std::int16_t skip_off) {
  std::int16_t b = bc_lookup(handle, 0);
  for (std::int16_t steps = 0; b >= 0 && steps < kMaxBlocks; ++steps) {
    const BlockView v = block_view(b);
    if (!index_block_ok(v)) return false;
    for (std::int16_t at = kFirstEntry; at + kEntrySize <= v.fill(); at = static_cast<std::int16_t>(at + kEntrySize)) {
      if (b == skip_buf && at == skip_off) continue;
      if (v.word(static_cast<std::int16_t>(at + kEntryBlock)) == block &&
          v.word(static_cast<std::int16_t>(at + kEntrySlot)) == slot) {
        return true;
      }
    }
    const std::int16_t next = v.next();
    if (next <= 0 || next >= kMaxBlocks) return false;
    b = bc_lookup(handle, next);
  }
  return false;
}
