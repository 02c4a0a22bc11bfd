// The key index: key order, finding a key (or the place it belongs) along the
// chain of index blocks, and going from an index entry to its record.
//
// The walk compares only the first and last entry of each block and looks the
// chained blocks up in the block map; only block 0 is fetched. Every block is
// checked before its entries are read, and the walk is bounded by the number
// of blocks a file can have, so a damaged or looping chain gives kPfDamaged.
//
// A search does not walk the chain when the file's chain table (pf_chain.h)
// is current: the walk stops at the first block, in chain order, that holds
// entries and whose last entry is not below the key. While the chain can be
// walked to its end and those last entries ascend along it, that block is
// found by halving over the table, and what the walk would then do in it (or
// at the block before it) is done from there. A chain that cannot be walked
// cleanly, or whose last entries do not ascend, is walked at every search.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_chain.h"
#include "recmgr/pf_format.h"

namespace {

// A chained index block in its buffer, found by a successful walk step.
struct Step {
  std::int16_t code;  // kPfOk, or the failure to return
  std::int16_t buf;
};

// The buffer of index block `block` (a next link) of `handle`, without
// reading the file.
Step chained_block(std::int16_t handle, std::int16_t block) {
  if (block < 0 || block >= kMaxBlocks) return {kPfDamaged, -1};
  const std::int16_t b = bc_lookup(handle, block);
  if (b < 0) return {kPfNoIndex, -1};
  if (!index_block_ok(block_view(b))) return {kPfDamaged, -1};
  return {kPfOk, b};
}

std::int16_t answer(std::int16_t code, std::int16_t buf, std::int16_t off, std::int16_t* bufno,
                    std::int16_t* offset) {
  *bufno = buf;
  *offset = off;
  return code;
}

// A key as one number (first byte most significant): numbers compare as
// pf_keycmp compares keys, so every comparison of the search is one of two
// numbers, the searched key's worked out once.
std::uint64_t key_number(const std::uint8_t* k) { return get_be48(k); }

// key_number of the key of an index entry in a block: the entry's 10 bytes
// and the block around it allow one 8-byte read, of which the key is the
// first six bytes.
std::uint64_t entry_key(const std::uint8_t* e) {
  static_assert(kKeySize + 2 <= kEntrySize, "an entry holds 8 bytes from its key on");
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t w;
    std::memcpy(&w, e, sizeof w);
    return __builtin_bswap64(w) >> 16;
  }
  return get_be48(e);
}

// The key (as number k) inside one block whose first entry is less than the
// key and whose last entry is greater: a binary search over whole entries
// down to two neighbours, then an upward scan.
std::int16_t search_inside(const BlockView& v, std::int16_t buf, std::uint64_t k, std::int16_t* bufno,
                           std::int16_t* offset) {
  // Entry numbers rather than offsets: entry i lies at kFirstEntry +
  // kEntrySize * i, and halving the entries between lo and hi probes the
  // entry that halving the offsets would.
  unsigned lo = 0;
  unsigned hi = static_cast<unsigned>(v.fill() - kFirstEntry) / kEntrySize - 1;
  while (lo + 1 < hi) {
    const unsigned mid = lo + (hi - lo) / 2;
    const auto at = static_cast<std::int16_t>(kFirstEntry + kEntrySize * mid);
    const std::uint64_t m = entry_key(v.p + at);
    if (m == k) return answer(kPfOk, buf, at, bufno, offset);
    if (m > k) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // The last entry is greater than the key, so the scan stops by then; the
  // fill bounds it should the keys not ascend.
  for (auto at = static_cast<std::int16_t>(kFirstEntry + kEntrySize * lo); at + kEntrySize <= v.fill();
       at = static_cast<std::int16_t>(at + kEntrySize)) {
    const std::uint64_t m = entry_key(v.p + at);
    if (m == k) return answer(kPfOk, buf, at, bufno, offset);
    if (m > k) return answer(kPfAbsent, buf, at, bufno, offset);
  }
  return kPfDamaged;
}

}  // namespace

std::int16_t pf_keycmp(const std::uint8_t* a, const std::uint8_t* b) {
  const std::uint64_t x = key_number(a);
  const std::uint64_t y = key_number(b);
  if (x == y) return 0;
  return x < y ? -1 : 1;
}

namespace {

// The key belongs after the entries of the candidate block (in buffer cand,
// with fill cand_fill): at its fill while it has room, else at the start of
// the block that follows it (if any).
std::int16_t after_candidate(std::int16_t handle, std::int16_t cand, std::int16_t cand_fill, std::int16_t* bufno,
                             std::int16_t* offset) {
  const BlockView cv = block_view(cand);
  if (cand_fill <= full_index_fill(cv.size) || cv.next() == kNoBlock) {
    return answer(kPfAbsent, cand, cand_fill, bufno, offset);
  }
  const Step s = chained_block(handle, cv.next());
  if (s.code != kPfOk) return s.code;
  return answer(kPfAbsent, s.buf, kFirstEntry, bufno, offset);
}

// The walk along the chain from block 0 (in buffer buf, already checked).
// Block 0 alone is searched by the same walk: on a chain of one block it
// gives the single-block answers (empty: absent at 9; before the first entry:
// absent at 9; after the last: absent at the fill, 2039 when full).
std::int16_t walk_chain(std::int16_t handle, std::int16_t buf, BlockView v, const std::uint8_t* key,
                        std::int16_t* bufno, std::int16_t* offset) {
  // The block the key belongs after, when nothing later brackets it.
  std::int16_t cand = -1;
  std::int16_t cand_fill = 0;
  for (std::int16_t visited = 1;; ++visited) {
    const std::int16_t fill = v.fill();
    if (fill == kFirstEntry) {
      if (cand < 0) {
        cand = buf;
        cand_fill = fill;
      }
    } else {
      // Most blocks of a walk lie wholly before the key: their last entry
      // alone says so, and keys ascend within a block, so the first entry
      // need only be compared where the last is not less than the key.
      const auto last_off = static_cast<std::int16_t>(fill - kEntrySize);
      const std::int16_t last = pf_keycmp(v.p + last_off, key);
      if (last < 0) {
        cand = buf;
        cand_fill = fill;
      } else {
        const std::int16_t first = pf_keycmp(v.p + kFirstEntry, key);
        if (first == 0) return answer(kPfOk, buf, kFirstEntry, bufno, offset);
        if (first > 0) {
          if (cand < 0) return answer(kPfAbsent, buf, kFirstEntry, bufno, offset);
          break;
        }
        if (last == 0) return answer(kPfOk, buf, last_off, bufno, offset);
        return search_inside(v, buf, key_number(key), bufno, offset);
      }
    }
    const std::int16_t next = v.next();
    if (next == kNoBlock) break;
    if (visited >= kMaxBlocks) return kPfDamaged;  // more blocks than a file holds: a loop
    const Step s = chained_block(handle, next);
    if (s.code != kPfOk) return s.code;
    buf = s.buf;
    v = block_view(buf);
  }
  return after_candidate(handle, cand, cand_fill, bufno, offset);
}

// ---- The chain table ----

constexpr std::int16_t kNoPosition = -1;
constexpr std::int8_t kOrderUnknown = 0;
constexpr std::int8_t kOrderAscending = 1;
constexpr std::int8_t kOrderNot = 2;

// One open file's index chain as a walk from block 0 finds it. Every field
// starts at zero, so that the tables lie in zeroed storage, which takes no
// memory until a table is built; nothing a table holds counts until then.
struct ChainTable {
  std::int16_t handle = 0;  // the file's, while built
  bool built = false;    // describes the chain as it was last walked
  bool stale = false;    // entries of some of its blocks changed since
  bool clean = false;    // the walk followed the chain to its last block
  bool usable = false;   // clean, and last entries ascending: searches may halve
  std::uint32_t epoch = 0;  // bc_index_epoch() when built
  std::uint64_t version = 0;  // changes whenever the table is built or measured
  std::int16_t count = 0;   // blocks in the chain
  // The positions whose entries changed since they were last measured lie
  // in stale_from .. stale_to (when stale).
  std::int16_t stale_from = 0;
  std::int16_t stale_to = 0;
  std::int16_t descents = 0;  // positions whose block ends below the reach before it
  std::array<std::int16_t, kMaxBlocks> buf{};    // buffer of the block at each position
  std::array<std::int16_t, kMaxBlocks> block{};  // its block number
  // The block bytes of that buffer, as block_view gave them when the table
  // was built: a buffer's address stays while the epoch does (the pool is
  // not made or freed meanwhile).
  std::array<std::uint8_t*, kMaxBlocks> bytes{};
  std::int16_t size = 0;  // the block size block_view gives
  // 1 + the last key of the last block up to each position that holds
  // entries; 0 while none does. Ascends along the chain when usable.
  std::array<std::uint64_t, kMaxBlocks> reach{};
  // The position of the block the walk holds as candidate on arriving at each
  // position (kNoPosition: none yet), and after the last.
  std::array<std::int16_t, kMaxBlocks> cand{};
  std::int16_t cand_at_end = 0;  // set by every measure that leaves the table usable
  // What the measure carries past each position: the last position up to it
  // whose block holds entries, and the first whose block holds none.
  std::array<std::int16_t, kMaxBlocks> last_full{};
  std::array<std::int16_t, kMaxBlocks> first_empty{};
  std::array<bool, kMaxBlocks> descends{};  // the block at the position ends below the reach before it
  // Whether the keys of the block at each position ascend strictly
  // (kOrderUnknown until a search asks). A change of a block's entries
  // forgets it, unless the change keeps ascending keys ascending.
  std::array<std::int8_t, kMaxBlocks> ordered{};
  // The entry number at which the last search in each position's block
  // answered: where the next search there starts, once its keys are known
  // to ascend. Only a place to start, checked against the fill at each use.
  std::array<std::int16_t, kMaxBlocks> hint{};
  std::array<std::int16_t, kMaxBuffers> position_of{};  // by buffer; kNoPosition if not in the chain
  // The position at which the last search stopped: a search is often for a
  // key near the last one, which stops there too. Only a hint, checked
  // against the reaches at every use, so it is not kept in step.
  mutable std::size_t last_stop = 0;
};

std::array<ChainTable, kOpenFiles> g_chains;
std::size_t g_next_chain = 0;
std::uint64_t g_versions = 0;  // the last version given to a table
ChainTable* g_last_chain = nullptr;  // the table the last search used

// Works out reach and cand from the blocks' current entries, from position
// `from` on, checking that every block measured is still a sound index block
// linked as when the chain was walked. False when one is not (the table must
// be built again). With `settle`, the positions from `from` up to `to` are
// those whose entries changed since the last measure, every position before
// `from` is as that measure left it, and the measure stops at the first
// position past `to` after which it carries what it carried before: no later
// block changed, so no later position changes either.
bool measure(ChainTable& t, std::int16_t from, std::int16_t to, bool settle) {
  t.version = ++g_versions;
  std::uint64_t reach = 0;
  std::int16_t last_full = kNoPosition;
  std::int16_t first_empty = kNoPosition;
  if (!settle) {
    from = 0;
    t.descents = 0;
  } else if (from > 0) {
    const auto before = static_cast<std::size_t>(from - 1);
    reach = t.reach[before];
    last_full = t.last_full[before];
    first_empty = t.first_empty[before];
  }
  for (std::int16_t p = from; p < t.count; ++p) {
    const auto i = static_cast<std::size_t>(p);
    const BlockView v{t.bytes[i], t.size};  // block_view(t.buf[i]) while the epoch stays
    if (!index_block_ok(v)) return false;
    const std::int16_t next = p + 1 < t.count ? t.block[i + 1] : kNoBlock;
    if (v.next() != next) return false;
    t.cand[i] = last_full != kNoPosition ? last_full : first_empty;
    const std::int16_t fill = v.fill();
    bool descends = false;
    if (fill == kFirstEntry) {
      if (first_empty == kNoPosition) first_empty = p;
    } else {
      const std::uint64_t r = entry_key(v.p + fill - kEntrySize) + 1;
      descends = r < reach;  // a later block ends below an earlier one
      reach = r;
      last_full = p;
    }
    if (settle) {
      if (t.descends[i]) --t.descents;
      if (p > to && reach == t.reach[i] && last_full == t.last_full[i] && first_empty == t.first_empty[i] &&
          descends == t.descends[i]) {
        if (descends) ++t.descents;
        t.usable = t.clean && t.descents == 0;
        t.stale = false;
        return true;
      }
    }
    if (descends) ++t.descents;
    t.descends[i] = descends;
    t.reach[i] = reach;
    t.last_full[i] = last_full;
    t.first_empty[i] = first_empty;
  }
  t.cand_at_end = last_full != kNoPosition ? last_full : first_empty;
  t.usable = t.clean && t.descents == 0;
  t.stale = false;
  return true;
}

// Walks the chain from block 0 (in buffer buf0) into t. A chain that the walk
// cannot follow to its end leaves t built but not usable.
void build(ChainTable& t, std::int16_t handle, std::int16_t buf0) {
  t.handle = handle;
  t.built = true;
  t.clean = false;
  t.usable = false;
  t.stale = false;
  t.epoch = bc_index_epoch();
  t.version = ++g_versions;
  t.position_of.fill(kNoPosition);
  t.ordered.fill(kOrderUnknown);
  t.count = 0;
  std::int16_t buf = buf0;
  std::int16_t block = 0;
  for (;;) {
    const BlockView v = block_view(buf);
    t.buf[static_cast<std::size_t>(t.count)] = buf;
    t.block[static_cast<std::size_t>(t.count)] = block;
    t.bytes[static_cast<std::size_t>(t.count)] = v.p;
    t.size = v.size;
    if (buf >= 0 && buf < kMaxBuffers) t.position_of[static_cast<std::size_t>(buf)] = t.count;
    ++t.count;
    const std::int16_t next = v.next();
    if (next == kNoBlock) break;
    if (t.count >= kMaxBlocks) return;  // the walk would call it a loop
    const Step s = chained_block(handle, next);
    if (s.code != kPfOk) return;
    buf = s.buf;
    block = next;
  }
  t.clean = true;
  if (!measure(t, 0, 0, false)) t.usable = false;
}

// The current table of `handle` whose block 0 is in buffer buf0, built or
// checked again as needed; nullptr when the chain must be walked.
inline ChainTable* current_chain(std::int16_t handle, std::int16_t buf0) {
  // At most one built table has a given handle (one is built only when none
  // has it), so the table the last search used is that one while it still
  // has the handle.
  ChainTable* t = g_last_chain;
  if (t == nullptr || !t->built || t->handle != handle) {
    t = nullptr;
    for (ChainTable& c : g_chains) {
      if (c.built && c.handle == handle) t = &c;
    }
  }
  if (t == nullptr) {
    for (ChainTable& c : g_chains) {
      if (!c.built && t == nullptr) t = &c;
    }
    if (t == nullptr) {
      t = &g_chains[g_next_chain];
      g_next_chain = (g_next_chain + 1) % g_chains.size();
    }
    build(*t, handle, buf0);
  } else if (t->epoch != bc_index_epoch() || t->buf[0] != buf0) {
    build(*t, handle, buf0);
  } else if (t->stale && !measure(*t, t->stale_from, t->stale_to, t->clean)) {
    build(*t, handle, buf0);
  }
  g_last_chain = t;
  return t->usable ? t : nullptr;
}

// Whether the keys of the block at position p ascend strictly, worked out
// once while its entries stay as they are.
bool block_ordered(ChainTable& t, std::size_t p) {
  if (t.ordered[p] == kOrderUnknown) {
    // Each key is read once and compared with the one before it, over the
    // entries below the fill (a measured block's: inside the block).
    const BlockView v{t.bytes[p], t.size};
    bool up = true;
    const std::int16_t fill = v.fill();
    if (fill >= kFirstEntry + 2 * kEntrySize) {
      const std::uint8_t* const last = v.p + fill - kEntrySize;
      std::uint64_t before = entry_key(v.p + kFirstEntry);
      for (const std::uint8_t* e = v.p + kFirstEntry + kEntrySize; e <= last; e += kEntrySize) {
        const std::uint64_t key = entry_key(e);
        if (before >= key) {
          up = false;
          break;
        }
        before = key;
      }
    }
    t.ordered[p] = up ? kOrderAscending : kOrderNot;
  }
  return t.ordered[p] == kOrderAscending;
}

// block_ordered, without a call once the order is known.
[[gnu::always_inline]] inline bool ascends(ChainTable& t, std::size_t p) {
  return t.ordered[p] == kOrderAscending || (t.ordered[p] == kOrderUnknown && block_ordered(t, p));
}

// search_inside's answer for a block whose keys ascend strictly, with its
// first entry less than the key (as number k) and its last entry greater:
// the first entry not less than k, found by steps growing from entry h (any
// number; one past the last is taken as the last) and then by halving. In
// such a block every way of finding that entry finds the one search_inside
// finds. Searches in a row are mostly for the entry after the last one, which
// the first step finds.
[[gnu::always_inline]] inline std::int16_t search_ascending(const BlockView& v, std::int16_t buf, unsigned h,
                                                           std::uint64_t k, std::int16_t* bufno, std::int16_t* offset,
                                                           std::int16_t* found_entry) {
  const std::uint8_t* e0 = v.p + kFirstEntry;
  auto key_at = [e0](unsigned i) { return entry_key(e0 + kEntrySize * i); };
  const unsigned last = static_cast<unsigned>(v.fill() - kFirstEntry) / kEntrySize - 1;
  if (h > last) h = last;
  // key_at(lo) < k <= key_at(hi) throughout: entry 0 is less than k, the
  // last entry greater.
  unsigned lo = 0;
  unsigned hi = last;
  const std::uint64_t at_h = key_at(h);
  if (at_h < k && h < last) {
    // Most often the entry after the last answer.
    const std::uint64_t after = key_at(h + 1);
    if (after >= k) {
      *found_entry = static_cast<std::int16_t>(h + 1);
      return answer(after == k ? kPfOk : kPfAbsent, buf, static_cast<std::int16_t>(kFirstEntry + kEntrySize * (h + 1)),
                    bufno, offset);
    }
  }
  if (at_h < k) {
    lo = h;
    for (unsigned step = 1;; step *= 2) {
      const unsigned next = last - lo > step ? lo + step : last;
      if (key_at(next) >= k) {
        hi = next;
        break;
      }
      lo = next;
    }
  } else {
    hi = h;
    for (unsigned step = 1;; step *= 2) {
      const unsigned next = hi > step ? hi - step : 0;
      if (key_at(next) < k) {
        lo = next;
        break;
      }
      hi = next;
    }
  }
  while (hi - lo > 1) {
    const unsigned mid = lo + (hi - lo) / 2;
    if (key_at(mid) < k) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  *found_entry = static_cast<std::int16_t>(hi);
  return answer(key_at(hi) == k ? kPfOk : kPfAbsent, buf, static_cast<std::int16_t>(kFirstEntry + kEntrySize * hi),
                bufno, offset);
}

// What the walk does at position p of the table, the first position whose
// block holds entries and ends at or above the key (as number k); past the
// last position (p == count) the key belongs after the candidate.
[[gnu::always_inline]] inline std::int16_t search_at(ChainTable& t, std::size_t p, std::int16_t handle, std::uint64_t k,
                       std::int16_t* bufno, std::int16_t* offset) {
  if (p >= static_cast<std::size_t>(t.count)) {
    const std::int16_t c = t.buf[static_cast<std::size_t>(t.cand_at_end)];
    return after_candidate(handle, c, block_view(c).fill(), bufno, offset);
  }
  const std::int16_t buf = t.buf[p];
  const BlockView v{t.bytes[p], t.size};
  const auto last_off = static_cast<std::int16_t>(v.fill() - kEntrySize);
  const std::uint64_t first = entry_key(v.p + kFirstEntry);
  if (first == k) return answer(kPfOk, buf, kFirstEntry, bufno, offset);
  if (first > k) {
    const std::int16_t c = t.cand[p];
    if (c == kNoPosition) return answer(kPfAbsent, buf, kFirstEntry, bufno, offset);
    const std::int16_t cbuf = t.buf[static_cast<std::size_t>(c)];
    return after_candidate(handle, cbuf, block_view(cbuf).fill(), bufno, offset);
  }
  if (entry_key(v.p + last_off) == k) return answer(kPfOk, buf, last_off, bufno, offset);
  // A block searched more than once is worth ordering once: in one whose
  // keys ascend, the search starts where the last one there answered.
  if (ascends(t, p)) {
    return search_ascending(v, buf, static_cast<unsigned>(t.hint[p]), k, bufno, offset, &t.hint[p]);
  }
  return search_inside(v, buf, k, bufno, offset);
}

// What the walk answers, from the table: the first position whose block holds
// entries and ends at or above the key is where the walk stops.
[[gnu::always_inline]] inline std::int16_t search_chain(ChainTable& t, std::int16_t handle, std::uint64_t k, std::int16_t* bufno,
                          std::int16_t* offset) {
  // The position upper_bound finds: the first whose reach exceeds k (the
  // reaches ascend). The last search's stop is that position when its reach
  // exceeds k and the one before does not.
  const auto count = static_cast<std::size_t>(t.count);
  std::size_t p = t.last_stop;
  if (p > count || (p < count && t.reach[p] <= k) || (p > 0 && t.reach[p - 1] > k)) {
    p = static_cast<std::size_t>(std::upper_bound(t.reach.begin(), t.reach.begin() + t.count, k) - t.reach.begin());
    t.last_stop = p;
  }
  return search_at(t, p, handle, k, bufno, offset);
}

// The last key the table found, with where: a record is often looked up twice
// in a row (read, then written back). While its table keeps the version it
// had, no entry of the chain has moved, so the search would find it there
// again; the entry is compared once more all the same.
struct Found {
  const ChainTable* table = nullptr;
  std::uint64_t version = 0;
  std::uint64_t key = 0;  // as key_number gives it
  std::int16_t buf = -1;
  std::int16_t off = -1;
  std::uint8_t* bytes = nullptr;  // buf's block bytes, as the table keeps them
};
Found g_found;

}  // namespace

namespace {

// pf_search once the table is current.
[[gnu::always_inline]] inline std::int16_t search_table(ChainTable* t, std::int16_t handle, const std::uint8_t* key, std::int16_t* bufno,
                          std::int16_t* offset) {
  const std::uint64_t k = key_number(key);
  if (const Found& f = g_found; f.table == t && f.version == t->version && f.key == k && f.bytes != nullptr) {
    const BlockView fv{f.bytes, t->size};
    if (f.off >= kFirstEntry && f.off + kEntrySize <= fv.fill() && entry_key(fv.p + f.off) == k) {
      return answer(kPfOk, f.buf, f.off, bufno, offset);
    }
  }
  const std::int16_t rc = search_chain(*t, handle, k, bufno, offset);
  if (rc == kPfOk) {
    g_found.table = t;
    g_found.version = t->version;
    g_found.key = k;
    g_found.buf = *bufno;
    g_found.off = *offset;
    const std::int16_t q = *bufno >= 0 && *bufno < kMaxBuffers ? t->position_of[static_cast<std::size_t>(*bufno)]
                                                               : kNoPosition;
    g_found.bytes = q == kNoPosition ? nullptr : t->bytes[static_cast<std::size_t>(q)];
  }
  return rc;
}

// What search_table answers for key k, from the entry (buf, off) at which
// the table's search found a smaller key kp under the same version, when
// that is known without searching; false when it is not.
//
// The search for kp stopped at the position q of buf, the first whose reach
// exceeds kp. When the reach at q also exceeds k, every position before q
// reaches at most kp < k, so the search for k stops at q too and does there
// what search_at does. In a block whose keys ascend, that finds k exactly
// when it is the entry after kp's, and otherwise puts it there when that
// entry is greater (kp < k < next, and the block's first entry is at most kp).
bool search_after(ChainTable& t, std::int16_t handle, std::uint64_t k, std::int16_t buf, std::int16_t off,
                  bool long_run, std::int16_t* rc, std::int16_t* bufno, std::int16_t* offset) {
  if (buf < 0 || buf >= kMaxBuffers) return false;
  const std::int16_t q = t.position_of[static_cast<std::size_t>(buf)];
  if (q == kNoPosition || t.buf[static_cast<std::size_t>(q)] != buf) return false;
  const auto p = static_cast<std::size_t>(q);
  const BlockView v{t.bytes[p], t.size};
  if (off < kFirstEntry || off + kEntrySize > v.fill() || (off - kFirstEntry) % kEntrySize != 0) return false;
  if (entry_key(v.p + off) >= k || t.reach[p] <= k) return false;
  const auto next = static_cast<std::int16_t>(off + kEntrySize);
  if (long_run && next + kEntrySize <= v.fill() && ascends(t, p)) {
    const std::uint64_t n = entry_key(v.p + next);
    if (n >= k) {
      *rc = answer(n == k ? kPfOk : kPfAbsent, buf, next, bufno, offset);
      return true;
    }
  }
  *rc = search_at(t, p, handle, k, bufno, offset);
  return true;
}

}  // namespace

std::int16_t pf_search(std::int16_t handle, const std::uint8_t* key, std::int16_t* bufno, std::int16_t* offset) {
  std::int16_t buf = -1;
  bc_buf* b = nullptr;
  if (bc_fetch_buf(handle, 0, &buf, &b) != 0) return kPfNoIndex;
  const BlockView v{b->data, bc_block_size()};
  if (!index_block_ok(v)) return kPfDamaged;
  ChainTable* t = current_chain(handle, buf);
  if (t == nullptr) return walk_chain(handle, buf, v, key, bufno, offset);
  return search_table(t, handle, key, bufno, offset);
}

namespace {

// Whether d, a byte count of 0 or more, is a whole number of index entries:
// d % 10 == 0 by one multiplication, as index_block_ok tests a fill.
[[gnu::always_inline]] inline bool whole_entries(std::int32_t d) {
  static_assert(kEntrySize == 10, "the remainder test below is for entries of 10 bytes");
  return std::rotr(static_cast<std::uint32_t>(d) * 0xCCCCCCCDU, 1) <= 0x19999999U;
}

// The order of a block's keys is worth working out only for a run of
// look-ups in it: the first few steps from the cursor search the block.
constexpr std::int16_t kRunBeforeOrder = 2;

// The search of pf_locate_cursor once block 0 is in buffer buf: what
// pf_search answers for the key, found from where the cursor last found a
// key when it can be. On kPfOk the cursor holds the key found.
[[gnu::always_inline]] inline std::int16_t search_cursor(std::int16_t handle, std::int16_t buf,
                                                         const std::uint8_t* key, pf_cursor* cursor,
                                                         std::int16_t* bufno, std::int16_t* offset) {
  const BlockView v = block_view(buf);
  if (!index_block_ok(v)) return kPfDamaged;
  std::int16_t rc = kPfOk;
  ChainTable* t = current_chain(handle, buf);
  if (t == nullptr) return walk_chain(handle, buf, v, key, bufno, offset);
  const bool from_cursor =
      cursor->handle == handle && cursor->version == t->version &&
      search_after(*t, handle, key_number(key), cursor->ibuf, cursor->off, cursor->steps >= kRunBeforeOrder, &rc,
                   bufno, offset);
  if (!from_cursor) rc = search_table(t, handle, key, bufno, offset);
  if (rc == kPfOk) {
    const std::int16_t steps = from_cursor && cursor->steps < kRunBeforeOrder ? cursor->steps + 1 : cursor->steps;
    *cursor = {handle, t->version, *bufno, *offset, from_cursor ? steps : std::int16_t{0}};
  }
  return rc;
}

// No answer from step_from_cursor: the search is made.
constexpr std::int16_t kNoStep = 1;

// index_block_ok, inlined into the step.
[[gnu::always_inline]] inline bool sound_index(const BlockView& v) {
  if (v.p == nullptr || v.type() != kIndexType) return false;
  const std::int16_t f = v.fill();
  return f >= kFirstEntry && f <= v.size - kFirstEntry && whole_entries(f - kFirstEntry);
}

// pf_locate_cursor far into a run, block 0 being in buffer buf: when block
// 0 is a sound index block, current_chain would find the table the last
// search used current and usable as it is, and search_after would answer at
// the entry after the cursor's (not below the key), the answer, with the
// same checks made here: the cursor moved on and the entry's block and slot
// given when the key is found there (kPfOk; kPfDamaged when that index
// block is not sound), kPfNotThere when it is not. kNoStep otherwise,
// nothing changed. The buffers' bytes are those the table keeps.
[[gnu::always_inline]] inline std::int16_t step_from_cursor(std::int16_t handle, std::int16_t buf,
                                                            const std::uint8_t* key, pf_cursor* cursor,
                                                            std::int16_t* block_no, std::int16_t* slot_no) {
  if (cursor->steps < kRunBeforeOrder || cursor->handle != handle) return kNoStep;
  ChainTable* t = g_last_chain;
  if (t == nullptr || !t->built || t->handle != handle || t->epoch != bc_index_epoch() || t->buf[0] != buf ||
      t->stale || !t->usable || cursor->version != t->version || !sound_index(BlockView{t->bytes[0], t->size})) {
    return kNoStep;
  }
  const std::int16_t ibuf = cursor->ibuf;
  if (ibuf < 0 || ibuf >= kMaxBuffers) return kNoStep;
  const std::int16_t q = t->position_of[static_cast<std::size_t>(ibuf)];
  if (q == kNoPosition || t->buf[static_cast<std::size_t>(q)] != ibuf) return kNoStep;
  const auto p = static_cast<std::size_t>(q);
  const BlockView iv{t->bytes[p], t->size};
  const std::int16_t off = cursor->off;
  const auto next = static_cast<std::int16_t>(off + kEntrySize);
  if (iv.p == nullptr) return kNoStep;
  // The fill is read again, and bounded by the block, before entries are.
  const std::int16_t fill = iv.fill();
  const std::uint64_t k = key_number(key);
  if (fill > iv.size || off < kFirstEntry || next + kEntrySize > fill || !whole_entries(off - kFirstEntry) ||
      entry_key(iv.p + off) >= k || t->reach[p] <= k || !ascends(*t, p)) {
    return kNoStep;
  }
  const std::uint64_t n = entry_key(iv.p + next);
  if (n < k) return kNoStep;
  if (n > k) return kPfNotThere;
  cursor->off = next;
  if (!sound_index(iv)) return kPfDamaged;
  *block_no = iv.word(static_cast<std::int16_t>(next + kEntryBlock));
  *slot_no = iv.word(static_cast<std::int16_t>(next + kEntrySlot));
  return kPfOk;
}

}  // namespace

std::int16_t pf_locate_cursor(std::int16_t handle, const std::uint8_t* key, pf_cursor* cursor,
                              std::int16_t* block_no, std::int16_t* slot_no) {
  std::int16_t buf = -1;
  if (bc_get(handle, 0, &buf) != 0) return kPfNotThere;
  if (const std::int16_t stepped = step_from_cursor(handle, buf, key, cursor, block_no, slot_no);
      stepped != kNoStep) {
    return stepped;
  }
  // The search, then the entry's block and slot.
  std::int16_t ibuf = -1;
  std::int16_t off = -1;
  const std::int16_t found = search_cursor(handle, buf, key, cursor, &ibuf, &off);
  if (found == kPfDamaged) return found;
  if (found != kPfOk) return kPfNotThere;
  const BlockView iv = block_view(ibuf);
  if (!index_block_ok(iv) || off < kFirstEntry || off + kEntrySize > iv.fill()) return kPfDamaged;
  *block_no = iv.word(static_cast<std::int16_t>(off + kEntryBlock));
  *slot_no = iv.word(static_cast<std::int16_t>(off + kEntrySlot));
  return kPfOk;
}

std::int16_t pf_search_walk(std::int16_t handle, const std::uint8_t* key, std::int16_t* bufno,
                            std::int16_t* offset) {
  std::int16_t buf = -1;
  if (bc_get(handle, 0, &buf) != 0) return kPfNoIndex;
  const BlockView v = block_view(buf);
  if (!index_block_ok(v)) return kPfDamaged;
  return walk_chain(handle, buf, v, key, bufno, offset);
}

void pf_chain_entries_changed(std::int16_t bufno) {
  if (bufno < 0 || bufno >= kMaxBuffers) return;
  for (ChainTable& t : g_chains) {
    const std::int16_t p = t.position_of[static_cast<std::size_t>(bufno)];
    if (!t.built || p == kNoPosition) continue;
    t.ordered[static_cast<std::size_t>(p)] = kOrderUnknown;
    if (!t.stale) {
      t.stale = true;
      t.stale_from = p;
      t.stale_to = p;
    } else {
      t.stale_from = std::min(t.stale_from, p);
      t.stale_to = std::max(t.stale_to, p);
    }
  }
}

std::uint8_t pf_chain_ascent(std::int16_t bufno) {
  static_assert(kOpenFiles <= 8, "one bit per table");
  if (bufno < 0 || bufno >= kMaxBuffers) return 0;
  std::uint8_t tables = 0;
  for (std::size_t i = 0; i < g_chains.size(); ++i) {
    const ChainTable& t = g_chains[i];
    const std::int16_t p = t.position_of[static_cast<std::size_t>(bufno)];
    if (t.built && p != kNoPosition && t.ordered[static_cast<std::size_t>(p)] == kOrderAscending) {
      tables = static_cast<std::uint8_t>(tables | (1U << i));
    }
  }
  return tables;
}

void pf_chain_keep_ascent(std::int16_t bufno, std::uint8_t tables) {
  if (bufno < 0 || bufno >= kMaxBuffers) return;
  for (std::size_t i = 0; i < g_chains.size(); ++i) {
    ChainTable& t = g_chains[i];
    const std::int16_t p = t.position_of[static_cast<std::size_t>(bufno)];
    if ((tables & (1U << i)) != 0 && t.built && p != kNoPosition) {
      t.ordered[static_cast<std::size_t>(p)] = kOrderAscending;
    }
  }
}

void pf_chain_relinked(std::int16_t handle) {
  for (ChainTable& t : g_chains) {
    if (handle == -1 || t.handle == handle) t.built = false;
  }
}

std::int16_t pf_resolve(std::int16_t handle, std::int16_t ibuf, std::int16_t offset, std::int16_t* dbuf,
                        std::int16_t* roffset) {
  const BlockView iv = block_view(ibuf);
  if (!index_block_ok(iv) || offset < kFirstEntry || offset + kEntrySize > iv.fill() ||
      (offset - kFirstEntry) % kEntrySize != 0) {
    return kPfDamaged;
  }
  const std::int16_t block = iv.word(static_cast<std::int16_t>(offset + kEntryBlock));
  const std::int16_t slot = iv.word(static_cast<std::int16_t>(offset + kEntrySlot));
  if (block < 0 || block >= kMaxBlocks) return kPfDamaged;

  std::int16_t b = -1;
  bc_buf* db = nullptr;
  if (bc_fetch_buf(handle, block, &b, &db) != 0) return kPfResolveNoData;
  *dbuf = b;
  const BlockView dv{db->data, bc_block_size()};
  if (!data_block_ok(dv)) return kPfDamaged;
  const std::int16_t r = record_offset(dv, slot);
  if (r < 0) return kPfDamaged;
  // A packed record's bytes must lie inside the record area. An unpacked one
  // (length word 0) is sized by its storage mode, which only the caller
  // knows; here its 4-byte head must fit.
  const std::int16_t len = dv.word(r);
  if (len < 0) return kPfDamaged;
  if (len > 0 ? stored_data_size(dv, r, kModePacked) < 0 : r + 4 > dv.fill()) return kPfDamaged;
  *roffset = r;
  return kPfOk;
}

void pf_insert_entry(std::int16_t handle, std::int16_t bufno, std::int16_t offset, const std::uint8_t* key,
                     std::int16_t block, std::int16_t slot) {
  // Keys that ascend still do when the new one lies between its neighbours.
  BlockView v = block_view(bufno);
  const std::uint64_t k = key_number(key);
  const bool between = v.p != nullptr && offset >= kFirstEntry && offset <= v.fill() &&
                       (offset == kFirstEntry || entry_key(v.p + offset - kEntrySize) < k) &&
                       (offset >= v.fill() || k < entry_key(v.p + offset));
  const std::uint8_t ascent = between ? pf_chain_ascent(bufno) : 0;
  pf_opengap(bufno, offset, kEntrySize);
  ut_copy(kKeySize, key, v.p + offset);
  v.set_word(static_cast<std::int16_t>(offset + kEntryBlock), block);
  v.set_word(static_cast<std::int16_t>(offset + kEntrySlot), slot);
  v.set_word(kOffFill, static_cast<std::int16_t>(v.fill() + kEntrySize));
  pf_chain_keep_ascent(bufno, ascent);
  bc_header* h = buffer_header(bufno);
  h->dirty = kYes;
  bc_map(bufno, handle, h->block_no);
}
