// The use counter and replacement's order of the buffers (see bc_recency.h).
#include "blockcache/bc_recency.h"

namespace {

std::uint16_t g_use_counter = 0;
bc_recency_order g_rec;

std::uint64_t bit_of(std::int16_t n) { return std::uint64_t{1} << (static_cast<unsigned>(n) % 64); }

void set_unstamped(std::int16_t n, bool on) {
  const auto word = static_cast<std::size_t>(n) / 64;
  const std::uint64_t bit = bit_of(n);
  if (on) {
    g_rec.unstamped[word] |= bit;
  } else {
    g_rec.unstamped[word] &= ~bit;
  }
}

void unlink(std::int16_t n) {
  const auto i = static_cast<std::size_t>(n);
  const bc_recency_link o = g_rec.older[i];
  if (o == kUnlisted) return;
  const bc_recency_link w = g_rec.newer[i];
  g_rec.newer[static_cast<std::size_t>(o)] = w;
  g_rec.older[static_cast<std::size_t>(w)] = o;
  g_rec.older[i] = kUnlisted;
}

}  // namespace

bc_recency_order& bc_recency() { return g_rec; }

std::uint16_t bc_recency_next_use() {
  ++g_use_counter;
  if (g_use_counter == kNeverFetched) ++g_use_counter;
  return g_use_counter;
}

void bc_recency_fetched(std::int16_t n) {
  const auto i = static_cast<std::size_t>(n);  // a buffer of the pool: below kMaxBuffers
  const bc_recency_link newest = g_rec.older[kRecencyEnd];
  // A buffer fetched again right after its last fetch stays where it is.
  if (n != newest) {
    const bc_recency_link o = g_rec.older[i];
    if (o != kUnlisted) {
      // Nearly every fetch finds its block in a buffer already listed, which
      // has no unstamped bit: it only leaves its place.
      const bc_recency_link w = g_rec.newer[i];
      g_rec.newer[static_cast<std::size_t>(o)] = w;
      g_rec.older[static_cast<std::size_t>(w)] = o;
    } else {
      set_unstamped(n, false);
    }
    g_rec.newer[static_cast<std::size_t>(newest)] = static_cast<bc_recency_link>(n);
    g_rec.older[i] = newest;
    g_rec.newer[i] = kRecencyEnd;
    g_rec.older[kRecencyEnd] = static_cast<bc_recency_link>(n);
  }
  g_rec.fetched_at[i] = ++g_rec.fetches;
}

void bc_recency_reset(std::int16_t count) {
  g_rec = bc_recency_order{};
  for (std::int16_t n = 0; n < count && n < kMaxBuffers; ++n) set_unstamped(n, true);
  g_rec.trusted = true;
}

void bc_recency_cleared(std::int16_t n) {
  if (n < 0 || n >= kMaxBuffers) return;
  unlink(n);
  set_unstamped(n, true);
  bc_recency_pinned(n, false);
}

void bc_recency_forget() { g_rec = bc_recency_order{}; }

void bc_recency_pinned(std::int16_t n, bool on) {
  const auto word = static_cast<std::size_t>(n) / 64;
  if (on) {
    g_rec.pinned[word] |= bit_of(n);
  } else {
    g_rec.pinned[word] &= ~bit_of(n);
  }
}

std::uint16_t bc_use_counter() { return g_use_counter; }

void bc_set_use_counter(std::uint16_t value) {
  g_use_counter = value;
  // Stamps set against another counter do not follow the fetch order.
  g_rec.trusted = false;
}
