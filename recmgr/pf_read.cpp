// Reading records: by key (pf_read) and in key order (pf_next).
//
// Both reach a record through its index entry (pf_resolve checks the entry,
// the data block, the slot and the stored size) and expand its packed form
// into the caller's area, which has room for the largest record. Neither
// changes a block.
//
// pf_next's place in the index lives with the caller: a key area and a
// position (index buffer, entry offset), entry offset -1 meaning no position
// yet. Each step moves by one entry inside the block, or along next links to
// the first block that holds entries; a step never passes more blocks than a
// file can have, and a step to a key that is not greater than the one left
// is damage, so that a caller's walk always ends.
#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"

namespace {

// The index block of buffer `buf` when it holds one of `handle`'s blocks.
bool own_index_block(std::int16_t handle, std::int16_t buf) {
  const bc_header* h = buffer_header(buf);
  return h != nullptr && h->owner == handle && index_block_ok(block_view(buf));
}

// Brings linked index block `block` into a buffer. kPfOk with *buf, or the
// code that ends the walk.
std::int16_t follow(std::int16_t handle, std::int16_t block, std::int16_t* buf) {
  if (block < 0 || block >= kMaxBlocks) return kPfDamaged;
  std::int16_t b = -1;
  if (bc_get(handle, block, &b) != 0) return kPfNextNoIndex;
  if (!index_block_ok(block_view(b))) return kPfDamaged;
  *buf = b;
  return kPfOk;
}

// The first entry of the index: the first block of the chain that holds
// entries. Emptiness is told by the fill alone: an empty block holds spaces at
// 9, but so may a block whose first key is six spaces, a key like any other.
// kPfNoStart when the chain ends first.
std::int16_t first_entry(std::int16_t handle, std::int16_t* ibuf) {
  std::int16_t buf = -1;
  std::int16_t rc = follow(handle, 0, &buf);
  for (std::int16_t visited = 1; rc == kPfOk; ++visited) {
    const BlockView v = block_view(buf);
    if (v.fill() > kFirstEntry) {
      *ibuf = buf;
      return kPfOk;
    }
    if (v.next() == kNoBlock) return kPfNoStart;
    if (visited >= kMaxBlocks) return kPfDamaged;
    rc = follow(handle, v.next(), &buf);
  }
  return rc;
}

// The entry after (buf, off): kPfOk with the new position, kPfNotThere at
// the end of the index, or a failure.
//
// The entry reached must have a greater key than the one left: keys ascend
// along a sound index, and a chain that loops back through blocks with
// entries would otherwise hand a caller's walk the same keys for ever.
std::int16_t step(std::int16_t handle, std::int16_t buf, std::int16_t off, std::int16_t* nbuf, std::int16_t* noff) {
  BlockView v = block_view(buf);
  const std::uint8_t* left = v.p + off;
  const auto after = static_cast<std::int16_t>(off + kEntrySize);
  if (after < v.fill()) {
    if (pf_keycmp(v.p + after, left) <= 0) return kPfDamaged;
    *nbuf = buf;
    *noff = after;
    return kPfOk;
  }
  for (std::int16_t visited = 1;; ++visited) {
    if (v.next() == kNoBlock) return kPfNotThere;
    if (visited >= kMaxBlocks) return kPfDamaged;
    const std::int16_t rc = follow(handle, v.next(), &buf);
    if (rc != kPfOk) return rc;
    v = block_view(buf);
    if (v.fill() > kFirstEntry) {
      if (pf_keycmp(v.p + kFirstEntry, left) <= 0) return kPfDamaged;
      *nbuf = buf;
      *noff = kFirstEntry;
      return kPfOk;
    }
  }
}

// Expands the packed record at r of data buffer dbuf (pf_resolve has checked
// its bytes lie inside the record area) into dest.
std::int16_t expand(std::int16_t dbuf, std::int16_t r, std::uint8_t* dest, std::int16_t* len) {
  const BlockView dv = block_view(dbuf);
  std::int16_t n = dv.word(r);
  const std::int16_t rc = pf_unpack(dv.p + r + 2, dest, &n, kMaxRecord);
  if (rc != kPfOk) return rc;
  *len = n;
  return kPfOk;
}

}  // namespace

std::int16_t pf_read(std::int16_t handle, std::uint8_t* dest, std::int16_t* len, const std::uint8_t* key) {
  std::int16_t ibuf = -1;
  std::int16_t off = -1;
  const std::int16_t found = pf_search(handle, key, &ibuf, &off);
  if (found == kPfDamaged) return found;  // damage must not read as "not there"
  if (found != kPfOk) return kPfNotThere;
  if (*len == -1) return kPfOk;

  std::int16_t dbuf = -1;
  std::int16_t r = -1;
  const std::int16_t rc = pf_resolve(handle, ibuf, off, &dbuf, &r);
  if (rc == kPfResolveNoData) return kPfReadNoData;
  if (rc != kPfOk) return rc;
  // A length word of 0 marks an unpacked record: its bytes are no packed form.
  if (block_view(dbuf).word(r) == 0) return kPfUnpacked;
  return expand(dbuf, r, dest, len);
}

std::int16_t pf_next(std::int16_t handle, std::uint8_t* dest, std::int16_t* len, std::uint8_t* key,
                     std::int16_t* ibuf, std::int16_t* offset) {
  std::int16_t buf = -1;
  std::int16_t off = -1;
  if (*offset == -1 && all_bytes(key, kKeySize, 0)) {
    // From the start: the very first entry, no step past it.
    const std::int16_t rc = first_entry(handle, &buf);
    if (rc != kPfOk) return rc;
    off = kFirstEntry;
  } else {
    std::int16_t cur_buf = *ibuf;
    std::int16_t cur_off = *offset;
    if (cur_off == -1) {
      const std::int16_t found = pf_search(handle, key, &cur_buf, &cur_off);
      if (found == kPfDamaged) return found;
      if (found != kPfOk) return kPfNoStart;
    } else if (!own_index_block(handle, cur_buf) || cur_off < kFirstEntry ||
               cur_off + kEntrySize > block_view(cur_buf).fill() || (cur_off - kFirstEntry) % kEntrySize != 0) {
      return kPfDamaged;  // the position names no entry of this file's index
    }
    const std::int16_t rc = step(handle, cur_buf, cur_off, &buf, &off);
    if (rc != kPfOk) return rc;
  }

  *ibuf = buf;
  *offset = off;
  ut_copy(kKeySize, block_view(buf).p + off, key);
  if (*len == -1) return kPfOk;

  std::int16_t dbuf = -1;
  std::int16_t r = -1;
  const std::int16_t rc = pf_resolve(handle, buf, off, &dbuf, &r);
  if (rc == kPfResolveNoData) return kPfNextNoData;
  if (rc != kPfOk) return rc;
  if (block_view(dbuf).word(r) == 0) {
    *len = 0;  // stored unpacked: read in place by pf_access, not copied here
    return kPfOk;
  }
  return expand(dbuf, r, dest, len);
}
