// The key index: key order, finding a key (or the place it belongs) along the
// chain of index blocks, and going from an index entry to its record.
//
// The walk compares only the first and last entry of each block and looks the
// chained blocks up in the block map; only block 0 is fetched. Every block is
// checked before its entries are read, and the walk is bounded by the number
// of blocks a file can have, so a damaged or looping chain gives kPfDamaged.
#include <bit>
#include <cstdint>
#include <cstring>

#include "recmgr/pf.h"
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

// The key inside one block whose first entry is less than the key and whose
// last entry is greater: a binary search over whole entries down to two
// neighbours, then an upward scan.
std::int16_t search_inside(const BlockView& v, std::int16_t buf, const std::uint8_t* key, std::int16_t* bufno,
                           std::int16_t* offset) {
  std::int16_t lo = kFirstEntry;
  std::int16_t hi = static_cast<std::int16_t>(v.fill() - kEntrySize);
  while (lo + kEntrySize < hi) {
    const auto mid = static_cast<std::int16_t>(lo + kEntrySize * ((hi - lo) / (2 * kEntrySize)));
    const std::int16_t c = pf_keycmp(v.p + mid, key);
    if (c == 0) return answer(kPfOk, buf, mid, bufno, offset);
    if (c > 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // The last entry is greater than the key, so the scan stops by then; the
  // fill bounds it should the keys not ascend.
  for (std::int16_t at = lo; at + kEntrySize <= v.fill(); at = static_cast<std::int16_t>(at + kEntrySize)) {
    const std::int16_t c = pf_keycmp(v.p + at, key);
    if (c == 0) return answer(kPfOk, buf, at, bufno, offset);
    if (c > 0) return answer(kPfAbsent, buf, at, bufno, offset);
  }
  return kPfDamaged;
}

}  // namespace

std::int16_t pf_keycmp(const std::uint8_t* a, const std::uint8_t* b) {
  if constexpr (std::endian::native == std::endian::little) {
    // Bytes 0-3, then 4-5, each read as one big-endian number: the first
    // byte most significant, as the byte-by-byte order below.
    std::uint32_t a4;
    std::uint32_t b4;
    std::memcpy(&a4, a, sizeof a4);
    std::memcpy(&b4, b, sizeof b4);
    if (a4 != b4) return __builtin_bswap32(a4) < __builtin_bswap32(b4) ? -1 : 1;
    const auto a2 = static_cast<std::uint16_t>(a[4] << 8 | a[5]);
    const auto b2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    if (a2 != b2) return a2 < b2 ? -1 : 1;
    return 0;
  }
  for (std::int16_t i = 0; i < kKeySize; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  return 0;
}

// Block 0 alone is searched by the same walk: on a chain of one block it
// gives the single-block answers (empty: absent at 9; before the first entry:
// absent at 9; after the last: absent at the fill, 2039 when full).
std::int16_t pf_search(std::int16_t handle, const std::uint8_t* key, std::int16_t* bufno, std::int16_t* offset) {
  std::int16_t buf = -1;
  if (bc_get(handle, 0, &buf) != 0) return kPfNoIndex;
  BlockView v = block_view(buf);
  if (!index_block_ok(v)) return kPfDamaged;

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
        return search_inside(v, buf, key, bufno, offset);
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

  // The key belongs after the candidate's entries: at its fill while it has
  // room, else at the start of the block that follows it (if any).
  const BlockView cv = block_view(cand);
  if (cand_fill <= full_index_fill(cv.size) || cv.next() == kNoBlock) {
    return answer(kPfAbsent, cand, cand_fill, bufno, offset);
  }
  const Step s = chained_block(handle, cv.next());
  if (s.code != kPfOk) return s.code;
  return answer(kPfAbsent, s.buf, kFirstEntry, bufno, offset);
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
  if (bc_get(handle, block, &b) != 0) return kPfResolveNoData;
  *dbuf = b;
  const BlockView dv = block_view(b);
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
