// Inside the block cache: the use counter, replacement's order of the buffers
// by their last fetch, the index-block epoch, and the pool's look-up and map
// entry forms that fetch and block input use. Not for callers outside
// blockcache/.
//
// Use stamps are written only by the block cache: a fetch renews one, and
// bc_victim, bc_clear and a fresh pool set them to 0. Replacement keeps its
// own order of the buffers by their last fetch so that it need not scan the
// pool; the calls below keep that order in step with the headers. This unit
// uses nothing of the pool or of fetch: the pool tells it of fresh buffers and
// clears, fetch of fetches, and fetch reads the order to choose a victim.
#pragma once

#include <array>
#include <cstdint>

#include "blockcache/bc.h"

// Block byte 0 of an index block, which the header's type copy repeats.
inline constexpr std::uint8_t kIndexLetter = 'I';

inline constexpr std::uint16_t kNeverFetched = 0;  // the stamp of a buffer not fetched since cleared
// The list below is a ring through one node past the buffers, which stands
// for both of its ends; a buffer not in the list has no older neighbour.
// Links are bytes, so that a link read is an index as it stands.
using bc_recency_link = std::uint8_t;
inline constexpr bc_recency_link kRecencyEnd = kMaxBuffers;
inline constexpr bc_recency_link kUnlisted = 0xFF;
static_assert(kMaxBuffers < kUnlisted);

using bc_recency_links = std::array<bc_recency_link, kMaxBuffers + 1>;

// Links of a list holding no buffer: the end node is its own neighbour.
constexpr bc_recency_links bc_recency_no_links() {
  bc_recency_links a{};
  for (bc_recency_link& x : a) x = kUnlisted;
  a[kRecencyEnd] = kRecencyEnd;
  return a;
}

// Replacement's order of the buffers, kept in step with their stamps.
struct bc_recency_order {
  bool trusted = false;  // the order matches the headers; false: scan
  std::uint64_t fetches = 0;
  // Buffers with stamp 0, one bit each.
  std::array<std::uint64_t, (kMaxBuffers + 63) / 64> unstamped{};
  // Buffers whose pin flag is 'y', one bit each: bc_pin and bc_unpin set and
  // clear it with the flag, bc_clear and a fresh order clear it. Of the
  // unstamped buffers replacement looks only at the unpinned ones (the index
  // blocks a file keeps pinned from opening to closing are never stamped).
  std::array<std::uint64_t, (kMaxBuffers + 63) / 64> pinned{};
  // Buffers with a stamp, doubly linked, oldest first: newer[kRecencyEnd] is
  // the oldest, older[kRecencyEnd] the newest (kRecencyEnd when the list is
  // empty), and the newest's newer neighbour is kRecencyEnd. older[n] is
  // kUnlisted exactly when buffer n is not in the list. With no ends to
  // test, a fetch moves its buffer to the newest end without a branch.
  bc_recency_links newer = bc_recency_no_links();
  bc_recency_links older = bc_recency_no_links();
  std::array<std::uint64_t, kMaxBuffers> fetched_at{};  // value of `fetches` at the buffer's last fetch
};

// The order, for bc_victim to read (and to distrust when a header disagrees).
bc_recency_order& bc_recency();

// Advances the use counter by one fetch, stepping over 0, and returns it.
std::uint16_t bc_recency_next_use();

// Buffer n, a buffer of the pool, was just fetched (it has the newest stamp).
void bc_recency_fetched(std::int16_t n);

// Every buffer below `count` has just been given stamp 0 (a fresh pool, or
// pf_init with the use counter back at 0).
void bc_recency_reset(std::int16_t count);

// Buffer n has just been given stamp 0 and is unpinned (bc_clear, bc_victim).
void bc_recency_cleared(std::int16_t n);

// The pool is gone: the order names no buffer and is not trusted (the next
// replacement scans, which makes the pool again).
void bc_recency_forget();

// Buffer n, a buffer of the pool, was just pinned (on true) or unpinned.
void bc_recency_pinned(std::int16_t n, bool on);

// A buffer that held an index block has stopped holding it (see bc_index_epoch).
void bc_index_moved();

// Buffer n's address, or nullptr when n is not a buffer of the pool (an
// absent pool has none): bc_buffer without making the pool, for callers that
// only ever meet a pool that is there.
bc_buf* bc_pool_buffer(std::int16_t n);

// bc_lookup that also hands out the buffer's address (*buf, set only when
// the block is held): the pool's side of a fetch that finds its block.
std::int16_t bc_held(std::int16_t handle, std::int16_t block, bc_buf** buf);

// bc_held as it answers for the file of the last look-up that found a map
// slot (the hot file): -1 for any other file, as for a block not held. Only
// a hot look-up is this cheap: a fetch tries it first.
std::int16_t bc_held_hot(std::int16_t handle, std::int16_t block, bc_buf** buf);

// The set form of bc_map with the block's bytes taken from `data` instead of
// from buffer `mode` (the block a "look" leaves where it lies): the same
// checks and results, the same entries recorded.
std::int16_t bc_map_bytes(std::int16_t mode, std::int16_t handle, std::int16_t block, const std::uint8_t* data);
