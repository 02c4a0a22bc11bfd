// Block fetch and buffer replacement.
//
// Recency is a 16-bit use counter advanced by every successful fetch and
// copied into the fetched buffer's stamp; it skips 0, so a stamp of 0 always
// means "not fetched since cleared". The age of a buffer is the counter minus
// its stamp, modulo 65,536. Replacement takes the oldest clean, unpinned
// buffer the file may use (stamp 0 first, ties to the lowest number); the
// buffer fetched last has age 0 and is never taken. Nothing is written here.
#include "blockcache/bc.h"

namespace {

constexpr std::int16_t kNotFound = -1;
constexpr std::int16_t kNoOwner = -1;
constexpr std::uint16_t kNeverFetched = 0;

std::uint16_t g_use_counter = 0;

// Advances the use counter by one fetch, stepping over 0.
std::uint16_t next_use() {
  ++g_use_counter;
  if (g_use_counter == kNeverFetched) ++g_use_counter;
  return g_use_counter;
}

}  // namespace

std::int16_t bc_fetch(std::int16_t handle, std::int16_t block, std::int16_t* bufno) {
  std::int16_t n = bc_lookup(handle, block);
  bc_buf* b = nullptr;
  if (n == kNotFound) {
    n = bc_victim(handle);
    if (n < 0) {
      *bufno = n;
      return kBcNoVictim;
    }
    bc_buffer(n, &b, nullptr);
    // A reserved buffer stays reserved across reuse.
    const std::uint8_t reserve = b->h.reserve;
    bc_clear(n);
    b->h.reserve = reserve;
    if (bc_fileop("read", " ", handle, block, n) != kBcOk) {
      // A reservation keeps naming its file, so that closing the file still
      // finds and frees the buffer; otherwise it would be lost to every file.
      if (reserve == kReserved) b->h.owner = handle;
      *bufno = n;
      return kBcReadFailed;
    }
  } else {
    bc_buffer(n, &b, nullptr);
  }
  b->h.use_stamp = next_use();
  *bufno = n;
  return kBcOk;
}

std::int16_t bc_get(std::int16_t handle, std::int16_t block, std::int16_t* bufno) {
  return bc_fetch(handle, block, bufno);
}

std::int16_t bc_victim(std::int16_t handle) {
  std::int16_t best = kBcNoVictim;
  std::uint16_t best_age = 0;
  bc_buf* b = nullptr;
  for (std::int16_t n = 0; bc_buffer(n, &b, nullptr) == kBcOk; ++n) {
    const bc_header& h = b->h;
    if (h.dirty != kNo || h.pin != kNo) continue;
    if (h.reserve == kReserved && h.owner != handle) continue;
    if (h.use_stamp == kNeverFetched) {
      best = n;
      break;
    }
    const auto age = static_cast<std::uint16_t>(g_use_counter - h.use_stamp);
    if (age > best_age) {
      best_age = age;
      best = n;
    }
  }
  if (best == kBcNoVictim) return kBcNoVictim;

  bc_buffer(best, &b, nullptr);
  // Pin flag, reserve flag and block bytes stay as they were.
  b->h.dirty = kNo;
  b->h.type = kSpace;
  b->h.block_no = 0;
  b->h.use_stamp = kNeverFetched;
  b->h.owner = kNoOwner;
  return best;
}

std::uint16_t bc_use_counter() { return g_use_counter; }

void bc_set_use_counter(std::uint16_t value) { g_use_counter = value; }
