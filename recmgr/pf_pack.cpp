// Run-length packing of records (layout of the packed form in pf_format.h).
//
// The packer cuts a record into consecutive stretches of equal bytes, each at
// most kMaxRun bytes long, and replaces the first kMaxRun stretches of
// kMinRun or more bytes by run descriptors; everything else stays literal, so
// the packed form always unpacks to exactly the record. The unpacker trusts
// nothing in the packed form: it checks the whole form against the packed
// length and the room of its destination before it writes a byte.
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ut.h"
#include "recmgr/pf.h"
#include "recmgr/pf_format.h"
#include "recmgr/pf_packed.h"

namespace {

constexpr std::int32_t kRunCountSize = 1;  // the run count byte in front of the descriptors

// Offsets inside one run descriptor.
constexpr std::int32_t kRunValue = 0;
constexpr std::int32_t kRunLength = 1;
constexpr std::int32_t kRunPosition = 2;

std::int32_t descriptor_offset(std::int32_t r) { return kRunCountSize + kRunSize * r; }

// Words of the pair map of the longest length pf_pack takes, and one more
// that stays 0, so that a step may look at the word after the last one
// holding pairs.
constexpr std::int32_t kPairWords = (INT16_MAX + 63) / 64 + 1;

// The pair map of the n bytes at src: bit k (bit k % 64 of word k / 64) is
// set when bytes k and k+1 are equal, for k < n - 1; every other bit of the
// words up to and including word `words` (the value returned: the number of
// words holding pairs) is 0. Compares sixteen pairs at a time where the host
// has 16-byte compares; the last pairs come from the 17 bytes that end the
// record, so nothing past it is read.
std::int32_t pair_map(const std::uint8_t* src, std::int32_t n, std::uint64_t* map) {
  const std::int32_t pairs = n > 1 ? n - 1 : 0;
  const std::int32_t words = (pairs + 63) / 64;
  for (std::int32_t w = 0; w <= words; ++w) map[w] = 0;
  std::int32_t k = 0;
#if defined(__SSE2__)
  auto equal16 = [src](std::int32_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 1));
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))));
  };
  // Whole words first: 64 pairs from 65 bytes.
  for (; k + 65 <= n; k += 64) {
    map[k / 64] = equal16(k) | equal16(k + 16) << 16 | equal16(k + 32) << 32 | equal16(k + 48) << 48;
  }
  for (; k + 17 <= n; k += 16) map[k / 64] |= equal16(k) << (k % 64);
  if (n >= 17 && k < pairs) {
    // Pairs k .. n-2 are the top ones of the 16 pairs from n-17; k is a
    // multiple of 16, so they lie in one word.
    const std::int32_t from = n - 17;
    map[k / 64] |= (equal16(from) >> (k - from)) << (k % 64);
    k = pairs;
  }
#endif
  for (; k < pairs; ++k) {
    if (src[k] == src[k + 1]) map[k / 64] |= std::uint64_t{1} << (k % 64);
  }
  return words;
}

// The starts of kMinRun equal bytes in word w of the pair map: bit k set when
// pairs k .. k+3 are all set (five equal bytes from 64 * w + k).
std::uint64_t five_equal(const std::uint64_t* map, std::int32_t w) {
  static_assert(kMinRun == 5, "four equal pairs are five equal bytes");
  const std::uint64_t e = map[w];
  const std::uint64_t next = map[w + 1];
  return e & (e >> 1 | next << 63) & (e >> 2 | next << 62) & (e >> 3 | next << 61);
}

// Pieces up to this long are copied and filled inline; longer ones by the C
// library, whose call costs little against them.
constexpr std::int32_t kInlinePiece = 128;

// Copies `count` bytes from src to dst (areas apart) without a call for a
// short piece: sixteen, eight, four bytes at a time, the last step ending
// exactly at the piece's end (steps may overlap), so that no byte outside
// either piece is read or written.
[[gnu::always_inline]] inline void copy_piece(std::uint8_t* dst, const std::uint8_t* src, std::int32_t count) {
  if (count <= 0) return;  // most often: a run right after the last one
  if (count >= 16) {
    if (count > kInlinePiece) {
      std::memcpy(dst, src, static_cast<std::size_t>(count));
      return;
    }
    for (std::int32_t k = 0; k + 16 < count; k += 16) std::memcpy(dst + k, src + k, 16);
    std::memcpy(dst + count - 16, src + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + count - 8, src + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + count - 4, src + count - 4, 4);
  } else {
    // 1 to 3 bytes: the first, the middle and the last cover them.
    dst[0] = src[0];
    dst[count / 2] = src[count / 2];
    dst[count - 1] = src[count - 1];
  }
}

// Sets `count` bytes at dst to v, as copy_piece copies: no byte outside the
// piece is written.
[[gnu::always_inline]] inline void fill_piece(std::uint8_t* dst, std::uint8_t v, std::int32_t count) {
  if (count >= 16) {
    if (count > kInlinePiece) {
      std::memset(dst, v, static_cast<std::size_t>(count));
      return;
    }
    std::uint8_t same[16];
    std::memset(same, v, sizeof same);
    for (std::int32_t k = 0; k + 16 < count; k += 16) std::memcpy(dst + k, same, 16);
    std::memcpy(dst + count - 16, same, 16);
  } else if (count >= 8) {
    const std::uint64_t same = 0x0101010101010101ULL * v;
    std::memcpy(dst, &same, 8);
    std::memcpy(dst + count - 8, &same, 8);
  } else if (count >= 4) {
    const std::uint32_t same = 0x01010101U * v;
    std::memcpy(dst, &same, 4);
    std::memcpy(dst + count - 4, &same, 4);
  } else if (count > 0) {
    dst[0] = v;
    dst[count / 2] = v;
    dst[count - 1] = v;
  }
}

// Copies the `count` literal bytes at src + from to dst + out, for a record
// of n bytes and a destination of room n + 1. Where the record has 15 bytes
// more after them and the room 15 bytes more after their place, they go
// sixteen at a time: the bytes written past their place are the places of
// later literals, written again with their own bytes, or lie past the packed
// form, inside the room.
void copy_literals(const std::uint8_t* src, std::int32_t from, std::int32_t count, std::uint8_t* dst,
                   std::int32_t out, std::int32_t n) {
  if (count <= 0) return;
  if (from + count + 15 <= n && out + count + 15 <= n + 1) {
    for (std::int32_t k = 0; k < count; k += 16) std::memcpy(dst + out + k, src + from + k, 16);
  } else {
    std::memcpy(dst + out, src + from, static_cast<std::size_t>(count));
  }
}

}  // namespace

std::int16_t pf_pack(const std::uint8_t* src, std::uint8_t* dst, std::int16_t* len) {
  // A negative length is no record; it packs as the empty one.
  const std::int32_t n = *len > 0 ? *len : 0;
  std::uint64_t map[kPairWords];
  const std::int32_t words = pair_map(src, n, map);
  std::uint64_t fives[kPairWords];
  for (std::int32_t w = 0; w < words; ++w) fives[w] = five_equal(map, w);

  // First pass: the stretches of kMinRun or more equal bytes, cut at kMaxRun
  // from their start, as long as the run count has room. From a stretch
  // start `pos`, the first offset where five equal bytes begin is the start
  // of the next such stretch: every stretch begun between them is shorter
  // (or its five bytes would have been found first).
  std::int32_t runs = 0;
  std::int32_t pos = 0;
  while (runs < kMaxRun) {
    std::int32_t w = pos / 64;
    if (w >= words) break;
    std::uint64_t starts = fives[w] & (~std::uint64_t{0} << (pos % 64));
    while (starts == 0 && ++w < words) starts = fives[w];
    if (starts == 0) break;
    const std::int32_t start = w * 64 + std::countr_zero(starts);
    // The last byte of the stretch: the first pair from start + 4 on that is
    // not equal. Past the record's last pair every bit of the map is clear
    // (word `words` too), so the record's last byte ends it at the latest.
    const std::int32_t from = start + kMinRun - 1;
    std::int32_t e = from / 64;
    std::uint64_t unequal = ~map[e] & (~std::uint64_t{0} << (from % 64));
    while (unequal == 0) unequal = ~map[++e];
    const std::int32_t last = e * 64 + std::countr_zero(unequal);
    const std::int32_t end = last - start >= kMaxRun ? start + kMaxRun : last + 1;
    std::uint8_t* d = dst + descriptor_offset(runs);
    d[kRunValue] = src[start];
    d[kRunLength] = static_cast<std::uint8_t>(end - start);
    put_le16(d + kRunPosition, static_cast<std::int16_t>(start));
    ++runs;
    pos = end;  // a stretch starts here: the byte differs, or the stretch was cut
  }

  // Second pass: the literals, every byte not covered by a run, in order,
  // after the last descriptor.
  std::int32_t out = descriptor_offset(runs);
  std::int32_t from = 0;
  for (std::int32_t r = 0; r < runs; ++r) {
    const std::uint8_t* d = dst + descriptor_offset(r);
    const std::int32_t at = get_le16u(d + kRunPosition);
    copy_literals(src, from, at - from, dst, out, n);
    out += at - from;
    from = at + d[kRunLength];
  }
  if (n > from) std::memcpy(dst + out, src + from, static_cast<std::size_t>(n - from));
  const std::int32_t total = out + (n - from);

  dst[0] = static_cast<std::uint8_t>(runs);
  *len = static_cast<std::int16_t>(total);
  return kPfOk;
}

std::int32_t pf_packed_size(const std::uint8_t* src, std::int32_t packed, std::int32_t room) {
  const std::int32_t limit = room > 0 ? room : 0;
  if (packed < kRunCountSize) return -1;
  const std::int32_t runs = src[0];
  const std::int32_t literals = descriptor_offset(runs);
  if (literals > packed) return -1;

  // Runs stand in order of position, every gap before a run has its literal
  // bytes in the form, and the output stays within the room. The end of the
  // pieces so far never goes down, so the room is checked once, at the end:
  // a run that ends past it leaves the end past it too.
  std::int32_t rd = literals;
  std::int32_t out = 0;
  for (std::int32_t r = 0; r < runs; ++r) {
    const std::uint8_t* d = src + descriptor_offset(r);
    const std::int32_t pos = get_le16(d + kRunPosition);
    // One compare for both: the run starts at or after the end of the one
    // before, and the form holds the literal bytes between them (rd never
    // passes packed).
    if (static_cast<std::uint32_t>(pos - out) > static_cast<std::uint32_t>(packed - rd)) return -1;
    rd += pos - out;
    out = pos + d[kRunLength];
  }
  const std::int32_t tail = packed - rd;
  if (out + tail > limit) return -1;
  return out + tail;
}

std::int16_t pf_unpack(const std::uint8_t* src, std::uint8_t* dst, std::int16_t* len, std::int16_t room) {
  const std::int32_t packed = *len;
  // Check the whole form first, so that a refused form leaves dst untouched.
  const std::int32_t total = pf_packed_size(src, packed, room);
  if (total < 0) return kPfBadPacked;
  const std::int32_t runs = src[0];

  // The form is sound: copy the literals and fill the runs.
  std::int32_t rd = descriptor_offset(runs);
  std::int32_t out = 0;
  for (std::int32_t r = 0; r < runs; ++r) {
    const std::uint8_t* d = src + descriptor_offset(r);
    const std::int32_t pos = get_le16(d + kRunPosition);
    const std::int32_t length = d[kRunLength];
    copy_piece(dst + out, src + rd, pos - out);
    rd += pos - out;
    fill_piece(dst + pos, d[kRunValue], length);
    out = pos + length;
  }
  copy_piece(dst + out, src + rd, total - out);
  *len = static_cast<std::int16_t>(total);
  return kPfOk;
}
