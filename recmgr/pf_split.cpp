// Index block formatting, gaps inside a block, and the split of a full index
// block.
//
// The index has no levels: a full block gives the upper half of its entries
// to a new block appended to the file and linked into the chain right after
// it. Keys therefore still ascend along the chain, and every index block of
// an open file keeps the pin flag of the block it came from, so the whole
// chain stays in the pool.
#include "recmgr/pf_internal.h"
#include "recmgr/pf_chain.h"
#include "recmgr/pf_format.h"

namespace {

// The header and block of buffer n, or false when n is not a buffer.
bool buffer_of(std::int16_t n, bc_header** h, BlockView* v) {
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  if (bc_buffer(n, &b, &size) != 0) return false;
  *h = &b->h;
  *v = {b->data, size};
  return true;
}

}  // namespace

std::int16_t pf_newindex(std::int16_t bufno, std::int16_t handle, std::int16_t block, std::uint8_t pin,
                         std::int16_t prev) {
  bc_header* h = nullptr;
  BlockView v{};
  if (!buffer_of(bufno, &h, &v)) return kBcFail;
  h->dirty = kYes;
  h->type = kIndexType;
  h->owner = handle;
  if (pin == kYes) {
    bc_pin(bufno);
  } else {
    bc_unpin(bufno);
  }
  h->block_no = block;
  v.p[kOffType] = kIndexType;
  v.set_word(kOffFill, kFirstEntry);
  v.set_word(kOffPrev, prev);
  v.set_word(kOffNext, kNoBlock);
  // Offsets 3-4 stay as the cleared buffer left them (spaces): only block 0
  // carries the block count, and its creator writes it.
  pf_chain_relinked(handle);
  return bc_map(bufno, handle, block) == 0 ? kPfOk : kBcFail;
}

std::int16_t pf_opengap(std::int16_t bufno, std::int16_t offset, std::int16_t n) {
  bc_header* h = nullptr;
  BlockView v{};
  if (!buffer_of(bufno, &h, &v)) return kBcFail;
  if (n < 0 || !v.ok(offset, n)) return kPfDamaged;
  // The top n bytes of the block are pushed out; the caller has made sure
  // they are free (an index block with room holds spaces there).
  ut_move(static_cast<std::int16_t>(v.size - n - offset), v.p + offset, v.p + offset + n);
  ut_fill(v.p + offset, n, kSpace);
  h->dirty = kYes;
  pf_chain_entries_changed(bufno);
  return kPfOk;
}

std::int16_t pf_closegap(std::int16_t bufno, std::int16_t offset, std::int16_t n) {
  bc_header* h = nullptr;
  BlockView v{};
  if (!buffer_of(bufno, &h, &v)) return kBcFail;
  if (n < 0 || !v.ok(offset, n)) return kPfDamaged;
  ut_move(static_cast<std::int16_t>(v.size - n - offset), v.p + offset + n, v.p + offset);
  ut_fill(v.p + v.size - n, n, kSpace);
  h->dirty = kYes;
  pf_chain_entries_changed(bufno);
  return kPfOk;
}

namespace {

// Links a new index block, numbered from block 0's count, into the chain
// right after the index block in buffer bufno, and moves the upper half of
// that block's entries into it when upper_half, else none (the new block is
// then empty). Nothing changes unless it returns 0.
std::int16_t split_off(std::int16_t handle, std::int16_t bufno, bool upper_half) {
  bc_header* fh = nullptr;
  BlockView f{};
  if (!buffer_of(bufno, &fh, &f)) return kBcFail;
  if (!index_block_ok(f) || fh->owner != handle) return kPfDamaged;
  const std::int16_t f_block = fh->block_no;

  std::int16_t b0 = -1;
  if (bc_fetch(handle, 0, &b0) != 0) return kPfSplitNoBlock0;
  BlockView v0 = block_view(b0);
  if (!index_block_ok(v0)) return kPfDamaged;
  const std::int16_t nb_block = v0.word(kOffBlockCount);
  if (nb_block >= kMaxBlocks) return kPfNoBlockNumber;
  if (nb_block <= f_block) return kPfDamaged;  // the count must lie past every existing block

  const std::int16_t next = f.next();
  std::int16_t next_buf = -1;
  if (next != kNoBlock) {
    if (next <= 0 || next >= kMaxBlocks || next == f_block) return kPfDamaged;
    if (bc_fetch(handle, next, &next_buf) != 0) return kPfSplitNoNext;
    if (!index_block_ok(block_view(next_buf))) return kPfDamaged;
  }

  const std::int16_t nb = bc_victim(handle);
  if (nb < 0) return kPfSplitNoBuffer;
  // Nothing has changed up to here. A buffer set aside for this file stays
  // set aside when it is reused, as it does when a block is fetched into it.
  const std::uint8_t reserve = buffer_header(nb)->reserve;
  bc_clear(nb);
  buffer_header(nb)->reserve = reserve;
  if (pf_newindex(nb, handle, nb_block, fh->pin, f_block) != kPfOk) {
    bc_clear(nb);
    buffer_header(nb)->reserve = reserve;
    return kPfSplitNoBuffer;
  }
  BlockView n = block_view(nb);

  // The upper half of the entry bytes, cut down to whole entries: of 203
  // entries 101 move and 102 stay. Or none of them.
  const std::int16_t fill = f.fill();
  const auto h = upper_half ? static_cast<std::int16_t>((fill - kFirstEntry) / 2 / kEntrySize * kEntrySize)
                            : std::int16_t{0};
  ut_copy(h, f.p + fill - h, n.p + kFirstEntry);
  ut_fill(f.p + fill - h, h, kSpace);
  f.set_word(kOffFill, static_cast<std::int16_t>(fill - h));
  n.set_word(kOffFill, static_cast<std::int16_t>(kFirstEntry + h));

  f.set_word(kOffNext, nb_block);
  n.set_word(kOffPrev, f_block);
  n.set_word(kOffNext, next);
  if (next_buf >= 0) {
    block_view(next_buf).set_word(kOffPrev, nb_block);
    buffer_header(next_buf)->dirty = kYes;
  }
  fh->dirty = kYes;
  v0 = block_view(b0);
  v0.set_word(kOffBlockCount, static_cast<std::int16_t>(nb_block + 1));
  buffer_header(b0)->dirty = kYes;
  pf_chain_relinked(handle);
  return kPfOk;
}

}  // namespace

std::int16_t pf_splitindex(std::int16_t handle, std::int16_t bufno) { return split_off(handle, bufno, true); }

std::int16_t pf_extendindex(std::int16_t handle, std::int16_t bufno) { return split_off(handle, bufno, false); }
