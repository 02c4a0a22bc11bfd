// Records reached by location (data block and slot) instead of by key: the
// location of a key, the record's bytes in place or copied out, one entry of
// a table record by id, and the group a table entry belongs to.
//
// Addresses handed out point into a buffer and stay valid while the buffer
// holds the block; a caller that needs them across other fetches asks for a
// pin. Every buffer pinned here is listed once, and pf_release unpins them
// all. Bytes changed through an address are not marked dirty here.
#include <array>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"

namespace {

// What a listed buffer held when it was pinned. A buffer whose file has since
// been closed and which now holds another block is not ours to unpin.
struct Pinned {
  std::int16_t buf;
  std::int16_t owner;
  std::int16_t block;
};

// A buffer appears at most once, so the pool's size bounds the list.
std::array<Pinned, kMaxBuffers> g_pinned{};
std::int16_t g_pinned_count = 0;

void pin(std::int16_t buf) {
  bc_header* h = buffer_header(buf);
  if (h->pin == kYes) return;
  bc_pin(buf);
  for (std::int16_t i = 0; i < g_pinned_count; ++i) {
    Pinned& p = g_pinned[static_cast<std::size_t>(i)];
    if (p.buf == buf) {
      // Listed before, then cleared by a close: it now holds this block.
      p.owner = h->owner;
      p.block = h->block_no;
      return;
    }
  }
  if (g_pinned_count < kMaxBuffers) {
    g_pinned[static_cast<std::size_t>(g_pinned_count++)] = {buf, h->owner, h->block_no};
  }
}

// Request letters: copy mode, and the kind that asks for one table entry.
constexpr char kModeCopy = 'c';
constexpr char kKindEntry = 'r';
// Any kind but kKindEntry sizes an unpacked record as a plain one.
constexpr char kKindWhole = 'n';

// Size of one table entry: its id word and `width` bytes of data.
constexpr std::int32_t table_entry_size(std::int32_t width) { return width + 2; }

// Record head offsets from the record offset r.
constexpr std::int16_t kTableCount = 2;  // table record: entry count byte
constexpr std::int16_t kTableWidth = 3;  // table record: entry width byte
constexpr std::int16_t kPlainCount = 2;  // plain record: byte count word
constexpr std::int16_t kDataStart = 4;   // first data byte of either unpacked form

std::int16_t table_entry(pf_request* req, const BlockView& v, std::int16_t r) {
  if (stored_data_size(v, r, kModeTable) < 0) return kPfDamaged;  // entries past the fill
  const std::int32_t n = v.p[r + kTableCount];
  const std::int32_t w = v.p[r + kTableWidth];
  for (std::int32_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::int16_t>(r + kDataStart + table_entry_size(w) * i);
    if (v.word(at) != req->id) continue;
    if (req->mode == kModeCopy) {
      if (req->dest == nullptr) return kPfNoDest;
      ut_copy(static_cast<std::int16_t>(w), v.p + at + 2, req->dest);
    } else {
      req->data = v.p + at + 2;
    }
    return kPfOk;
  }
  return kPfNotThere;
}

std::int16_t whole_record(pf_request* req, const BlockView& v, std::int16_t r) {
  if (r + kDataStart > v.fill()) return kPfDamaged;
  const std::int16_t m = v.word(static_cast<std::int16_t>(r + kPlainCount));
  if (req->mode == kModeCopy) {
    // Only a count that lies inside the record area is copied.
    if (stored_data_size(v, r, kKindWhole) < 0) return kPfDamaged;
    if (req->dest == nullptr) return kPfNoDest;
    req->length = m;
    ut_copy(m, v.p + r + kDataStart, req->dest);
    return kPfOk;
  }
  // The count word is handed back as it is (for a table record it reads as
  // count | width << 8); room says how far the caller may read: to where the
  // next record begins, or to the fill after the last one, so that a damaged
  // count can never lead the caller into another record's bytes.
  const std::int32_t end = std::int32_t{r} + record_extent(v, r);
  req->length = m;
  req->data = v.p + r + kDataStart;
  req->room = end > r + kDataStart ? static_cast<std::int16_t>(end - (r + kDataStart)) : 0;
  return kPfOk;
}

}  // namespace

namespace {

// The data block and slot of the entry a search found.
std::int16_t located(std::int16_t found, std::int16_t ibuf, std::int16_t off, std::int16_t* block_no,
                     std::int16_t* slot_no) {
  if (found == kPfDamaged) return found;
  if (found != kPfOk) return kPfNotThere;
  const BlockView v = block_view(ibuf);
  if (!index_block_ok(v) || off < kFirstEntry || off + kEntrySize > v.fill()) return kPfDamaged;
  *block_no = v.word(static_cast<std::int16_t>(off + kEntryBlock));
  *slot_no = v.word(static_cast<std::int16_t>(off + kEntrySlot));
  return kPfOk;
}

}  // namespace

std::int16_t pf_locate(std::int16_t handle, std::int16_t* block_no, std::int16_t* slot_no, const std::uint8_t* key) {
  std::int16_t ibuf = -1;
  std::int16_t off = -1;
  const std::int16_t found = pf_search(handle, key, &ibuf, &off);
  return located(found, ibuf, off, block_no, slot_no);
}

std::int16_t pf_locate_next(std::int16_t handle, pf_cursor* cursor, std::int16_t* block_no, std::int16_t* slot_no,
                            const std::uint8_t* key) {
  return pf_locate_cursor(handle, key, cursor, block_no, slot_no);
}

std::int16_t pf_access(pf_request* req) {
  if (req->block_no < 0 || req->block_no >= kMaxBlocks) return kPfDamaged;
  std::int16_t buf = -1;
  bc_buf* b = nullptr;
  if (bc_fetch_buf(req->handle, req->block_no, &buf, &b) != 0) return kPfAccessNoBlock;
  const BlockView v{b->data, bc_block_size()};
  req->room = 0;
  // Checked before pinning, so that an index block is never pinned (and
  // later unpinned) from here.
  if (!data_block_ok(v)) return kPfDamaged;
  if (req->pin == kYes) pin(buf);

  const std::int16_t r = record_offset(v, req->slot_no);
  if (r < 0) return kPfDamaged;
  const std::int16_t len = v.word(r);
  if (len < 0) return kPfDamaged;  // never stored by the writers
  if (len > 0) {
    // A packed record is expanded whatever the mode and kind say.
    if (stored_data_size(v, r, kModePacked) < 0) return kPfDamaged;
    if (req->dest == nullptr) return kPfBadPacked;
    std::int16_t n = len;
    const std::int16_t rc = pf_unpack(v.p + r + 2, req->dest, &n, kMaxRecord);
    if (rc != kPfOk) return rc;
    req->length = n;
    return kPfOk;
  }
  return req->kind == kKindEntry ? table_entry(req, v, r) : whole_record(req, v, r);
}

std::int16_t pf_access_next(pf_request* req, pf_cursor* cursor, const std::uint8_t* key) {
  const std::int16_t rc = pf_locate_next(req->handle, cursor, &req->block_no, &req->slot_no, key);
  if (rc != kPfOk) return rc;
  return pf_access(req);
}

std::int16_t pf_release() {
  for (std::int16_t i = 0; i < g_pinned_count; ++i) {
    const Pinned& p = g_pinned[static_cast<std::size_t>(i)];
    bc_header* h = buffer_header(p.buf);
    // Only data blocks are pinned here: a buffer that has since been cleared
    // and now holds an index block (pinned while its file is open) is left.
    if (h != nullptr && h->owner == p.owner && h->block_no == p.block && block_view(p.buf).type() == kDataType) {
      bc_unpin(p.buf);
    }
  }
  g_pinned_count = 0;
  return kPfOk;
}

std::int16_t pf_pinned_count() { return g_pinned_count; }

std::int16_t pf_group(const std::uint8_t* key, std::int16_t width, std::int16_t* group) {
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  *group = 0;
  if (bc_buffer(0, &b, &size) != 0 || width <= 0) return kPfOk;
  const std::int16_t per_group = static_cast<std::int16_t>((size / 2) / width);
  if (per_group <= 0) return kPfOk;  // wider than half a block: every id in group 0
  *group = static_cast<std::int16_t>(get_le16(key + 4) / per_group);
  return kPfOk;
}

std::int16_t pf_mark_changed(std::int16_t handle, std::int16_t block_no) {
  const std::int16_t n = bc_lookup(handle, block_no);
  bc_header* h = n < 0 ? nullptr : buffer_header(n);
  if (h == nullptr || h->owner != handle || h->block_no != block_no) return kPfNotThere;
  h->dirty = kYes;
  return kPfOk;
}
