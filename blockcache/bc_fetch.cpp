// Block fetch and buffer replacement.
//
// Recency is a 16-bit use counter advanced by every successful fetch and
// copied into the fetched buffer's stamp; it skips 0, so a stamp of 0 always
// means "not fetched since cleared". The age of a buffer is the counter minus
// its stamp, modulo 65,536. Replacement takes the oldest clean, unpinned
// buffer the file may use (stamp 0 first, ties to the lowest number); the
// buffer fetched last has age 0 and is never taken. Nothing is written here.
//
// Replacement does not scan the pool for that buffer. It keeps:
//  - the set of buffers whose stamp is 0, looked at in buffer order, less
//    the set of pinned buffers (bc_pin and bc_unpin keep it);
//  - the other buffers in a list ordered by their last fetch, oldest first,
//    each with the fetch's sequence number (a count that never wraps).
// Of two buffers fetched within the last 32,768 fetches the one fetched
// earlier has the strictly greater age, since the counter advances at least
// once per fetch and cannot wrap in that span; no two such buffers share an
// age. So when the oldest buffer of the list that the file may use was
// fetched within that span, it is the one the scan would choose. Otherwise,
// and whenever the use counter was set from outside (a test hook), the plain
// scan decides.
#include <bit>

#include "blockcache/bc.h"
#include "blockcache/bc_recency.h"

namespace {

constexpr std::int16_t kNotFound = -1;
constexpr std::int16_t kNoOwner = -1;

// Fetches after which a buffer's age may have wrapped past that of a buffer
// fetched later; well below the 65,535 steps of a full counter cycle.
constexpr std::uint64_t kOrderSpan = 32768;

// Whether buffer b may be handed to `handle`: clean, unpinned, and not set
// aside for another file.
bool may_take(const bc_header& h, std::int16_t handle) {
  if (h.dirty != kNo || h.pin != kNo) return false;
  return h.reserve != kReserved || h.owner == handle;
}

// The choice by the order kept above; kNotFound when the plain scan must decide.
std::int16_t ordered_choice(std::int16_t handle) {
  bc_recency_order& order = bc_recency();
  // A pinned buffer is one no file may take: of the unstamped buffers only
  // the others are looked at. The flag is still read below, with the others.
  for (std::size_t w = 0; w < order.unstamped.size(); ++w) {
    for (std::uint64_t bits = order.unstamped[w] & ~order.pinned[w]; bits != 0; bits &= bits - 1) {
      const auto n = static_cast<std::int16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      const bc_buf* b = bc_pool_buffer(n);
      if (b == nullptr) return kNotFound;
      if (b->h.use_stamp != kNeverFetched) {  // written from outside
        order.trusted = false;
        return kNotFound;
      }
      if (may_take(b->h, handle)) return n;
    }
  }
  for (std::int16_t n = order.newer[kRecencyEnd]; n != kRecencyEnd; n = order.newer[static_cast<std::size_t>(n)]) {
    const bc_buf* b = bc_pool_buffer(n);
    if (b == nullptr || b->h.use_stamp == kNeverFetched) {
      order.trusted = false;
      return kNotFound;
    }
    if (!may_take(b->h, handle)) continue;
    const std::uint64_t since = order.fetches - order.fetched_at[static_cast<std::size_t>(n)];
    if (since > kOrderSpan) return kNotFound;
    // Fetched last: age 0, and every buffer it may take is newer still.
    return since == 0 ? kBcNoVictim : n;
  }
  return kBcNoVictim;
}

}  // namespace

std::int16_t bc_victim_scan(std::int16_t handle) {
  std::int16_t best = kBcNoVictim;
  std::uint16_t best_age = 0;
  bc_buf* b = nullptr;
  for (std::int16_t n = 0; bc_buffer(n, &b, nullptr) == kBcOk; ++n) {
    const bc_header& h = b->h;
    if (!may_take(h, handle)) continue;
    if (h.use_stamp == kNeverFetched) return n;
    const auto age = static_cast<std::uint16_t>(bc_use_counter() - h.use_stamp);
    if (age > best_age) {
      best_age = age;
      best = n;
    }
  }
  return best;
}

namespace {

// Buffer n has just received its block: the newest stamp.
void stamp_fetched(bc_buf* b, std::int16_t n) {
  b->h.use_stamp = bc_recency_next_use();
  bc_recency_fetched(n);
}

// bc_fetch of a block that no buffer holds: a victim receives it.
[[gnu::noinline]] std::int16_t fetch_missing(std::int16_t handle, std::int16_t block, std::int16_t* bufno) {
  const std::int16_t n = bc_victim(handle);
  if (n < 0) {
    *bufno = n;
    return kBcNoVictim;
  }
  bc_buf* b = nullptr;
  bc_buffer(n, &b, nullptr);
  // bc_victim has reset the header (the buffer was unpinned, and a
  // reserved buffer stays reserved across reuse). The block bytes are not
  // cleared first: a read that succeeds writes every one of them, and one
  // that fails leaves the buffer cleared below.
  const std::uint8_t reserve = b->h.reserve;
  if (bc_fileop("read", " ", handle, block, n) != kBcOk) {
    bc_clear(n);
    b->h.reserve = reserve;
    // A reservation keeps naming its file, so that closing the file still
    // finds and frees the buffer; otherwise it would be lost to every file.
    if (reserve == kReserved) b->h.owner = handle;
    *bufno = n;
    return kBcReadFailed;
  }
  stamp_fetched(b, n);
  *bufno = n;
  return kBcOk;
}

// bc_fetch of a block that is not held in a buffer by the hot file (see
// bc_held_hot): the full look-up, then the stamp or a victim.
[[gnu::noinline]] std::int16_t fetch_cold(std::int16_t handle, std::int16_t block, std::int16_t* bufno) {
  bc_buf* b = nullptr;
  const std::int16_t n = bc_held(handle, block, &b);
  if (n == kNotFound) return fetch_missing(handle, block, bufno);
  stamp_fetched(b, n);
  *bufno = n;
  return kBcOk;
}

}  // namespace

// Nearly every fetch finds its block held by the file fetched from last:
// that path is kept to the look-up and the stamp, with both inlined here
// (flatten), and everything else apart.
[[gnu::flatten]] std::int16_t bc_fetch(std::int16_t handle, std::int16_t block, std::int16_t* bufno) {
  bc_buf* b = nullptr;
  const std::int16_t n = bc_held_hot(handle, block, &b);
  if (n == kNotFound) [[unlikely]] return fetch_cold(handle, block, bufno);
  stamp_fetched(b, n);
  *bufno = n;
  return kBcOk;
}

[[gnu::flatten]] std::int16_t bc_get(std::int16_t handle, std::int16_t block, std::int16_t* bufno) {
  return bc_fetch(handle, block, bufno);
}

namespace {

// bc_fetch_buf past the hot look-up: the pool gives the address of the
// buffer the fetch settled on. Apart, so that the hit saves no registers.
[[gnu::noinline]] std::int16_t fetch_cold_buf(std::int16_t handle, std::int16_t block, std::int16_t* bufno,
                                              bc_buf** buf) {
  const std::int16_t rc = fetch_cold(handle, block, bufno);
  if (rc == kBcOk) *buf = bc_pool_buffer(*bufno);
  return rc;
}

}  // namespace

// bc_fetch's paths, the hit keeping the address its look-up found.
[[gnu::flatten]] std::int16_t bc_fetch_buf(std::int16_t handle, std::int16_t block, std::int16_t* bufno,
                                           bc_buf** buf) {
  bc_buf* b = nullptr;
  const std::int16_t n = bc_held_hot(handle, block, &b);
  if (n == kNotFound) [[unlikely]] return fetch_cold_buf(handle, block, bufno, buf);
  stamp_fetched(b, n);
  *bufno = n;
  *buf = b;
  return kBcOk;
}

namespace {

// The plain scan's choice, when the order cannot tell: kept out of
// bc_victim, which nearly always has the order's choice.
[[gnu::noinline]] std::int16_t scanned_choice(std::int16_t handle) { return bc_victim_scan(handle); }

}  // namespace

std::int16_t bc_victim(std::int16_t handle) {
  std::int16_t best = bc_recency().trusted ? ordered_choice(handle) : kNotFound;
  if (best == kNotFound) best = scanned_choice(handle);
  if (best == kBcNoVictim) return kBcNoVictim;

  bc_buf* b = bc_pool_buffer(best);  // the choice is a buffer of the pool
  if (b->h.type == kIndexLetter || b->data[0] == kIndexLetter) bc_index_moved();
  // Pin flag, reserve flag and block bytes stay as they were.
  b->h.dirty = kNo;
  b->h.type = kSpace;
  b->h.block_no = 0;
  b->h.use_stamp = kNeverFetched;
  b->h.owner = kNoOwner;
  bc_recency_cleared(best);
  return best;
}
