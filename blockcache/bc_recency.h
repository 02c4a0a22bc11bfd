// Inside the block cache: what the pool tells replacement about use stamps,
// and the index-block epoch. Not for callers outside blockcache/.
//
// Use stamps are written only by the block cache: a fetch renews one, and
// bc_victim, bc_clear and a fresh pool set them to 0. Replacement keeps its
// own order of the buffers by their last fetch so that it need not scan the
// pool; these calls keep that order in step with the headers.
#pragma once

#include <cstdint>

// Block byte 0 of an index block, which the header's type copy repeats.
inline constexpr std::uint8_t kIndexLetter = 'I';

// Every buffer below `count` has just been given stamp 0 (a fresh pool, or
// pf_init with the use counter back at 0).
void bc_recency_reset(std::int16_t count);

// Buffer n has just been given stamp 0 by bc_clear.
void bc_recency_cleared(std::int16_t n);

// A buffer that held an index block has stopped holding it (see bc_index_epoch).
void bc_index_moved();
