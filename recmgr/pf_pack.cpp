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

// The end of the stretch of bytes equal to src[start] that begins at start,
// at most `limit` (exclusive). Compares sixteen bytes at a time where the
// host has 16-byte compares, then eight at a time: the first differing byte
// of a word is its lowest non-zero byte of (word ^ pattern) on a
// little-endian host.
std::int32_t stretch_end(const std::uint8_t* src, std::int32_t start, std::int32_t limit) {
  const std::uint8_t v = src[start];
  std::int32_t j = start + 1;
#if defined(__SSE2__)
  const __m128i same = _mm_set1_epi8(static_cast<char>(v));
  while (j + 16 <= limit) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j));
    const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, same)));
    if (equal != 0xFFFFU) return j + std::countr_zero(~equal);
    j += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t pattern = 0x0101010101010101ULL * v;
    while (j + 8 <= limit) {
      std::uint64_t w;
      std::memcpy(&w, src + j, sizeof w);
      const std::uint64_t diff = w ^ pattern;
      if (diff != 0) return j + std::countr_zero(diff) / 8;
      j += 8;
    }
  }
  while (j < limit && src[j] == v) ++j;
  return j;
}

// The first offset from `from` (a stretch start) at which kMinRun equal
// bytes begin, found many bytes at a time; where the bytes left are too few
// for a whole step, an offset up to which none begins. Every stretch that
// starts between `from` and the offset is shorter than kMinRun, so it stays
// literal, and where one begins at the offset it is a whole stretch: one
// begun earlier would have been found first. On a big-endian host it
// returns `from`.
std::int32_t next_run_start(const std::uint8_t* src, std::int32_t from, std::int32_t n) {
  static_assert(kMinRun == 5, "the steps below find five equal bytes");
  std::int32_t j = from;
#if defined(__SSE2__)
  // Bit k of `pairs` is set when bytes j+k and j+k+1 are equal (k < 16);
  // four in a row from bit k are five equal bytes from j+k, known for every
  // k <= 12 from the 17 bytes read, so 13 starts are looked at per step.
  while (j + 17 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j + 1));
    const auto pairs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const unsigned five = pairs & (pairs >> 1) & (pairs >> 2) & (pairs >> 3) & 0x1FFFU;
    if (five != 0) return j + std::countr_zero(five);
    j += 13;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    while (j + 9 <= n) {
      std::uint64_t w;
      std::uint64_t next;
      std::memcpy(&w, src + j, sizeof w);
      std::memcpy(&next, src + j + 1, sizeof next);
      // Byte k of `same` has its top bit set when bytes j+k and j+k+1 are
      // equal; four in a row from byte k are five equal bytes from j+k
      // (k <= 4, so every start j .. j+4 is looked at once).
      const std::uint64_t e = w ^ next;
      const std::uint64_t same = ~(((e & kLow7) + kLow7) | e | kLow7);
      const std::uint64_t five = same & (same >> 8) & (same >> 16) & (same >> 24);
      if (five != 0) return j + std::countr_zero(five) / 8;
      j += 5;
    }
  }
  return j;
}

}  // namespace

std::int16_t pf_pack(const std::uint8_t* src, std::uint8_t* dst, std::int16_t* len) {
  // A negative length is no record; it packs as the empty one.
  const std::int32_t n = *len > 0 ? *len : 0;

  // First pass: cut the record into stretches of equal bytes and describe
  // those of kMinRun or more bytes, as long as the run count has room.
  std::int32_t runs = 0;
  std::int32_t i = 1;
  while (i < n && runs < kMaxRun) {
    // Stretches too short to be runs are passed over a word at a time.
    const std::int32_t start = next_run_start(src, i - 1, n);
    i = stretch_end(src, start, n < start + kMaxRun ? n : start + kMaxRun);
    const std::int32_t stretch = i - start;
    if (stretch >= kMinRun && runs < kMaxRun) {
      std::uint8_t* d = dst + descriptor_offset(runs);
      d[kRunValue] = src[start];
      d[kRunLength] = static_cast<std::uint8_t>(stretch);
      put_le16(d + kRunPosition, static_cast<std::int16_t>(start));
      ++runs;
    }
    ++i;  // the byte at i (if any) begins the next stretch
  }

  // Second pass: the literals, every byte not covered by a run, in order.
  // They go after the last descriptor, so no descriptor is overwritten
  // before it is read.
  std::int32_t out = descriptor_offset(runs);
  std::int32_t from = 0;
  for (std::int32_t r = 0; r < runs; ++r) {
    const std::uint8_t* d = dst + descriptor_offset(r);
    const std::int32_t pos = get_le16u(d + kRunPosition);
    const std::int32_t gap = pos - from;
    ut_copy(static_cast<std::int16_t>(gap), src + from, dst + out);
    out += gap;
    from = pos + d[kRunLength];
  }
  ut_copy(static_cast<std::int16_t>(n - from), src + from, dst + out);
  out += n - from;

  dst[0] = static_cast<std::uint8_t>(runs);
  *len = static_cast<std::int16_t>(out);
  return kPfOk;
}

std::int32_t pf_packed_size(const std::uint8_t* src, std::int32_t packed, std::int32_t room) {
  const std::int32_t limit = room > 0 ? room : 0;
  if (packed < kRunCountSize) return -1;
  const std::int32_t runs = src[0];
  const std::int32_t literals = descriptor_offset(runs);
  if (literals > packed) return -1;

  // Runs stand in order of position, every gap before a run has its literal
  // bytes in the form, and the output stays within the room.
  std::int32_t rd = literals;
  std::int32_t out = 0;
  for (std::int32_t r = 0; r < runs; ++r) {
    const std::uint8_t* d = src + descriptor_offset(r);
    const std::int32_t pos = get_le16(d + kRunPosition);
    const std::int32_t length = d[kRunLength];
    if (pos < out) return -1;
    if (rd + (pos - out) > packed) return -1;
    if (pos + length > limit) return -1;
    rd += pos - out;
    out = pos + length;
  }
  const std::int32_t tail = packed - rd;
  if (out + tail > limit) return -1;
  return out + tail;
}

std::int16_t pf_unpack(const std::uint8_t* src, std::uint8_t* dst, std::int16_t* len, std::int16_t room) {
  const std::int32_t packed = *len;
  // Check the whole form first, so that a refused form leaves dst untouched.
  if (pf_packed_size(src, packed, room) < 0) return kPfBadPacked;
  const std::int32_t runs = src[0];
  const std::int32_t literals = descriptor_offset(runs);

  // The form is sound: copy the literals and fill the runs.
  std::int32_t rd = literals;
  std::int32_t out = 0;
  for (std::int32_t r = 0; r < runs; ++r) {
    const std::uint8_t* d = src + descriptor_offset(r);
    const std::int32_t pos = get_le16(d + kRunPosition);
    const std::int32_t length = d[kRunLength];
    const std::int32_t gap = pos - out;
    ut_copy(static_cast<std::int16_t>(gap), src + rd, dst + out);
    rd += gap;
    ut_fill(dst + pos, static_cast<std::int16_t>(length), d[kRunValue]);
    out = pos + length;
  }
  const std::int32_t rest = packed - rd;
  ut_copy(static_cast<std::int16_t>(rest), src + rd, dst + out);
  *len = static_cast<std::int16_t>(out + rest);
  return kPfOk;
}
