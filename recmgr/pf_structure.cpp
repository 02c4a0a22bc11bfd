// Looking at how a file is stored: the index entries with the records they
// name, and the shape of one record in its data block.
//
// Read-only: blocks are fetched as pf_read fetches them, and no byte of a
// buffer is written. Every value taken from a block is checked before it is
// used, so that a damaged file gives a result code, never a read outside a
// buffer or an endless walk.
#include <array>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"

namespace {

// Record head offsets from the record offset r of an unpacked record.
constexpr std::int16_t kHeadCount = 2;   // table: entry count byte; plain: byte count word
constexpr std::int16_t kHeadWidth = 3;   // table: entry width byte
constexpr std::int16_t kHeadBytes = 4;   // length word and the rest of the head
constexpr std::int16_t kEntryIdBytes = 2;

// Tells an unpacked record at r, `extent` bytes long, as a table or a plain
// record: the form whose size is the extent, the table read first.
void tell_unpacked(const BlockView& v, std::int16_t r, pf_record_shape* shape) {
  if (shape->extent < kHeadBytes) return;
  const std::int32_t n = v.p[r + kHeadCount];
  const std::int32_t w = v.p[r + kHeadWidth];
  if ((w + kEntryIdBytes) * n + kHeadBytes == shape->extent) {
    shape->form = kPfFormTable;
    shape->count = static_cast<std::int16_t>(n);
    shape->width = static_cast<std::int16_t>(w);
    shape->data = v.p + r + kHeadBytes;
    return;
  }
  const std::int16_t m = v.word(static_cast<std::int16_t>(r + kHeadCount));
  if (m >= 0 && m + kHeadBytes == shape->extent) {
    shape->form = kPfFormPlain;
    shape->count = m;
    shape->data = v.p + r + kHeadBytes;
  }
}

}  // namespace

std::int16_t pf_block_size() { return bc_block_size(); }

std::int16_t pf_index_entries(std::int16_t handle, std::vector<pf_entry>* entries, std::int16_t* index_blocks) {
  entries->clear();
  *index_blocks = 0;
  std::array<bool, kMaxBlocks> seen{};
  for (std::int16_t b = 0; b != kNoBlock;) {
    if (b < 0 || b >= kMaxBlocks || seen[static_cast<std::size_t>(b)]) return kPfDamaged;
    seen[static_cast<std::size_t>(b)] = true;
    std::int16_t buf = -1;
    if (bc_get(handle, b, &buf) != 0) return b == 0 ? kPfNoIndex : kPfNextNoIndex;
    const BlockView v = block_view(buf);
    if (!index_block_ok(v)) return kPfDamaged;
    ++*index_blocks;
    for (std::int16_t at = kFirstEntry; at + kEntrySize <= v.fill(); at = static_cast<std::int16_t>(at + kEntrySize)) {
      pf_entry e{};
      ut_copy(kKeySize, v.p + at, e.key);
      e.block_no = v.word(static_cast<std::int16_t>(at + kEntryBlock));
      e.slot_no = v.word(static_cast<std::int16_t>(at + kEntrySlot));
      entries->push_back(e);
    }
    b = v.next();
  }
  return kPfOk;
}

std::int16_t pf_shape(std::int16_t handle, std::int16_t block_no, std::int16_t slot_no, pf_record_shape* shape) {
  if (block_no < 0 || block_no >= kMaxBlocks) return kPfShapeNoBlock;
  std::int16_t buf = -1;
  if (bc_get(handle, block_no, &buf) != 0) return kPfShapeNoBlock;
  const BlockView v = block_view(buf);
  if (!data_block_ok(v)) return kPfDamaged;
  const std::int16_t r = record_offset(v, slot_no);
  if (r < 0) return kPfNotThere;
  pf_record_shape s{kPfFormUnknown, v.word(r), record_extent(v, r), 0, 0, 0, nullptr};
  if (s.length > 0) {
    s.form = kPfFormPacked;
    s.stored = std::int32_t{s.length} + 2;
  } else {
    s.stored = s.extent;
    if (s.length == 0) tell_unpacked(v, r, &s);
  }
  *shape = s;
  return kPfOk;
}
