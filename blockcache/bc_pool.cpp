// The buffer pool: chunked allocation on first use, buffer addressing and
// reset, the block map and the block table.
//
// Invariants kept here:
//  - The pool is either absent (nothing allocated) or present with a block
//    table, a block map and `count` addressable buffers; presence is recorded
//    by `present`, not by chunk 0, so that a chunk 0 that received no memory
//    does not make every call allocate the whole pool again.
//  - Buffer n lies in the first chunk whose cumulative count exceeds n; no
//    buffer crosses the end of its chunk.
//  - Every allocation is freed with the release function paired with the
//    allocator that made it, whatever the allocator is at the time of the
//    reset.
//  - A map slot's block map, block table and first-fit index are made empty
//    when a file takes the slot, and read only through the slot a file
//    owns: a free slot's are never read, so a run of one file touches one
//    slot's memory and indexes one slot's table.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "blockcache/bc.h"
#include "blockcache/bc_recency.h"
#include "common/ut.h"
#include "common/ut_cpu.h"

// The dirty scans' 256-bit gathers: GCC and clang on 64-bit x86, not on
// Windows, whose builds cannot align the stack for 32-byte values kept there;
// there the plain passes serve, and the Windows tests run them.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32)
#define BC_GATHER 1
#include <immintrin.h>
#endif

namespace {

constexpr std::int16_t kBlockBytes = static_cast<std::int16_t>(sizeof(bc_buf::data));
constexpr std::int16_t kNoSlotOwner = -1;
constexpr std::int16_t kNoOwner = -1;
constexpr std::int32_t kNoHotHandle = INT32_MIN;  // matches no handle

// Block table entry: slot count word, fill word, type letter, one spare byte.
constexpr std::size_t kTableEntryBytes = 6;
constexpr std::size_t kTableSlotCount = 0;
constexpr std::size_t kTableFill = 2;
constexpr std::size_t kTableType = 4;

// The fields of a data block the block table copies.
constexpr std::uint8_t kDataBlockType = 'T';
constexpr std::int16_t kDataFillOffset = 1;
constexpr std::int16_t kDataSlotCountOffset = kBlockBytes - 2;

void* default_alloc(std::size_t n) { return std::malloc(n); }
void default_free(void* p) { std::free(p); }

struct Pool {
  bool present = false;
  std::uint8_t* chunks[kChunks] = {};
  std::int16_t cumulative[kChunks] = {};
  std::int16_t chunks_reached = 0;  // chunks the allocation loop went through
  std::int16_t count = 0;
  std::uint8_t* block_table = nullptr;
  std::uint8_t* block_map = nullptr;
  bool map_in_buffer = false;  // the block map lives in the buffer given up for it
  std::int16_t slot_owner[kMapSlots] = {};
  bc_free_fn release = nullptr;  // pairs with the allocator that made the pool
  bc_buf* address[kMaxBuffers] = {};  // buffer n's address, n < count (filled from the chunks)
  // The file whose slot was found last, its slot and its row of the block
  // map: nearly every look-up is for the same file as the one before. While
  // hot_handle is a handle, slot_owner[hot_slot] is that handle.
  std::int32_t hot_handle = kNoHotHandle;
  std::int16_t hot_slot = -1;
  std::uint8_t* hot_row = nullptr;
  // Where each buffer's header lies from buffer 0's, so that the dirty scan
  // reads eight headers at once; 0 (buffer 0's) past the count. Made only
  // when the processor can gather (AVX2) and every buffer lies within reach
  // of a 32-bit offset.
  bool header_offsets = false;
  alignas(32) std::int32_t header_offset[kMaxBuffers] = {};
};
static_assert(kMaxBuffers % 8 == 0, "the dirty scan reads the header offsets eight at a time");

Pool g_pool;
bc_alloc_fn g_alloc = default_alloc;
bc_free_fn g_free = default_free;

// Address of buffer n of the pool, or nullptr when n is not one of its buffers.
bc_buf* buffer_at(std::int16_t n) {
  if (!g_pool.present || n < 0 || n > g_pool.count - 1) return nullptr;
  return g_pool.address[n];
}

// Address of buffer n worked out from the chunks (n < count).
bc_buf* chunk_address(std::int16_t n) {
  std::int16_t base = 0;
  for (std::int16_t i = 0; i < g_pool.chunks_reached; ++i) {
    if (g_pool.cumulative[i] > n) {
      const std::size_t offset = static_cast<std::size_t>(n - base) * kBufferBytes;
      return reinterpret_cast<bc_buf*>(g_pool.chunks[i] + offset);
    }
    base = g_pool.cumulative[i];
  }
  return nullptr;
}

void clear_header(bc_header* h) {
  h->dirty = kNo;
  h->type = kSpace;
  h->owner = kNoOwner;
  h->pin = kNo;
  h->block_no = 0;
  h->use_stamp = 0;
  h->reserve = kSpace;
}

std::uint32_t g_index_epoch = 0;

void free_pool() {
  ++g_index_epoch;
  if (g_pool.release != nullptr) {
    for (std::uint8_t* chunk : g_pool.chunks) {
      if (chunk != nullptr) g_pool.release(chunk);
    }
    if (g_pool.block_map != nullptr && !g_pool.map_in_buffer) g_pool.release(g_pool.block_map);
    if (g_pool.block_table != nullptr) g_pool.release(g_pool.block_table);
  }
  g_pool = Pool{};
  bc_recency_forget();  // it holds addresses of headers in the chunks
}

bool processor_gathers();

// The header offsets of the pool's buffers (see Pool), once they are addressed.
void set_header_offsets(Pool* p) {
  p->header_offsets = p->count > 0 && processor_gathers();
  // Past the count, buffer 0's (see dirty_set_gathered).
  for (std::int32_t& d : p->header_offset) d = 0;
  for (std::int16_t n = 0; n < p->count; ++n) {
    const auto d = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p->address[n]) -
                                             reinterpret_cast<std::uintptr_t>(p->address[0]));
    if (d < INT32_MIN || d > INT32_MAX) p->header_offsets = false;
    p->header_offset[n] = static_cast<std::int32_t>(d);
  }
}

// Allocates the pool: block table, up to five chunks of up to 16 buffers,
// block map. Returns false (and leaves the pool absent) when the block table
// cannot be had, or when there is neither a block map nor a buffer to hold it.
// Once a run: kept out of the look-ups that test for it.
[[gnu::noinline]] bool allocate_pool() {
  Pool& p = g_pool;
  p.release = g_free;
  p.block_table = static_cast<std::uint8_t*>(g_alloc(kBlockTableBytes));
  if (p.block_table == nullptr) {
    p = Pool{};
    return false;
  }
  p.count = 0;

  for (std::int16_t j = 0; j < kChunks; ++j) {
    std::int16_t f = kChunkBuffers;
    while (p.chunks[j] == nullptr && f > 0) {
      p.chunks[j] = static_cast<std::uint8_t*>(g_alloc(static_cast<std::size_t>(f) * kBufferBytes));
      if (p.chunks[j] == nullptr) --f;
    }
    p.count = static_cast<std::int16_t>(p.count + f);
    p.cumulative[j] = p.count;
    p.chunks_reached = static_cast<std::int16_t>(j + 1);
    // A short chunk 0, even an empty one, does not end the loop.
    if (f < kChunkBuffers && j > 0) break;
  }
  p.present = true;  // buffers are addressable from here on
  for (std::int16_t n = 0; n < p.count; ++n) p.address[n] = chunk_address(n);

  p.block_map = static_cast<std::uint8_t*>(g_alloc(kBlockMapBytes));
  if (p.block_map == nullptr) {
    // Give up the last buffer to hold the block map; its number is never handed out.
    bc_buf* last = buffer_at(static_cast<std::int16_t>(p.count - 1));
    if (last == nullptr) {
      free_pool();
      return false;
    }
    static_assert(kBufferBytes >= kBlockMapBytes);
    p.block_map = reinterpret_cast<std::uint8_t*>(last);
    p.map_in_buffer = true;
    p.count = static_cast<std::int16_t>(p.count - 1);
    std::int16_t& last_cumulative = p.cumulative[p.chunks_reached - 1];
    last_cumulative = static_cast<std::int16_t>(last_cumulative - 1);
  }
  for (std::int16_t& owner : p.slot_owner) owner = kNoSlotOwner;
  set_header_offsets(&p);  // the count is final: the block map has its memory

  // Fresh memory holds no block: give every buffer a cleared header.
  for (std::int16_t n = 0; n < p.count; ++n) {
    bc_buf* b = buffer_at(n);
    clear_header(&b->h);
    std::memset(b->data, kSpace, sizeof b->data);
  }
  bc_recency_reset(p.count);
  ++g_index_epoch;
  return true;
}

bool pool_ready() { return g_pool.present || allocate_pool(); }

std::uint8_t* map_entry(std::int16_t slot, std::int16_t block);

// The map slot owned by `handle`, or -1, when it is not the hot one.
[[gnu::noinline]] std::int16_t find_cold_slot(std::int16_t handle) {
  if (handle == kNoSlotOwner) return -1;
  for (std::int16_t s = 0; s < kMapSlots; ++s) {
    if (g_pool.slot_owner[s] == handle) {
      g_pool.hot_handle = handle;
      g_pool.hot_slot = s;
      g_pool.hot_row = map_entry(s, 0);
      return s;
    }
  }
  return -1;
}

// The map slot owned by `handle`, or -1.
std::int16_t find_slot(std::int16_t handle) {
  if (handle == g_pool.hot_handle) [[likely]] return g_pool.hot_slot;
  return find_cold_slot(handle);
}

void clear_slot(std::int16_t slot);

std::int16_t take_slot(std::int16_t handle) {
  if (handle == kNoSlotOwner) return -1;
  for (std::int16_t s = 0; s < kMapSlots; ++s) {
    if (g_pool.slot_owner[s] == kNoSlotOwner) {
      g_pool.slot_owner[s] = handle;
      clear_slot(s);
      return s;
    }
  }
  return -1;
}

bool block_in_range(std::int16_t block) { return block >= 0 && block < kMaxBlocks; }

// b when its header says it holds `block` of `handle`, else nullptr.
bc_buf* held_by(bc_buf* b, std::int16_t handle, std::int16_t block) {
  return b->h.owner == handle && b->h.block_no == block ? b : nullptr;
}

std::uint8_t* map_entry(std::int16_t slot, std::int16_t block) {
  return g_pool.block_map + static_cast<std::size_t>(slot) * kMaxBlocks + static_cast<std::size_t>(block);
}

std::uint8_t* table_entry(std::int16_t slot, std::int16_t block) {
  return g_pool.block_table +
         (static_cast<std::size_t>(slot) * kMaxBlocks + static_cast<std::size_t>(block)) * kTableEntryBytes;
}

// The first fit's index over each map slot's block table: a tree of minimums
// over one key per block, so that the first block whose key is at most a
// limit is found in a descent instead of a pass. A block's key is the weight
// 2 * slot count + fill of a data block, kNoEntryKey for a block with no
// entry (which ends a first fit, whatever the limit), and kNotDataKey for
// every other block, block 0 and the leaves past the last block (never
// chosen). Kept in step with the table wherever an entry changes.
constexpr std::size_t kFitLeaves = 256;
static_assert(kFitLeaves >= static_cast<std::size_t>(kMaxBlocks));
constexpr std::int32_t kNoEntryKey = INT32_MIN;
constexpr std::int32_t kNotDataKey = INT32_MAX;
using FitTree = std::array<std::int32_t, 2 * kFitLeaves>;  // node i has children 2i, 2i+1; leaves from kFitLeaves
std::array<FitTree, kMapSlots> g_fit;

std::int32_t fit_key(std::int16_t slot, std::size_t block) {
  if (block == 0 || block >= static_cast<std::size_t>(kMaxBlocks)) return kNotDataKey;
  const std::uint8_t* e = table_entry(slot, static_cast<std::int16_t>(block));
  if (e[kTableType] == 0) return kNoEntryKey;
  if (e[kTableType] != kDataBlockType) return kNotDataKey;
  return 2 * std::int32_t{get_le16(e + kTableSlotCount)} + std::int32_t{get_le16(e + kTableFill)};
}

// The entry of `block` changed.
void fit_update(std::int16_t slot, std::int16_t block) {
  FitTree& t = g_fit[static_cast<std::size_t>(slot)];
  std::size_t i = kFitLeaves + static_cast<std::size_t>(block);
  const std::int32_t key = fit_key(slot, static_cast<std::size_t>(block));
  if (t[i] == key) return;
  t[i] = key;
  // A node whose minimum stays as it was leaves every node above it as it was.
  for (i /= 2; i >= 1; i /= 2) {
    const std::int32_t m = std::min(t[2 * i], t[2 * i + 1]);
    if (t[i] == m) return;
    t[i] = m;
  }
}

// Every entry of the slot was just emptied: its tree is then the same for
// every slot, built once (from the keys of empty entries) and copied.
void fit_clear(std::int16_t slot) {
  static const FitTree empty = [] {
    FitTree t{};
    for (std::size_t b = 0; b < kFitLeaves; ++b) {
      t[kFitLeaves + b] = b == 0 || b >= static_cast<std::size_t>(kMaxBlocks) ? kNotDataKey : kNoEntryKey;
    }
    for (std::size_t i = kFitLeaves - 1; i >= 1; --i) t[i] = std::min(t[2 * i], t[2 * i + 1]);
    return t;
  }();
  g_fit[static_cast<std::size_t>(slot)] = empty;
}

// The slot just taken holds nothing: no buffer for any block, no entry.
void clear_slot(std::int16_t slot) {
  std::memset(map_entry(slot, 0), kNoBuffer, kMaxBlocks);
  std::memset(table_entry(slot, 0), 0, kMaxBlocks * kTableEntryBytes);
  fit_clear(slot);
}

}  // namespace

std::int16_t pf_init() {
  // A file still open from an earlier start is dropped as the end of a
  // process would drop it: its changes are not committed.
  bc_store_close_all();
  bc_filetab(nullptr, nullptr, "int");
  // A pool made here is cleared as it is made; one made earlier is cleared now.
  const bool fresh = !g_pool.present;
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  for (std::int16_t n = 0; bc_buffer(n, &b, &size) == kBcOk; ++n) {
    if (!fresh) bc_clear(n);
    b->data[0] = 0;
    b->data[1] = 0;
  }
  bc_set_use_counter(0);
  bc_recency_reset(bc_buffer_count());
  ++g_index_epoch;
  return kBcOk;
}

namespace {

// bc_buffer of a number that is no buffer of the pool, or before the pool
// exists: allocates it then, and answers.
[[gnu::noinline]] std::int16_t buffer_or_pool(std::int16_t n, bc_buf** buf, std::int16_t* size) {
  if (g_pool.present || !allocate_pool()) return kBcFail;
  return bc_buffer(n, buf, size);
}

}  // namespace

std::int16_t bc_buffer(std::int16_t n, bc_buf** buf, std::int16_t* size) {
  // Called for nearly every block access: one comparison tells a buffer of
  // the pool, since an absent pool has the count 0 (and a negative n is
  // a large unsigned one); every buffer below the count has its address.
  if (static_cast<std::uint16_t>(n) >= static_cast<std::uint16_t>(g_pool.count)) [[unlikely]] {
    return buffer_or_pool(n, buf, size);
  }
  if (buf != nullptr) *buf = g_pool.address[n];
  if (size != nullptr) *size = kBlockBytes;
  return kBcOk;
}

bc_buf* bc_pool_buffer(std::int16_t n) {
  // An absent pool has the count 0.
  return static_cast<std::uint16_t>(n) < static_cast<std::uint16_t>(g_pool.count) ? g_pool.address[n] : nullptr;
}

std::int16_t bc_block_size() { return kBlockBytes; }

namespace {

// The first 32 bits of a header are its dirty flag, type letter and owner.
constexpr std::uint32_t kDirtyOwnerBits = 0xFFFF00FF;

#ifdef BC_GATHER
// Asked once, at start-up. A pool made before (by another unit's start-up,
// which none does) would scan one header at a time: the same answers.
const bool g_gathers = ut_avx2_usable();

bool processor_gathers() { return g_gathers; }

// bc_dirty_set of a pool with header offsets: each group of eight buffers is
// gathered and compared once, and its eight answers are the group's byte of
// the set (eight groups fill a word). Every group of the largest pool is
// gathered, so that the loop unrolls whole: the offsets past the count name
// buffer 0, whose header is read to no purpose, and the bits of those lanes
// are cleared at the end.
__attribute__((target("avx2"))) void dirty_set_gathered(std::int16_t handle, bc_buffer_set* set) {
  constexpr int kWords = static_cast<int>(std::size(bc_buffer_set{}.words));
  const auto want = std::uint32_t{kYes} | std::uint32_t{static_cast<std::uint16_t>(handle)} << 16;
  const __m256i wanted = _mm256_set1_epi32(static_cast<std::int32_t>(want));
  const __m256i kept = _mm256_set1_epi32(static_cast<std::int32_t>(kDirtyOwnerBits));
  const auto* base = reinterpret_cast<const int*>(g_pool.address[0]);
  const auto* offsets = reinterpret_cast<const __m256i*>(g_pool.header_offset);
  std::uint64_t words[kWords] = {};
#pragma GCC unroll 16
  for (int g = 0; g < kMaxBuffers / 8; ++g) {
    const __m256i h = _mm256_i32gather_epi32(base, _mm256_load_si256(offsets + g), 1);
    const __m256i same = _mm256_cmpeq_epi32(_mm256_and_si256(h, kept), wanted);
    const auto bits = static_cast<std::uint64_t>(_mm256_movemask_ps(_mm256_castsi256_ps(same)));
    words[g / 8] |= bits << (8 * (g % 8));
  }
  const int count = g_pool.count;
  for (int w = 0; w < kWords; ++w) {
    const int in_word = std::clamp(count - 64 * w, 0, 64);  // buffers of the pool this word names
    set->words[w] = in_word == 64 ? words[w] : words[w] & ((std::uint64_t{1} << in_word) - 1);
  }
}
#else
bool processor_gathers() { return false; }
void dirty_set_gathered(std::int16_t, bc_buffer_set*) {}
#endif

}  // namespace

// A flush takes its buffers from bc_dirty_set; this one-at-a-time search is
// its plain definition.
std::int16_t bc_next_dirty(std::int16_t handle, std::int16_t from) { return bc_next_dirty_scan(handle, from); }

std::int16_t bc_next_dirty_scan(std::int16_t handle, std::int16_t from) {
  if (!pool_ready()) return -1;
  // The loop is unrolled, and looks at the owner only of a buffer that is dirty.
  const std::int16_t count = g_pool.count;
#pragma GCC unroll 4
  for (std::int16_t n = from < 0 ? 0 : from; n < count; ++n) {
    const bc_header& h = g_pool.address[n]->h;
    if (h.dirty == kYes && h.owner == handle) [[unlikely]] return n;
  }
  return -1;
}

void bc_dirty_set(std::int16_t handle, bc_buffer_set* set) {
  // Offsets are made only with the pool.
  if (g_pool.header_offsets) [[likely]] {
    dirty_set_gathered(handle, set);
    return;
  }
  for (std::uint64_t& w : set->words) w = 0;
  if (!pool_ready()) return;  // as the scan does: a pool made here holds nothing changed
  const std::int16_t count = g_pool.count;
  for (std::int16_t n = 0; n < count; ++n) {
    const bc_header& h = g_pool.address[n]->h;
    if (h.dirty == kYes && h.owner == handle) set->words[n / 64] |= std::uint64_t{1} << (n % 64);
  }
}

std::int16_t bc_buffer_count() {
  if (!pool_ready()) return 0;
  return g_pool.count;
}

namespace {

// Buffer n (at b) stops holding its block: the header bc_clear leaves, the
// bytes as they are.
void release(std::int16_t n, bc_buf* b) {
  if (b->h.type == kIndexLetter || b->data[0] == kIndexLetter) ++g_index_epoch;
  clear_header(&b->h);
  bc_recency_cleared(n);
}

}  // namespace

std::int16_t bc_clear(std::int16_t n) {
  bc_buf* b = nullptr;
  if (bc_buffer(n, &b, nullptr) != kBcOk) return kBcFail;
  release(n, b);
  std::memset(b->data, kSpace, sizeof b->data);
  return kBcOk;
}

std::int16_t bc_lend(std::int16_t handle, std::int16_t want, std::int16_t* lent, std::uint8_t** bytes) {
  if (!g_pool.present) return 0;
  std::int16_t given = 0;
  for (std::int16_t n = 0; n < g_pool.count && given < want; ++n) {
    bc_buf* b = g_pool.address[n];
    const bc_header& h = b->h;
    const bool spare = h.owner == kNoOwner || (h.owner == handle && h.dirty != kYes);
    if (!spare || h.pin == kYes || h.reserve == kReserved) continue;
    release(n, b);
    lent[given] = n;
    bytes[given] = b->data;
    ++given;
  }
  return given;
}

namespace {

// The pin flag and replacement's record of it change together.
std::int16_t set_pin(std::int16_t n, bool on) {
  bc_buf* b = nullptr;
  if (bc_buffer(n, &b, nullptr) != kBcOk) return kBcFail;
  b->h.pin = on ? kYes : kNo;
  bc_recency_pinned(n, on);
  return kBcOk;
}

}  // namespace

std::int16_t bc_pin(std::int16_t n) { return set_pin(n, true); }

std::int16_t bc_unpin(std::int16_t n) { return set_pin(n, false); }

bool bc_pins_in_step() {
  const bc_recency_order& order = bc_recency();
  for (std::int16_t n = 0; n < g_pool.count; ++n) {
    const bool recorded = (order.pinned[static_cast<std::size_t>(n) / 64] >> (n % 64) & 1) != 0;
    if (recorded != (g_pool.address[n]->h.pin == kYes)) return false;
  }
  return true;
}

namespace {
[[gnu::always_inline]] inline std::int16_t map_set(std::int16_t mode, std::int16_t handle, std::int16_t block,
                                                   const std::uint8_t* data);
}  // namespace

std::int16_t bc_map(std::int16_t mode, std::int16_t handle, std::int16_t block) {
  if (!pool_ready()) return kBcFail;

  if (mode < -1) {  // release
    const std::int16_t slot = find_slot(handle);
    if (slot < 0) return kBcFail;
    g_pool.slot_owner[slot] = kNoSlotOwner;  // emptied when it is taken again
    g_pool.hot_handle = kNoHotHandle;
    return kBcOk;
  }

  if (!block_in_range(block)) return kBcFail;

  if (mode == -1) {  // look up; the map is a hint, the header decides
    const std::int16_t slot = find_slot(handle);
    if (slot < 0) return kBcFail;
    const std::int16_t b = *map_entry(slot, block);
    const bc_buf* buf = buffer_at(b);
    if (buf == nullptr || buf->h.owner != handle || buf->h.block_no != block) return kBcFail;
    return b;
  }

  // set: buffer `mode` now holds `block`
  const bc_buf* buf = buffer_at(mode);
  if (buf == nullptr) return kBcFail;
  return map_set(mode, handle, block, buf->data);
}

std::int16_t bc_map_bytes(std::int16_t mode, std::int16_t handle, std::int16_t block, const std::uint8_t* data) {
  if (!pool_ready() || !block_in_range(block) || buffer_at(mode) == nullptr) return kBcFail;
  return map_set(mode, handle, block, data);
}

namespace {

// The set form of bc_map, its pool, block and buffer checked, with the
// block's bytes at data. Everything else is checked before a slot is taken.
inline std::int16_t map_set(std::int16_t mode, std::int16_t handle, std::int16_t block, const std::uint8_t* data) {
  std::int16_t slot = find_slot(handle);
  if (slot < 0) slot = take_slot(handle);
  if (slot < 0) return kBcFail;
  // A block that moves away from a buffer still holding it leaves that
  // buffer a stale copy: any index block found there is no longer found.
  const std::uint8_t before = *map_entry(slot, block);
  if (before != mode) {
    const bc_buf* old = buffer_at(before);
    if (old != nullptr && old->h.owner == handle && old->h.block_no == block) ++g_index_epoch;
  }
  *map_entry(slot, block) = static_cast<std::uint8_t>(mode);
  std::uint8_t* e = table_entry(slot, block);
  e[kTableType] = data[0];
  if (data[0] == kDataBlockType) {
    put_le16(e + kTableSlotCount, get_le16(data + kDataSlotCountOffset));
    put_le16(e + kTableFill, get_le16(data + kDataFillOffset));
  }
  fit_update(slot, block);
  return kBcOk;
}

}  // namespace

// The look-up form of bc_map, on its own so that it stays small: a key
// search calls it for every index block it walks past.
std::int16_t bc_lookup(std::int16_t handle, std::int16_t block) {
  bc_buf* b = nullptr;
  return bc_held(handle, block, &b);
}

namespace {

// bc_held for a file that is not the hot one: makes the pool when it is
// absent, as every look-up does, and the file's slot the hot one.
[[gnu::noinline]] std::int16_t held_cold(std::int16_t handle, std::int16_t block, bc_buf** buf) {
  if (!pool_ready() || find_slot(handle) < 0) return kBcFail;
  return bc_held_hot(handle, block, buf);
}

}  // namespace

std::int16_t bc_held(std::int16_t handle, std::int16_t block, bc_buf** buf) {
  if (handle != g_pool.hot_handle) [[unlikely]] return held_cold(handle, block, buf);
  return bc_held_hot(handle, block, buf);
}

std::int16_t bc_held_hot(std::int16_t handle, std::int16_t block, bc_buf** buf) {
  // A hot handle has a slot, so the pool is present.
  if (handle != g_pool.hot_handle) [[unlikely]] return kBcFail;
  if (!block_in_range(block)) return kBcFail;
  // A map entry of kNoBuffer is past every buffer number, so one comparison
  // refuses it and every stale number alike.
  // The count is at most kMaxBuffers, so its low byte is the count.
  static_assert(kMaxBuffers < 256);
  const std::uint8_t n = g_pool.hot_row[block];
  if (n >= static_cast<std::uint8_t>(g_pool.count)) return kBcFail;
  bc_buf* b = held_by(g_pool.address[n], handle, block);
  if (b == nullptr) return kBcFail;
  *buf = b;
  return n;
}

std::int16_t bc_blockinfo(std::int16_t handle, std::int16_t block, std::uint8_t* type,
                          std::int16_t* slot_count, std::int16_t* fill) {
  constexpr std::int16_t kNone = 1;
  if (!pool_ready()) return kNone;
  const std::int16_t slot = find_slot(handle);
  if (slot < 0 || !block_in_range(block)) return kNone;
  const std::uint8_t* e = table_entry(slot, block);
  if (e[kTableType] == 0) return kNone;
  if (type != nullptr) *type = e[kTableType];
  if (slot_count != nullptr) *slot_count = get_le16(e + kTableSlotCount);
  if (fill != nullptr) *fill = get_le16(e + kTableFill);
  return kBcOk;
}

void bc_first_room(std::int16_t handle, std::int32_t limit, std::int16_t* found, std::int16_t* unknown) {
  *found = -1;
  *unknown = 1;
  if (!pool_ready()) return;
  const std::int16_t slot = find_slot(handle);
  if (slot < 0) return;
  const FitTree& t = g_fit[static_cast<std::size_t>(slot)];
  *unknown = kMaxBlocks;
  if (t[1] > limit) return;
  std::size_t i = 1;
  while (i < kFitLeaves) i = t[2 * i] <= limit ? 2 * i : 2 * i + 1;
  const auto block = static_cast<std::int16_t>(i - kFitLeaves);
  if (t[i] == kNoEntryKey) {
    *unknown = block;
  } else {
    *found = block;
  }
}

void bc_set_allocator(bc_alloc_fn alloc, bc_free_fn release) {
  if (alloc == nullptr || release == nullptr) {
    g_alloc = default_alloc;
    g_free = default_free;
  } else {
    g_alloc = alloc;
    g_free = release;
  }
}

void bc_reset_pool() { free_pool(); }

void bc_index_moved() { ++g_index_epoch; }

std::uint32_t bc_index_epoch() { return g_index_epoch; }
