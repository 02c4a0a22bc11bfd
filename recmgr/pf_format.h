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

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The 256-bit slot checks: GCC and clang on 64-bit x86 (a Windows build
// cannot align its stack for the 32-byte values they may keep there).
#if defined(__GNUC__) && defined(__x86_64__) && defined(__SSE2__) && !defined(_WIN32)
#define PF_WIDE_SLOTS 1
#include <immintrin.h>
#endif

#include "blockcache/bc.h"
#include "common/ut.h"
#include "common/ut_cpu.h"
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

// record_alone (below) one slot word at a time.
inline bool record_alone_plain(const BlockView& v, std::int16_t slot, std::int16_t r, std::int32_t stored) {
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

#if defined(PF_WIDE_SLOTS)
// True when the processor takes the 256-bit form below; found out once.
inline bool wide_slot_checks() {
  static const bool wide = ut_avx2_usable();
  return wide;
}

// record_alone sixteen slot words at a time, for a record inside the record
// area and a slot table inside the block (every caller's case; anything else
// goes the plain way). Of each word o, with r at most size - 1:
// - o from r up to the record's last byte starts inside it: false;
// - o from kFirstRecord up to below r is a record before it, whose length
//   word lies inside the block: false when o + 2 + L (L its length word when
//   positive, else 0) passes r; an unpacked one (L == 0) is sized from its
//   count word as the plain form sizes it;
// - any other (a free slot, one below kFirstRecord, past the record) passes.
// Groups of sixteen words end at the slot count word or lie wholly among the
// slot words; the last group of fewer overlaps the one before, its lanes
// done already (or, with fewer than sixteen slots, below the slot table)
// left out.
__attribute__((target("avx2"))) inline bool record_alone_wide(const BlockView& v, std::int16_t slot, std::int16_t r,
                                                              std::int32_t stored) {
  const std::int32_t sc = v.slot_count();
  // As unsigned compares: kFirstRecord <= r <= size - 1, 0 <= 2 * sc <= size - 5.
  if (v.size < 34 || static_cast<std::uint32_t>(r - kFirstRecord) > static_cast<std::uint32_t>(v.size - 1 - kFirstRecord) ||
      static_cast<std::uint32_t>(2 * sc) > static_cast<std::uint32_t>(v.size - 2 - kFirstRecord)) {
    return record_alone_plain(v, slot, r, stored);
  }
  if (sc == 0) return true;
  const std::int32_t at = r;
  // The record's last byte, kept within 16 bits (no offset lies above it):
  // r - 1 when it has none.
  const auto last_byte = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{at} + stored - 1, at - 1, 0x7FFF));
  const __m256i at_v = _mm256_set1_epi16(static_cast<std::int16_t>(at));
  const __m256i last_v = _mm256_set1_epi16(static_cast<std::int16_t>(last_byte));
  const __m256i two_v = _mm256_set1_epi16(2);
  const __m256i first_v = _mm256_set1_epi16(kFirstRecord);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lane_v = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // Offsets below this have a count word inside the block: o + 4 <= size.
  const __m256i heads_v = _mm256_set1_epi16(static_cast<std::int16_t>(v.size - 3));
  const std::uint8_t* const p = v.p;
  const std::int32_t top = slot_count_offset(v.size);  // one past slot 1's word
  // The byte offset of the slot's own word, or one no group reaches.
  const std::int32_t own =
      static_cast<std::uint32_t>(slot - 1) < static_cast<std::uint32_t>(sc) ? slot_offset(v.size, slot) : -64;
  // Lane j of the group at g holds the word at g + 2 j.
  std::int32_t g = 0;
  __m256i lanes;
  if (sc <= 16) {
    g = top - 32;
    lanes = _mm256_cmpgt_epi16(lane_v, _mm256_set1_epi16(static_cast<std::int16_t>(15 - sc)));
  } else {
    g = slot_offset(v.size, static_cast<std::int16_t>(sc));
    lanes = _mm256_cmpeq_epi16(zero, zero);
  }
  for (;;) {
    __m256i keep = lanes;
    if (static_cast<std::uint32_t>(own - g) < 32) {
      keep = _mm256_andnot_si256(_mm256_cmpeq_epi16(lane_v, _mm256_set1_epi16(static_cast<std::int16_t>((own - g) / 2))),
                                 lanes);
    }
    const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + g));
    const __m256i lower = _mm256_cmpgt_epi16(at_v, o);
    const __m256i outside = _mm256_or_si256(lower, _mm256_cmpgt_epi16(o, last_v));
    const __m256i record = _mm256_and_si256(lower, _mm256_cmpgt_epi16(o, two_v));
    // The records' length words: the four bytes from o - 2 of each (inside
    // the block: kFirstRecord <= o, o + 2 <= size), their upper half; the
    // other lanes read those at kFirstRecord and are not looked at.
    const __m256i from = _mm256_sub_epi16(_mm256_blendv_epi8(first_v, o, record), first_v);
    const int* const base = reinterpret_cast<const int*>(p + kFirstRecord - 2);
    const __m256i low = _mm256_i32gather_epi32(base, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(from)), 1);
    const __m256i high = _mm256_i32gather_epi32(base, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(from, 1)), 1);
    // Packed by 128-bit halves: the 64-bit quarters come back in order 0, 2, 1, 3.
    const __m256i len = _mm256_permute4x64_epi64(
        _mm256_packs_epi32(_mm256_srai_epi32(low, 16), _mm256_srai_epi32(high, 16)), 0xD8);
    // o + 2 + max(L, 0), saturated: o + 2 <= size, and a sum that saturates
    // lies past r as the true one does.
    const __m256i least_end = _mm256_adds_epi16(_mm256_add_epi16(o, two_v), _mm256_max_epi16(len, zero));
    const __m256i reach = _mm256_and_si256(record, _mm256_cmpgt_epi16(least_end, at_v));
    const __m256i bad = _mm256_andnot_si256(_mm256_andnot_si256(reach, outside), keep);
    if (!_mm256_testz_si256(bad, bad)) return false;
    // An unpacked record (L == 0) whose count word lies inside the block
    // takes 4 + the smaller of its plain size m (its count word, when not
    // negative) and its table size (width + 2) * count (its two count bytes,
    // the same word); one whose count word does not, just its length word,
    // as tested above.
    const __m256i unpacked = _mm256_and_si256(_mm256_and_si256(_mm256_and_si256(record, keep), _mm256_cmpeq_epi16(len, zero)),
                                              _mm256_cmpgt_epi16(heads_v, o));
    if (!_mm256_testz_si256(unpacked, unpacked)) {
      // The four bytes from o of each (o + 4 <= size), their upper half; the
      // other lanes read those at kFirstRecord.
      const __m256i at_o = _mm256_sub_epi16(_mm256_blendv_epi8(first_v, o, unpacked), first_v);
      const int* const heads = reinterpret_cast<const int*>(p + kFirstRecord);
      const __m256i cl = _mm256_i32gather_epi32(heads, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(at_o)), 1);
      const __m256i ch = _mm256_i32gather_epi32(heads, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(at_o, 1)), 1);
      const __m256i m = _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_srai_epi32(cl, 16), _mm256_srai_epi32(ch, 16)), 0xD8);
      // (width + 2) * count is at most 257 * 255: exact as an unsigned 16-bit product.
      const __m256i table =
          _mm256_mullo_epi16(_mm256_add_epi16(_mm256_srli_epi16(m, 8), two_v), _mm256_srli_epi16(_mm256_slli_epi16(m, 8), 8));
      // 0 <= m < table, unsigned: table - m does not saturate to 0.
      const __m256i plain_fits = _mm256_andnot_si256(_mm256_cmpeq_epi16(_mm256_subs_epu16(table, m), zero),
                                                     _mm256_cmpgt_epi16(m, _mm256_set1_epi16(-1)));
      const __m256i least = _mm256_blendv_epi8(table, m, plain_fits);
      // o + 4 + least, unsigned and saturated, past r: it does not fall to 0 less r.
      const __m256i unpacked_end = _mm256_adds_epu16(_mm256_add_epi16(_mm256_add_epi16(o, two_v), two_v), least);
      const __m256i beyond = _mm256_andnot_si256(_mm256_cmpeq_epi16(_mm256_subs_epu16(unpacked_end, at_v), zero), unpacked);
      if (!_mm256_testz_si256(beyond, beyond)) return false;
    }
    const std::int32_t next = g + 32;
    if (next >= top) return true;
    if (next + 32 <= top) {
      g = next;
      continue;
    }
    // The words left: lane j of the group ending at the slot count word is
    // still to do when it lies at next or above.
    lanes = _mm256_cmpgt_epi16(lane_v, _mm256_set1_epi16(static_cast<std::int16_t>((next - (top - 32)) / 2 - 1)));
    g = top - 32;
  }
}
#endif

// True when the stored record of `slot` at r, `stored` bytes long with its
// length word, shares no byte with the record of another used slot of the
// trusted data block: no other record starts inside it, and no record before
// it reaches into it (each sized as small as its stored form allows, so that
// only certain overlaps count). A record that overlaps a neighbour cannot be
// resized, moved or removed without damaging that neighbour.
inline bool record_alone(const BlockView& v, std::int16_t slot, std::int16_t r, std::int32_t stored) {
#if defined(PF_WIDE_SLOTS)
  if (wide_slot_checks()) return record_alone_wide(v, slot, r, stored);
#endif
  return record_alone_plain(v, slot, r, stored);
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
