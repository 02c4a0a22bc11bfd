#include "blockcache/bc_journal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/ut.h"
#include "common/ut_cpu.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define BCJR_X86 1
#include <immintrin.h>
#endif

namespace bcjr {
namespace {

constexpr std::uint8_t kMagic[8] = {'V', 'X', 'P', 'F', 'J', 'R', 'N', 'L'};
constexpr std::size_t kHeaderPage = 4096;  // the header's page; also the unit that reaches the disk whole or not
constexpr std::size_t kSector = 512;       // the unit a power cut can tear a block at
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kVersion2 = 2;
constexpr std::uint32_t kVersion1 = 1;

// Version 3 and 2 header.
constexpr std::size_t kOffVersion = 8;
constexpr std::size_t kOffBlockSize = 12;
constexpr std::size_t kOffSector = 16;
constexpr std::size_t kOffCount = 20;
constexpr std::size_t kOffOldLength = 24;
constexpr std::size_t kOffNewLength = 32;
constexpr std::size_t kOffDevice = 40;
constexpr std::size_t kOffInode = 48;
constexpr std::size_t kOffChecksum = 56;
constexpr std::size_t kEntryNumber = 0;
constexpr std::size_t kEntryZero = 4;
constexpr std::size_t kEntrySums = 8;
constexpr std::size_t kSumBytes = 8;

// Version 1 header.
constexpr std::size_t kV1OffLength = 16;
constexpr std::size_t kV1OffDevice = 24;
constexpr std::size_t kV1OffInode = 32;
constexpr std::size_t kV1OffCount = 40;
constexpr std::size_t kV1OffChecksum = 48;
constexpr std::size_t kV1Header = 56;
constexpr std::size_t kV1Number = 4;

std::size_t block_bytes() { return static_cast<std::size_t>(bc_block_size()); }
std::size_t sectors() { return block_bytes() / kSector; }
std::size_t head_bytes() { return kEntrySums + sectors() * kSumBytes; }
std::size_t entry_bytes() { return head_bytes() + block_bytes(); }
std::size_t v1_entry_bytes() { return kV1Number + block_bytes(); }
std::uint64_t longest_file() { return static_cast<std::uint64_t>(kMaxBlocks) * block_bytes(); }
std::size_t longest_journal() {
  return std::max(kHeaderPage + static_cast<std::size_t>(kMaxBlocks) * entry_bytes(),
                  kV1Header + static_cast<std::size_t>(kMaxBlocks) * v1_entry_bytes());
}

// The checksums tell a whole journal from a damaged one and a sector's new
// content from any other; they are not there to resist tampering.
//
// Version 2's (kept to read its journals).
//
// A sector's checksum takes its 64 words (little-endian) in pairs, each word
// xored with a key of its own position. The 128-bit product of a pair,
// folded to 64 bits (high half xor low half), carries every bit of both
// words into the middle bits of the result, the top bits as much as the low
// ones; the folded products are summed. Beside them the words themselves
// are summed, so that a word equal to its key, whose product is zero,
// still leaves the other word of its pair counted. The two sums are mixed
// into one at the end.
constexpr std::size_t kSectorWords = kSector / 8;

constexpr std::uint64_t kMix1 = 0xFF51AFD7ED558CCDULL;
constexpr std::uint64_t kMix2 = 0xC4CEB9FE1A85EC53ULL;
constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;

// A bijection of 64-bit words in which every input bit reaches every
// output bit.
constexpr std::uint64_t scrambled(std::uint64_t h) {
  h ^= h >> 33;
  h *= kMix1;
  h ^= h >> 33;
  h *= kMix2;
  h ^= h >> 33;
  return h;
}

// The sector's keys: one for each word, from a fixed counter.
constexpr std::array<std::uint64_t, kSectorWords> kKeys = [] {
  std::array<std::uint64_t, kSectorWords> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = scrambled((i + 1) * kOdd);
  return k;
}();

// The high half of a 128-bit product xored with its low half. The two
// forms give the same value; the first is one instruction where it exists.
#if defined(__SIZEOF_INT128__)
__extension__ using Wide = unsigned __int128;
inline std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
  const Wide p = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}
#else
inline std::uint64_t folded_product(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  const std::uint64_t lo = (mid << 32) | (p00 & 0xFFFFFFFFu);
  const std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return lo ^ hi;
}
#endif

}  // namespace

std::uint64_t sector_checksum_v2(const std::uint8_t* sector) {
  // The words' sum. Summed in a pass of its own, where the compiler adds two
  // words at a time; the value is the same either way.
  std::uint64_t words = 0;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  using Two = std::uint64_t __attribute__((vector_size(16)));
  Two two = {0, 0};
#pragma GCC unroll 32
  for (std::size_t i = 0; i < kSectorWords; i += 2) {
    Two v;
    std::memcpy(&v, sector + 8 * i, sizeof v);
    two += v;
  }
  words = two[0] + two[1];
#else
  for (std::size_t i = 0; i < kSectorWords; ++i) words += get_le64(sector + 8 * i);
#endif
  std::uint64_t products = 0;
#pragma GCC unroll 32
  for (std::size_t i = 0; i < kSectorWords; i += 2) {
    products += folded_product(get_le64(sector + 8 * i) ^ kKeys[i], get_le64(sector + 8 * i + 8) ^ kKeys[i + 1]);
  }
  return scrambled(products + words * kOdd);
}

namespace {

// Version 3's checksums: sums of keyed words, in a form that 128- and
// 256-bit vectors compute directly. Over a unit (a sector, or a span of
// 2048 bytes) each 64-bit word (little-endian) is xored with a key of its
// position in the unit, and the 64-bit product of the two 32-bit halves of
// the result is summed, in four lanes: word i goes to lane i mod 4. Beside
// them the words themselves are summed in the same lanes, so that a word
// one half of which equals its key's, whose product is zero, still counts.
// At the end each lane sum is multiplied by an odd constant of its own and
// the products added: no mix follows, since a bijection of the result would
// make no two contents' checksums differ that do not already. The sums are
// the same in whatever order the words of a lane are added, which is what
// lets a vector body keep two lanes (SSE2) or four (AVX2) in a register and
// the portable body keep them in locals.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kSpan = 2048;  // the longest unit: the whole-journal checksum's
constexpr std::size_t kSpanWords = kSpan / 8;
static_assert(sizeof(bc_buf::data) % kSpan == 0, "a block is a whole number of spans");

struct Lanes {
  std::uint64_t products[kLanes];
  std::uint64_t words[kLanes];
};

// The keys of a unit's word positions; a sector takes the first 64.
alignas(32) constexpr std::array<std::uint64_t, kSpanWords> kKeys3 = [] {
  std::array<std::uint64_t, kSpanWords> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = scrambled((i + 1) * kMix2);
  return k;
}();

// The lanes' odd multipliers at the end: products, then words. They are
// of 31 bits, so that each is a multiplication by an immediate.
constexpr std::array<std::uint64_t, 2 * kLanes> kLaneMix = [] {
  std::array<std::uint64_t, 2 * kLanes> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = (scrambled((i + 1) * kMix1 + kOdd) >> 33) | 1;
  return m;
}();

std::uint64_t finished(const Lanes& l) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < kLanes; ++i) h += l.products[i] * kLaneMix[i] + l.words[i] * kLaneMix[kLanes + i];
  return h;
}

// The lanes of the n bytes at p (n a multiple of 32, at most kSpan), keyed
// from the unit's start. The portable body:
template <std::size_t n>
void lanes_portable(const std::uint8_t* p, Lanes* out) {
  Lanes l{};
  for (std::size_t i = 0; i < n / 8; ++i) {
    const std::uint64_t w = get_le64(p + 8 * i);
    const std::uint64_t x = w ^ kKeys3[i];
    l.products[i % kLanes] += (x & 0xFFFFFFFFu) * (x >> 32);
    l.words[i % kLanes] += w;
  }
  *out = l;
}

#ifdef BCJR_X86
// Two lanes to a register: words 0 and 1 of each 32 bytes in one, 2 and 3
// in the other. Four steps of 32 bytes a round: unrolled further, the
// compiler loads ahead and keeps the words on the stack.
template <std::size_t n>
void lanes_sse2(const std::uint8_t* p, Lanes* out) {
  const auto* key = reinterpret_cast<const std::uint8_t*>(kKeys3.data());
  __m128i prod01 = _mm_setzero_si128(), prod23 = _mm_setzero_si128();
  __m128i words01 = _mm_setzero_si128(), words23 = _mm_setzero_si128();
  const auto step = [&](std::size_t at) {
    const __m128i w01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i w23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 16));
    const __m128i x01 = _mm_xor_si128(w01, _mm_load_si128(reinterpret_cast<const __m128i*>(key + at)));
    const __m128i x23 = _mm_xor_si128(w23, _mm_load_si128(reinterpret_cast<const __m128i*>(key + at + 16)));
    prod01 = _mm_add_epi64(prod01, _mm_mul_epu32(x01, _mm_srli_epi64(x01, 32)));
    prod23 = _mm_add_epi64(prod23, _mm_mul_epu32(x23, _mm_srli_epi64(x23, 32)));
    words01 = _mm_add_epi64(words01, w01);
    words23 = _mm_add_epi64(words23, w23);
  };
#pragma GCC unroll 1
  for (std::size_t at = 0; at < n; at += 128) {
    step(at);
    step(at + 32);
    step(at + 64);
    step(at + 96);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out->products), prod01);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out->products + 2), prod23);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out->words), words01);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out->words + 2), words23);
}

// All four lanes in one register, as above. Nothing of 32 bytes may live on
// the stack: a Windows build cannot align its stack for it.
template <std::size_t n>
__attribute__((target("avx2"))) void lanes_avx2(const std::uint8_t* p, Lanes* out) {
  const auto* key = reinterpret_cast<const std::uint8_t*>(kKeys3.data());
  __m256i prod = _mm256_setzero_si256(), words = _mm256_setzero_si256();
#pragma GCC unroll 1
  for (std::size_t at = 0; at < n; at += 128) {
#pragma GCC unroll 4
    for (std::size_t k = at; k < at + 128; k += 32) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
      const __m256i x = _mm256_xor_si256(w, _mm256_load_si256(reinterpret_cast<const __m256i*>(key + k)));
      prod = _mm256_add_epi64(prod, _mm256_mul_epu32(x, _mm256_srli_epi64(x, 32)));
      words = _mm256_add_epi64(words, w);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->products), prod);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->words), words);
}
#endif

bool processor_has_avx2() {
#ifdef BCJR_X86
  return ut_avx2_usable();
#else
  return false;
#endif
}

SumBody best_body() {
#ifdef BCJR_X86
  return processor_has_avx2() ? SumBody::avx2 : SumBody::sse2;
#else
  return SumBody::portable;
#endif
}
const SumBody g_best = best_body();

// The checksum of the n-byte unit at p, by `body`.
template <std::size_t n>
std::uint64_t unit_checksum(const std::uint8_t* p, SumBody body) {
  Lanes l;
  switch (body) {
#ifdef BCJR_X86
    case SumBody::avx2:
      lanes_avx2<n>(p, &l);
      break;
    case SumBody::sse2:
      lanes_sse2<n>(p, &l);
      break;
#endif
    default:
      lanes_portable<n>(p, &l);
      break;
  }
  return finished(l);
}

// The checksums of the `count` sectors from p, by the fastest body.
void sector_checksums(const std::uint8_t* p, std::size_t count, std::uint64_t* out) {
  Lanes l;
  for (std::size_t s = 0; s < count; ++s, p += kSector) {
#ifdef BCJR_X86
    if (g_best == SumBody::avx2) {
      lanes_avx2<kSector>(p, &l);
    } else {
      lanes_sse2<kSector>(p, &l);
    }
#else
    lanes_portable<kSector>(p, &l);
#endif
    out[s] = finished(l);
  }
}

}  // namespace

bool has_body(SumBody body) {
  switch (body) {
    case SumBody::portable:
      return true;
    case SumBody::sse2:
#ifdef BCJR_X86
      return true;
#else
      return false;
#endif
    case SumBody::avx2:
      return processor_has_avx2();
  }
  return false;
}

std::uint64_t sector_checksum(const std::uint8_t* sector, SumBody body) { return unit_checksum<kSector>(sector, body); }
std::uint64_t sector_checksum(const std::uint8_t* sector) { return unit_checksum<kSector>(sector, g_best); }
std::uint64_t span_checksum(const std::uint8_t* span, SumBody body) { return unit_checksum<kSpan>(span, body); }

namespace {

// A whole journal's checksum is a chain over 64-bit words: its length, the
// checksums of the header page (the checksum field as zero), and for each
// entry the words of its head and the checksums of its old content: in
// version 3 one per 2048-byte span, in version 2 one per sector. Each step
// is a bijection of the chain for a given word and of the word for a given
// chain, so a single changed word always changes the result.
class JournalSum {
 public:
  JournalSum(std::uint64_t length, std::uint32_t version) : h_(scrambled(length ^ kOdd)), version_(version) {}
  void add(std::uint64_t w) { h_ = scrambled(h_ ^ w); }
  // n bytes, a multiple of the unit.
  void add_units(const std::uint8_t* p, std::size_t n) {
    if (version_ == kVersion2) {
      for (std::size_t at = 0; at < n; at += kSector) add(sector_checksum_v2(p + at));
    } else {
      for (std::size_t at = 0; at < n; at += kSpan) add(unit_checksum<kSpan>(p + at, g_best));
    }
  }
  // The checksum of a unit of zeros, for old bytes past the old length.
  std::uint64_t zero_unit() const {
    static constexpr std::uint8_t kZeros[kSpan] = {};
    return version_ == kVersion2 ? sector_checksum_v2(kZeros) : unit_checksum<kSpan>(kZeros, g_best);
  }
  std::size_t unit() const { return version_ == kVersion2 ? kSector : kSpan; }
  // The n bytes from `at` of a file image of `len` bytes, zeros past its
  // end; n a multiple of the unit.
  void add_image(const std::uint8_t* bytes, std::size_t len, std::uint64_t at, std::size_t n) {
    const std::size_t u = unit();
    for (std::size_t done = 0; done < n; done += u, at += u) {
      if (at + u <= len) {
        add_units(bytes + at, u);
      } else if (at >= len) {
        add(zero_unit());
      } else {
        std::uint8_t last[kSpan] = {};
        std::memcpy(last, bytes + at, static_cast<std::size_t>(len - at));
        add_units(last, u);
      }
    }
  }
  void add_words(const std::uint8_t* p, std::size_t n) {
    for (std::size_t at = 0; at < n; at += 8) add(get_le64(p + at));
  }
  std::uint64_t sum() const { return h_; }

 private:
  std::uint64_t h_;
  std::uint32_t version_;
};

// Version 1's checksum of a whole journal: 64-bit words (little-endian)
// mixed in four lanes, the bytes fed in any number of pieces giving the same
// sum as one piece. Kept as it is, so that the previous release's journals
// are still recognised.
class Checksum {
 public:
  void add(const std::uint8_t* p, std::size_t n) {
    total_ += n;
    if (have_ > 0) {
      const std::size_t take = std::min(n, sizeof carry_ - have_);
      std::memcpy(carry_ + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
      if (have_ < sizeof carry_) return;
      mix_all(carry_);
      have_ = 0;
    }
    // The lanes are held in locals through the bulk of the bytes: a byte
    // pointer may point at the members, so the compiler would otherwise
    // store them and load them again at every step.
    std::array<std::uint64_t, kLanes> lane = lane_;
    for (; n >= sizeof carry_; p += sizeof carry_, n -= sizeof carry_) {
      for (std::size_t i = 0; i < kLanes; ++i) lane[i] = mixed(lane[i], get_le64(p + 8 * i));
    }
    lane_ = lane;
    std::memcpy(carry_, p, n);
    have_ = n;
  }
  void add_zeros(std::size_t n) {
    static constexpr std::uint8_t kZeros[64] = {};
    for (; n > 0;) {
      const std::size_t take = std::min(n, sizeof kZeros);
      add(kZeros, take);
      n -= take;
    }
  }
  std::uint64_t sum() const {
    std::uint8_t last[sizeof carry_] = {};
    std::memcpy(last, carry_, have_);
    std::array<std::uint64_t, kLanes> lane = lane_;
    for (std::size_t i = 0; i < kLanes; ++i) lane[i] = mixed(lane[i], get_le64(last + 8 * i));
    std::uint64_t h = total_;
    for (const std::uint64_t v : lane) {
      h = (h ^ v) * kMultiplier;
      h ^= h >> 29;
    }
    return h;
  }

 private:
  static constexpr std::size_t kLanes = 4;
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  static std::uint64_t mixed(std::uint64_t h, std::uint64_t w) { return (h ^ w) * kMultiplier + (h >> 56); }
  void mix_all(const std::uint8_t* p) {
    for (std::size_t i = 0; i < kLanes; ++i) lane_[i] = mixed(lane_[i], get_le64(p + 8 * i));
  }
  std::array<std::uint64_t, kLanes> lane_{0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL,
                                          0xA54FF53A5F1D36F1ULL};
  std::uint64_t total_ = 0;
  std::uint8_t carry_[8 * kLanes] = {};
  std::size_t have_ = 0;
};

// The n bytes of a file image of `len` bytes from offset `at`, bytes past
// its end read as zeros, are available through `at_most` real bytes.
std::size_t real_bytes(std::size_t len, std::uint64_t at, std::size_t n) {
  return at >= len ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, len - at));
}

// The checksum, as journal version `version` records it, of the sector at
// `at` of a file image of `len` bytes.
std::uint64_t sector_sum(const std::uint8_t* bytes, std::size_t len, std::uint64_t at, std::uint32_t version) {
  const std::size_t real = real_bytes(len, at, kSector);
  const auto sum = [version](const std::uint8_t* p) {
    return version == kVersion2 ? sector_checksum_v2(p) : sector_checksum(p);
  };
  if (real == kSector) return sum(bytes + at);
  std::uint8_t last[kSector] = {};
  if (real > 0) std::memcpy(last, bytes + at, real);
  return sum(last);
}

// Whether the n bytes from `at` of a file image of `len` bytes (zeros past
// its end) equal `want`.
bool holds(const std::uint8_t* bytes, std::size_t len, std::uint64_t at, const std::uint8_t* want, std::size_t n) {
  const std::size_t real = real_bytes(len, at, n);
  if (real > 0 && std::memcmp(bytes + at, want, real) != 0) return false;
  for (std::size_t i = real; i < n; ++i) {
    if (want[i] != 0) return false;
  }
  return true;
}

// The checksum of a version-3 or version-2 journal of `count` entries, whose
// size the caller has checked, its checksum field as zero.
std::uint64_t journal_sum(const std::vector<std::uint8_t>& b, std::uint32_t count, std::uint32_t version) {
  JournalSum sum(b.size(), version);
  std::uint8_t first[kSpan];  // the header's first unit
  const std::size_t unit = sum.unit();
  std::memcpy(first, b.data(), unit);
  std::memset(first + kOffChecksum, 0, kSumBytes);
  sum.add_units(first, unit);
  sum.add_units(b.data() + unit, kHeaderPage - unit);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[kHeaderPage + i * entry_bytes()];
    sum.add_words(e, head_bytes());
    sum.add_units(e + head_bytes(), block_bytes());
  }
  return sum.sum();
}

// Version 1's checksum of a journal's bytes with its checksum field (at `field`) as zeros.
std::uint64_t v1_journal_sum(const std::vector<std::uint8_t>& b, std::size_t field) {
  Checksum c;
  c.add(b.data(), field);
  c.add_zeros(kSumBytes);
  c.add(b.data() + field + kSumBytes, b.size() - field - kSumBytes);
  return c.sum();
}

bool has_magic(const std::vector<std::uint8_t>& b) {
  return b.size() >= sizeof kMagic && std::memcmp(b.data(), kMagic, sizeof kMagic) == 0;
}

// Empty, the magic or a prefix of it, or a first page of zeros: what a
// journal cut short or damaged looks like.
bool looks_cut(const std::vector<std::uint8_t>& b) {
  if (b.empty()) return true;
  if (std::memcmp(b.data(), kMagic, std::min(b.size(), sizeof kMagic)) == 0) return true;
  const std::size_t page = std::min(b.size(), kHeaderPage);
  return std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(page), [](std::uint8_t v) { return v == 0; });
}

// A whole version-3 or version-2 journal of this block size, with every
// field in bounds.
bool whole_v3(const std::vector<std::uint8_t>& b) {
  if (b.size() < kHeaderPage || !has_magic(b)) return false;
  const std::uint32_t version = get_le32(&b[kOffVersion]);
  if (version != kVersion && version != kVersion2) return false;
  const std::uint32_t count = get_le32(&b[kOffCount]);
  if (get_le32(&b[kOffBlockSize]) != block_bytes() || get_le32(&b[kOffSector]) != kSector ||
      count > static_cast<std::uint32_t>(kMaxBlocks) || b.size() != kHeaderPage + count * entry_bytes() ||
      get_le64(&b[kOffOldLength]) > longest_file() || get_le64(&b[kOffNewLength]) > longest_file()) {
    return false;
  }
  if (get_le64(&b[kOffChecksum]) != journal_sum(b, count, version)) return false;
  std::int64_t last = -1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[kHeaderPage + i * entry_bytes()];
    const std::uint32_t blk = get_le32(e + kEntryNumber);
    if (blk >= static_cast<std::uint32_t>(kMaxBlocks) || static_cast<std::int64_t>(blk) <= last ||
        get_le32(e + kEntryZero) != 0) {
      return false;
    }
    last = blk;
  }
  return true;
}

// A whole version-1 journal of this block size, with every field in bounds.
bool whole_v1(const std::vector<std::uint8_t>& b) {
  if (b.size() < kV1Header || !has_magic(b) || get_le32(&b[kOffVersion]) != kVersion1) return false;
  if (get_le64(&b[kV1OffChecksum]) != v1_journal_sum(b, kV1OffChecksum)) return false;
  const std::uint32_t count = get_le32(&b[kV1OffCount]);
  if (get_le32(&b[kOffBlockSize]) != block_bytes() || count > static_cast<std::uint32_t>(kMaxBlocks) ||
      b.size() != kV1Header + count * v1_entry_bytes() || get_le64(&b[kV1OffLength]) > longest_file()) {
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (get_le32(&b[kV1Header + i * v1_entry_bytes()]) >= static_cast<std::uint32_t>(kMaxBlocks)) return false;
  }
  return true;
}

Found verdict(Verdict v, std::string why) {
  Found f;
  f.verdict = v;
  f.why = std::move(why);
  return f;
}

// A whole version-3 or version-2 journal against the file as it is now.
Found compare_v3(const std::vector<std::uint8_t>& b, const std::uint8_t* now, std::size_t len) {
  const std::size_t bs = block_bytes();
  const std::uint32_t version = get_le32(&b[kOffVersion]);
  const std::uint64_t old_len = get_le64(&b[kOffOldLength]);
  const std::uint64_t new_len = get_le64(&b[kOffNewLength]);
  const std::uint32_t count = get_le32(&b[kOffCount]);
  bool all_new = len == new_len;
  bool all_old = len == old_len;
  std::size_t neither = 0;
  std::uint64_t first_neither = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[kHeaderPage + i * entry_bytes()];
    const std::uint64_t from = std::uint64_t{get_le32(e + kEntryNumber)} * bs;
    const std::uint8_t* old = e + head_bytes();
    for (std::size_t s = 0; s < sectors(); ++s) {
      const std::uint64_t at = from + s * kSector;
      const bool is_new = sector_sum(now, len, at, version) == get_le64(e + kEntrySums + s * kSumBytes);
      const bool is_old = holds(now, len, at, old + s * kSector, kSector);
      all_new = all_new && is_new;
      all_old = all_old && is_old;
      if (!is_new && !is_old && neither++ == 0) first_neither = at;
    }
  }
  if (all_new) return verdict(Verdict::finished, "the run it belongs to had finished, and the file holds all its changes");
  if (all_old) return verdict(Verdict::untouched, "the run it belongs to was stopped before it changed the file");
  const bool length_between = len >= std::min(old_len, new_len) && len <= std::max(old_len, new_len);
  if (neither == 0 && length_between) return verdict(Verdict::roll_back, "");
  std::string why = "is the journal of an interrupted run, but the file no longer matches it: ";
  if (neither > 0) {
    why += std::to_string(neither) + " of the " + std::to_string(std::size_t{count} * sectors()) +
           " sectors it covers hold neither the run's old nor its new contents (the first at byte " +
           std::to_string(first_neither) + ")";
  } else {
    why += "the file is " + std::to_string(len) + " bytes long, not between the run's old length " +
           std::to_string(old_len) + " and its new length " + std::to_string(new_len);
  }
  return verdict(Verdict::refuse, why + "; the file may have been replaced or changed since");
}

// Whether block `blk` of the file (`now`, `len` bytes) has, in every
// sector, the checksum that the version-3 or version-2 entry at `at` of `b`
// records for its new contents: the block the run wrote. A journal has an
// entry only for a block whose new contents differ from its old ones, so a
// block that also "holds its old contents" shows that those are damaged.
// Both versions' checksums are tried, since the header that names the
// version may be the damaged part.
bool holds_new(const std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t blk, const std::uint8_t* now,
               std::size_t len) {
  for (const std::uint32_t version : {kVersion, kVersion2}) {
    bool all = true;
    for (std::size_t s = 0; all && s < sectors(); ++s) {
      const std::uint64_t from = std::uint64_t{blk} * block_bytes() + s * kSector;
      all = sector_sum(now, len, from, version) == get_le64(&b[at + kEntrySums + s * kSumBytes]);
    }
    if (all) return true;
  }
  return false;
}

// A journal cut short or damaged: removed unapplied (cut_clean) only when its
// header is there, every entry it counts reached the disk, and each entry
// that did finds its old bytes in the file; otherwise refused.
Found check_cut(const std::vector<std::uint8_t>& b, const std::uint8_t* now, std::size_t len) {
  const std::size_t bs = block_bytes();
  // The header says which layout, when enough of it is left to say so.
  const bool v1 = b.size() >= kOffVersion + 4 && has_magic(b) && get_le32(&b[kOffVersion]) == kVersion1;
  const std::size_t start = v1 ? kV1Header : kHeaderPage;
  const std::size_t esize = v1 ? v1_entry_bytes() : entry_bytes();
  const std::size_t old_at = v1 ? kV1Number : head_bytes();
  const std::size_t pages = (b.size() + kHeaderPage - 1) / kHeaderPage;
  std::vector<bool> zero_page(pages);
  for (std::size_t p = 0; p < pages; ++p) {
    const auto from = b.begin() + static_cast<std::ptrdiff_t>(p * kHeaderPage);
    const auto to = b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), (p + 1) * kHeaderPage));
    zero_page[p] = std::all_of(from, to, [](std::uint8_t v) { return v == 0; });
  }
  // With the header there, the file must also have the length it gives as old.
  const std::size_t length_field = v1 ? kV1OffLength : kOffOldLength;
  if (has_magic(b) && b.size() >= length_field + 8 && !zero_page[0] && get_le64(&b[length_field]) != len) {
    return verdict(Verdict::refuse, "is damaged or cut short, and the file's length is not the one it gives as the "
                                    "length before its run: the file may hold part of an interrupted run");
  }
  if (b.empty()) {
    return verdict(Verdict::refuse, "is empty, so nothing shows whether the run it belonged to changed the file");
  }
  // The file's blocks go out in one write, which a power cut may leave done
  // in any part: blocks still old say nothing of the others. So every entry
  // the header counts must be there and find its old bytes.
  const std::size_t count_field = v1 ? kV1OffCount : kOffCount;
  if (!has_magic(b) || zero_page[0] || b.size() < count_field + 4) {
    return verdict(Verdict::refuse, "is damaged or cut short, and its header is lost, so nothing shows which blocks "
                                    "its run changed: the file may hold part of an interrupted run");
  }
  const std::uint32_t count = get_le32(&b[count_field]);
  if (count == 0) {  // a run that changes no block writes no journal
    return verdict(Verdict::refuse, "is damaged, and its header counts no block, so nothing shows which blocks its "
                                    "run changed: the file may hold part of an interrupted run");
  }
  std::uint64_t counted = 0;  // entries within the count that reached the disk
  std::size_t index = 0;
  bool first_arrived = false;
  bool lost_inside = false;  // an entry the journal's length holds that never reached the disk
  // Entries name blocks in ascending order, within the longer of the two
  // lengths (version 1 recorded only blocks within the old one).
  const std::uint64_t reach =
      v1 || b.size() < kOffNewLength + 8 ? std::uint64_t{len} : std::max<std::uint64_t>(len, get_le64(&b[kOffNewLength]));
  std::int64_t last = -1;
  for (std::size_t at = start; at + esize <= b.size(); at += esize, ++index) {
    const std::uint32_t blk = get_le32(&b[at]);
    // A page of zeros that lies wholly in the old contents of a block past
    // the old length is the padding those hold by design (the length was
    // found to be the old one above), not a page that never arrived.
    bool arrived = true;
    for (std::size_t p = at / kHeaderPage; p <= (at + esize - 1) / kHeaderPage; ++p) {
      const std::size_t from = p * kHeaderPage;
      const bool padding = from >= at + old_at && std::uint64_t{blk} * bs + (from - at - old_at) >= len;
      arrived = arrived && (!zero_page[p] || padding);
    }
    if (at == start) first_arrived = arrived;
    if (!arrived) {
      lost_inside = true;
      continue;
    }
    if (index < count) ++counted;
    const bool sound = blk < static_cast<std::uint32_t>(kMaxBlocks) && (v1 || get_le32(&b[at + kEntryZero]) == 0) &&
                       std::uint64_t{blk} * bs < reach && static_cast<std::int64_t>(blk) > last;
    last = blk;
    if (!sound || !holds(now, len, std::uint64_t{blk} * bs, &b[at + old_at], bs)) {
      const std::string which = sound ? "block " + std::to_string(blk) : "an entry";
      return verdict(Verdict::refuse, "is damaged or cut short, and " + which +
                                          " of the file does not hold the old contents it records: the file may "
                                          "hold part of an interrupted run");
    }
    // The old contents recorded may be the damaged part: damage that made
    // them equal to the new contents would pass for a block not yet written.
    // Only a block wholly within both lengths has an entry because its
    // contents change; one at either end may read the same either way (a
    // file grown by zeros).
    if (!v1 && (std::uint64_t{blk} + 1) * bs <= std::min<std::uint64_t>(len, reach) && holds_new(b, at, blk, now, len)) {
      return verdict(Verdict::refuse, "is damaged or cut short, and block " + std::to_string(blk) +
                                          " of the file holds the new contents it records: the file may hold part "
                                          "of an interrupted run");
    }
  }
  // The release that wrote version 1 wrote the journal under its name as it
  // went, so a crash left one cut short beside an untouched file; there its
  // order holds: the file was written only after the whole journal, and a
  // first entry still old shows that the write had not begun.
  if (counted < count && !(v1 && first_arrived && !lost_inside)) {
    return verdict(Verdict::refuse, "is damaged or cut short, and " + std::to_string(count - counted) + " of its " +
                                        std::to_string(count) +
                                        " entries are lost, so nothing shows what their blocks hold: the file may "
                                        "hold part of an interrupted run");
  }
  return verdict(Verdict::cut_clean,
                 "it was damaged, and every block it names still holds its old contents, so its run had not changed "
                 "the file");
}

// Puts the journal's old contents back into the file open as fd and gives
// it its old length, synced. True when done.
bool apply_to(int fd, const std::vector<std::uint8_t>& b, int* err) {
  const std::size_t bs = block_bytes();
  const bool v1 = get_le32(&b[kOffVersion]) == kVersion1;
  const std::uint64_t length = get_le64(&b[v1 ? kV1OffLength : kOffOldLength]);
  const std::uint32_t count = get_le32(&b[v1 ? kV1OffCount : kOffCount]);
  const std::size_t start = v1 ? kV1Header : kHeaderPage;
  const std::size_t esize = v1 ? v1_entry_bytes() : entry_bytes();
  const std::size_t old_at = v1 ? kV1Number : head_bytes();
  bool ok = true;
  for (std::uint32_t i = 0; ok && i < count; ++i) {
    const std::size_t at = start + i * esize;
    const std::uint64_t from = std::uint64_t{get_le32(&b[at])} * bs;
    if (from >= length) continue;  // a block the run added: the length takes it away
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bs, length - from));
    ok = bcos::write_all(bc_io_step::file_write, fd, &b[at + old_at], n, from, err);
  }
  return ok && bcos::truncate(fd, length, err) && bcos::sync(bc_io_step::file_sync, fd, err);
}

// The same for the file at `path`.
bool apply(const std::string& path, const std::vector<std::uint8_t>& b, int* err) {
  const int fd = bcos::open_file(path, true, false, err);
  if (fd < 0) return false;
  bool ok = apply_to(fd, b, err);
  int cerr = 0;
  if (!bcos::close(bc_io_step::file_close, fd, &cerr) && ok) {
    ok = false;
    *err = cerr;
  }
  return ok;
}

}  // namespace

namespace {

// The header page of a journal of version `version` with `count` entries,
// its checksum field still zero.
void put_header(std::uint32_t version, std::size_t old_len, std::size_t new_len, std::size_t count,
                const bcos::FileInfo& file, std::uint8_t* h) {
  std::memset(h, 0, kHeaderPage);
  std::memcpy(h, kMagic, sizeof kMagic);
  put_le32(h + kOffVersion, version);
  put_le32(h + kOffBlockSize, static_cast<std::uint32_t>(block_bytes()));
  put_le32(h + kOffSector, static_cast<std::uint32_t>(kSector));
  put_le32(h + kOffCount, static_cast<std::uint32_t>(count));
  put_le64(h + kOffOldLength, old_len);
  put_le64(h + kOffNewLength, new_len);
  put_le64(h + kOffDevice, file.dev);
  put_le64(h + kOffInode, file.ino);
}

// The head of block `block`'s entry (head_bytes() at `head`, zeroed): its
// number and the checksums of its new content's sectors.
void put_head(std::uint32_t version, const std::uint8_t* new_bytes, std::size_t new_len, std::size_t block,
              std::uint8_t* head) {
  const std::size_t bs = block_bytes();
  const std::uint64_t from = std::uint64_t{block} * bs;
  put_le32(head + kEntryNumber, static_cast<std::uint32_t>(block));
  if (version == kVersion && from + bs <= new_len) {  // the common case: the block's sectors in one call
    std::uint64_t sums[kSpan / kSector];
    for (std::size_t s = 0; s < sectors(); s += std::size(sums)) {
      const std::size_t n = std::min(std::size(sums), sectors() - s);
      sector_checksums(new_bytes + from + s * kSector, n, sums);
      for (std::size_t k = 0; k < n; ++k) put_le64(head + kEntrySums + (s + k) * kSumBytes, sums[k]);
    }
  } else {
    for (std::size_t s = 0; s < sectors(); ++s) {
      put_le64(head + kEntrySums + s * kSumBytes, sector_sum(new_bytes, new_len, from + s * kSector, version));
    }
  }
}

// The plan of a journal of version `version` (3, or 2 for the tests of its
// recovery).
void plan_as(std::uint32_t version, const std::uint8_t* old_bytes, std::size_t old_len, const std::uint8_t* new_bytes,
             std::size_t new_len, const std::vector<std::size_t>& blocks, const bcos::FileInfo& file, Plan* out) {
  const std::size_t bs = block_bytes();
  out->header.assign(kHeaderPage, 0);
  std::uint8_t* h = out->header.data();
  put_header(version, old_len, new_len, blocks.size(), file, h);
  out->heads.assign(blocks.size() * head_bytes(), 0);  // not resized again: the pieces point into it
  out->padding.clear();  // made at the first block that needs it, and not again: the pieces point into it
  out->pieces.clear();
  out->pieces.reserve(1 + 3 * blocks.size());  // the header; per block its head, old bytes, padding
  out->pieces.push_back({h, kHeaderPage});
  out->size = kHeaderPage + blocks.size() * entry_bytes();
  // The checksum field is still zero.
  JournalSum sum(out->size, version);
  sum.add_units(h, kHeaderPage);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint64_t from = std::uint64_t{blocks[i]} * bs;
    std::uint8_t* head = &out->heads[i * head_bytes()];
    put_head(version, new_bytes, new_len, blocks[i], head);
    out->pieces.push_back({head, head_bytes()});
    sum.add_words(head, head_bytes());
    const std::size_t real = real_bytes(old_len, from, bs);
    if (real > 0) out->pieces.push_back({old_bytes + from, real});
    if (real < bs) {
      if (out->padding.empty()) out->padding.assign(bs, 0);
      out->pieces.push_back({out->padding.data(), bs - real});
    }
    sum.add_image(old_bytes, old_len, from, bs);
  }
  put_le64(h + kOffChecksum, sum.sum());
}

// Reads the old contents of blocks[i .. j) of the file open as fd (of
// `old_len` bytes) into slots[0 .. j - i), one block each, zeros past the
// old length: each run of adjacent whole blocks in one read.
bool read_old(int fd, std::size_t old_len, const std::vector<std::size_t>& blocks, std::size_t i, std::size_t j,
              std::uint8_t* const* slots, int* err) {
  const std::size_t bs = block_bytes();
  for (std::size_t k = i; k < j;) {
    const std::uint64_t from = std::uint64_t{blocks[k]} * bs;
    std::uint8_t* slot = slots[k - i];
    const std::size_t real = real_bytes(old_len, from, bs);
    if (real < bs) {
      if (real > 0 && !bcos::read_step(bc_io_step::file_read, fd, slot, real, from, err)) return false;
      std::memset(slot + real, 0, bs - real);
      ++k;
      continue;
    }
    std::size_t e = k + 1;
    while (e < j && blocks[e] == blocks[e - 1] + 1 && real_bytes(old_len, std::uint64_t{blocks[e]} * bs, bs) == bs) ++e;
    if (!bcos::read_spread_step(bc_io_step::file_read, fd, slots + (k - i), e - k, bs, from, err)) return false;
    k = e;
  }
  return true;
}

// How many candidates a pass over the file's old contents takes at a time.
std::size_t per_read(const std::vector<std::size_t>& candidates) {
  return std::min(kStreamBlocks, std::max<std::size_t>(candidates.size(), 1));
}

// The places a pass reads old contents into, and how many blocks a pass
// takes: those lent, when they are at least half of `want`, a pass taking as
// many blocks as there are places, at most `want`; or else `want` blocks of
// a buffer of its own. Fewer places mean more, smaller reads and writes,
// never another journal.
class OldSlots {
 public:
  OldSlots(std::size_t want, std::uint8_t* const* lent, std::size_t lent_count) {
    if (lent != nullptr && 2 * lent_count >= want) {
      slots_ = lent;
      per_ = std::min(want, lent_count);
      return;
    }
    const std::size_t bs = block_bytes();
    own_ = std::make_unique_for_overwrite<std::uint8_t[]>(want * bs);
    own_slots_.resize(want);
    for (std::size_t k = 0; k < want; ++k) own_slots_[k] = own_.get() + k * bs;
    slots_ = own_slots_.data();
    per_ = want;
  }
  std::uint8_t* const* slots() const { return slots_; }
  std::size_t per() const { return per_; }

 private:
  std::unique_ptr<std::uint8_t[]> own_;
  std::vector<std::uint8_t*> own_slots_;
  std::uint8_t* const* slots_ = nullptr;
  std::size_t per_ = 0;
};

// Reads the old contents of candidates[i .. j) into slots (as read_old) and
// sets *differ to the positions k among them whose block differs between
// the old file and `new_bytes` (a block past the end of one of them
// differs). False with *err set when the file cannot be read.
bool differing(int fd, std::size_t old_len, const std::uint8_t* new_bytes, std::size_t new_len,
               const std::vector<std::size_t>& candidates, std::size_t i, std::size_t j, std::uint8_t* const* slots,
               std::vector<std::size_t>* differ, int* err) {
  differ->clear();
  if (!read_old(fd, old_len, candidates, i, j, slots, err)) return false;
  const std::size_t bs = block_bytes();
  for (std::size_t k = i; k < j; ++k) {
    const std::uint64_t from = std::uint64_t{candidates[k]} * bs;
    const std::size_t in_old = real_bytes(old_len, from, bs);
    if (in_old != real_bytes(new_len, from, bs) || std::memcmp(slots[k - i], new_bytes + from, in_old) != 0) {
      differ->push_back(k);
    }
  }
  return true;
}

}  // namespace

void plan(const std::uint8_t* old_bytes, std::size_t old_len, const std::uint8_t* new_bytes, std::size_t new_len,
          const std::vector<std::size_t>& blocks, const bcos::FileInfo& file, Plan* out) {
  plan_as(kVersion, old_bytes, old_len, new_bytes, new_len, blocks, file, out);
}

bool write_changed(int fd, std::size_t old_len, const std::uint8_t* new_bytes, std::size_t new_len,
                   const std::vector<std::size_t>& candidates, const std::string& jpath, const bcos::FileInfo& file,
                   std::vector<std::size_t>* changed, bcos::FileInfo* journal, std::uint8_t* const* scratch,
                   std::size_t scratch_count) {
  const std::size_t bs = block_bytes();
  const std::size_t spans = bs / kSpan;
  changed->clear();
  // Kept for the journal's checksum, which is written last: every entry's
  // head, and the checksums of its old content's spans. Reserved whole, so
  // that the pieces of a write can point into `heads`.
  std::vector<std::uint8_t> heads;
  heads.reserve(candidates.size() * head_bytes());
  std::vector<std::uint64_t> old_sums;
  old_sums.reserve(candidates.size() * spans);

  int err = 0;
  int jfd = -1;
  std::string temp;
  bool unread = false;  // the file's old contents could not be read
  bool ok = true;
  // The entries a few candidates at a time, each in its place, the journal
  // made at the first block that differs; the header, which holds the
  // checksum of them all, last. Nothing of the journal is seen before it is
  // synced and named, so the order of its writes is free.
  const OldSlots old(per_read(candidates), scratch, scratch_count);
  const std::size_t per = old.per();
  std::vector<std::size_t> differ;
  differ.reserve(per);
  std::vector<bcos::Piece> pieces;
  pieces.reserve(2 * per);
  for (std::size_t i = 0; ok && i < candidates.size(); i += per) {
    const std::size_t j = std::min(candidates.size(), i + per);
    if (!differing(fd, old_len, new_bytes, new_len, candidates, i, j, old.slots(), &differ, &err)) {
      ok = false;
      unread = true;
      break;
    }
    pieces.clear();
    const std::size_t first = changed->size();
    for (const std::size_t k : differ) {
      const std::size_t b = candidates[k];
      const std::uint8_t* slot = old.slots()[k - i];
      changed->push_back(b);
      heads.resize(heads.size() + head_bytes(), 0);
      std::uint8_t* head = heads.data() + heads.size() - head_bytes();
      put_head(kVersion, new_bytes, new_len, b, head);
      for (std::size_t u = 0; u < spans; ++u) old_sums.push_back(unit_checksum<kSpan>(slot + u * kSpan, g_best));
      pieces.push_back({head, head_bytes()});
      pieces.push_back({slot, bs});
    }
    if (pieces.empty()) continue;
    if (jfd < 0) {
      jfd = bcos::create_new(bc_io_step::journal_create, jpath, file.mode, &temp, &err);
      if (jfd < 0) {
        bcos::note(jpath, bcos::reason(err));
        return false;
      }
      // Whoever runs the commit, the journal is the file owner's to recover,
      // and lets no one write what the file does not let them write.
      ok = bcos::set_owner_and_mode(jfd, file.uid, file.gid, file.mode, &err);
    }
    ok = ok && bcos::write_pieces(bc_io_step::journal_write, jfd, pieces, kHeaderPage + first * entry_bytes(), &err);
  }
  if (ok && changed->empty()) return true;  // nothing differs: no journal was made

  std::array<std::uint8_t, kHeaderPage> header;
  if (ok) {
    put_header(kVersion, old_len, new_len, changed->size(), file, header.data());
    JournalSum sum(kHeaderPage + changed->size() * entry_bytes(), kVersion);
    sum.add_units(header.data(), kHeaderPage);  // the checksum field is still zero
    for (std::size_t e = 0; e < changed->size(); ++e) {
      sum.add_words(heads.data() + e * head_bytes(), head_bytes());
      for (std::size_t u = 0; u < spans; ++u) sum.add(old_sums[e * spans + u]);
    }
    put_le64(header.data() + kOffChecksum, sum.sum());
  }
  ok = ok && bcos::write_all(bc_io_step::journal_write, jfd, header.data(), kHeaderPage, 0, &err) &&
       bcos::sync(bc_io_step::journal_sync, jfd, &err) && bcos::info_fd(jfd, journal, &err) &&
       bcos::link_new(bc_io_step::journal_link, jfd, temp, jpath, &err);
  if (!ok) {
    if (jfd >= 0) bcos::drop_new(jfd, temp);
    // A read cut short because another program shortened the file is no
    // fault of the disk; the caller, which looks at the file again, says so.
    bcos::FileInfo now;
    int ignored = 0;
    const bool cut = unread && bcos::info_fd(fd, &now, &ignored) && now.size < old_len;
    if (!cut) {
      bcos::note(jpath, unread ? "cannot be written: the file's old contents cannot be read (" + bcos::reason(err) + ")"
                               : bcos::reason(err));
    }
    return false;
  }
  int ignored = 0;
  if (!bcos::close(bc_io_step::journal_close, jfd, &err) || !bcos::sync_directory_of(jpath, &err)) {
    bcos::note(jpath, bcos::reason(err));
    bcos::remove(jpath, &ignored);
    return false;
  }
  return true;
}

bool find_changed(int fd, std::size_t old_len, const std::uint8_t* new_bytes, std::size_t new_len,
                  const std::vector<std::size_t>& candidates, std::vector<std::size_t>* changed, int* err) {
  changed->clear();
  const OldSlots old(per_read(candidates), nullptr, 0);
  const std::size_t per = old.per();
  std::vector<std::size_t> differ;
  differ.reserve(per);
  for (std::size_t i = 0; i < candidates.size(); i += per) {
    const std::size_t j = std::min(candidates.size(), i + per);
    if (!differing(fd, old_len, new_bytes, new_len, candidates, i, j, old.slots(), &differ, err)) return false;
    for (const std::size_t k : differ) changed->push_back(candidates[k]);
  }
  return true;
}

bool undo(const std::string& jpath, const bcos::FileInfo& journal, int fd, int* err) {
  const int jfd = bcos::open_journal(jpath, err);
  if (jfd < 0) return false;
  // Only the journal this commit wrote is applied, whatever the name names now.
  bcos::FileInfo now;
  bool ok = bcos::info_fd(jfd, &now, err);
  if (ok && (now.dev != journal.dev || now.ino != journal.ino || !now.regular || now.size > longest_journal())) {
    *err = EIO;
    ok = false;
  }
  std::vector<std::uint8_t> b(ok ? static_cast<std::size_t>(now.size) : 0);
  ok = ok && (b.empty() || bcos::read_all(jfd, b.data(), b.size(), 0, err));
  bcos::close_quietly(jfd);
  if (ok && (!whole_v3(b) || get_le32(&b[kOffVersion]) != kVersion)) {
    *err = EIO;
    ok = false;
  }
  return ok && apply_to(fd, b, err);
}

Found classify(const std::string& jpath, const bcos::FileInfo& file, const std::uint8_t* now, std::size_t now_len) {
  Found f;
  bcos::FileInfo j;
  int err = 0;
  if (!bcos::info_path(jpath, false, &j, &err)) {
    if (err == ENOENT) return f;
    f.verdict = Verdict::unreadable;
    f.error = err;
    return f;
  }
  if (!j.regular) return verdict(Verdict::refuse, std::string("is ") + bcos::kind_of(j.mode) + ", not a journal");
  if (j.size > longest_journal()) return verdict(Verdict::refuse, "is too long to be a journal of a panel file");
  const int fd = bcos::open_journal(jpath, &err);
  if (fd < 0) {
    f.verdict = Verdict::unreadable;
    f.error = err;
    return f;
  }
  // What is read is what was opened, whatever the name names meanwhile.
  bool read = bcos::info_fd(fd, &j, &err) && j.regular && j.size <= longest_journal();
  if (read) {
    f.bytes.resize(static_cast<std::size_t>(j.size));
    read = f.bytes.empty() || bcos::read_all(fd, f.bytes.data(), f.bytes.size(), 0, &err);
  }
  bcos::close_quietly(fd);
  if (!read) {
    f.verdict = Verdict::unreadable;
    f.error = err != 0 ? err : EIO;
    return f;
  }
  std::vector<std::uint8_t> bytes = std::move(f.bytes);
  if (!bcos::may_write(j.uid, file)) {
    return verdict(Verdict::refuse, "was written by another user (user id " + std::to_string(j.uid) +
                                        "), who may not write the file, so it is not applied");
  }
  if ((j.mode & 0222 & ~file.mode) != 0) {
    return verdict(Verdict::refuse, "lets others write it where the file does not, so it is not applied");
  }
  if (whole_v3(bytes)) {
    f = compare_v3(bytes, now, now_len);
  } else if (whole_v1(bytes)) {
    const bool ours = get_le64(&bytes[kV1OffDevice]) == file.dev && get_le64(&bytes[kV1OffInode]) == file.ino;
    f = ours ? verdict(Verdict::roll_back, "") : verdict(Verdict::refuse, "is the journal of another file");
  } else if (looks_cut(bytes)) {
    f = check_cut(bytes, now, now_len);
  } else {
    f = verdict(Verdict::refuse, "is not a journal of this file; move it away if it is not needed");
  }
  f.bytes = std::move(bytes);
  return f;
}

bool settle(const std::string& path, const std::string& jpath, const Found& found, bool update) {
  int err = 0;
  switch (found.verdict) {
    case Verdict::none:
      return true;
    case Verdict::unreadable:
      if (found.error == ENAMETOOLONG) {
        if (!update) return true;  // no journal can exist under that name
        bcos::note(path, kNameTooLong);
      } else {
        bcos::note(jpath, bcos::reason(found.error));
      }
      return false;
    case Verdict::finished:
    case Verdict::untouched:
    case Verdict::cut_clean:
      if (!bcos::remove(jpath, &err)) {
        if (!update) return true;  // sound as it is: the next writer removes it
        bcos::note(jpath, "cannot be removed: " + bcos::reason(err));
        return false;
      }
      bcos::note(path, "removed " + jpath + ": " + found.why);
      return true;
    case Verdict::roll_back:
      if (!apply(path, found.bytes, &err)) {
        bcos::note(path, "an interrupted run must be undone from " + jpath + " first, and that failed: " +
                             bcos::reason(err));
        return false;
      }
      if (!bcos::remove(jpath, &err)) {
        // The file holds its old contents again, so the journal left beside
        // it is one of an untouched file: a reader may go on, and the next
        // writer removes it.
        bcos::note(path, "undid an interrupted run: its old contents were put back from " + jpath +
                             ", which cannot be removed: " + bcos::reason(err));
        return !update;
      }
      bcos::note(path, "undid an interrupted run: its old contents were put back from " + jpath +
                           ", which was removed");
      return true;
    case Verdict::refuse:
      bcos::note(path, "refused: " + jpath + " " + found.why + "; both are kept as they are");
      return false;
  }
  return false;
}

std::vector<std::uint8_t> version2(const std::uint8_t* old_bytes, std::size_t old_len, const std::uint8_t* new_bytes,
                                   std::size_t new_len, const std::vector<std::size_t>& blocks,
                                   const bcos::FileInfo& file) {
  Plan p;
  plan_as(kVersion2, old_bytes, old_len, new_bytes, new_len, blocks, file, &p);
  std::vector<std::uint8_t> j;
  j.reserve(p.size);
  for (const bcos::Piece& piece : p.pieces) j.insert(j.end(), piece.p, piece.p + piece.n);
  return j;
}

std::vector<std::uint8_t> version1(const std::uint8_t* old_bytes, std::size_t old_len,
                                   const std::vector<std::size_t>& blocks, const bcos::FileInfo& file) {
  const std::size_t bs = block_bytes();
  std::vector<std::size_t> old;
  for (const std::size_t b : blocks) {
    if (b * bs < old_len) old.push_back(b);
  }
  std::vector<std::uint8_t> j(kV1Header + old.size() * v1_entry_bytes(), 0);
  std::memcpy(j.data(), kMagic, sizeof kMagic);
  put_le32(&j[kOffVersion], kVersion1);
  put_le32(&j[kOffBlockSize], static_cast<std::uint32_t>(bs));
  put_le64(&j[kV1OffLength], old_len);
  put_le64(&j[kV1OffDevice], file.dev);
  put_le64(&j[kV1OffInode], file.ino);
  put_le32(&j[kV1OffCount], static_cast<std::uint32_t>(old.size()));
  for (std::size_t i = 0; i < old.size(); ++i) {
    std::uint8_t* e = &j[kV1Header + i * v1_entry_bytes()];
    put_le32(e, static_cast<std::uint32_t>(old[i]));
    std::memcpy(e + kV1Number, old_bytes + old[i] * bs, real_bytes(old_len, old[i] * bs, bs));
  }
  put_le64(&j[kV1OffChecksum], v1_journal_sum(j, kV1OffChecksum));
  return j;
}

}  // namespace bcjr
