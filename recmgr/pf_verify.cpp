// Integrity check of a whole panel file, on its raw bytes.
//
// The verifier works without the block cache, so it also reads files that
// opening would refuse. It treats every byte as untrusted: each offset,
// count and link is checked against the image before it is followed, and it
// reads nothing outside the image. It reports every problem it finds as one
// sentence naming the block and the slot or entry; it stops following a
// structure only where going on would mean guessing (a broken index chain,
// a slot table whose count cannot be trusted).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/ut.h"
#include "recmgr/pf.h"
#include "recmgr/pf_format.h"

namespace {

constexpr std::uint8_t kLowKeyByte = 0x00;
constexpr std::uint8_t kHighKeyByte = 0xFF;

// One index entry as found along the chain.
struct ChainEntry {
  std::int32_t index_block;
  std::int32_t number;  // 1 for the first entry of its block
  const std::uint8_t* key;
  std::int16_t data_block;
  std::int16_t slot;
};

// What is known of one data block after its own checks.
struct DataInfo {
  bool is_data = false;      // type 'T' and not part of the index chain
  bool slots_ok = false;     // slot count within the block: slots may be read
  std::int16_t slot_count = 0;
  std::vector<std::int32_t> referenced_by;  // per slot (1-based), index into entries, -1 none
};

// A used slot whose record offset lies inside the record area.
struct PlacedSlot {
  std::int16_t slot;
  std::int16_t offset;
  std::int32_t size;  // stored size with its length word, -1 when unknown
  std::int32_t alt;   // unpacked: the other layout's size when it also fits, -1 otherwise
};

struct Verifier {
  const std::uint8_t* bytes = nullptr;
  std::size_t n = 0;
  std::int16_t size = 0;
  std::int32_t blocks = 0;
  std::vector<std::string>* out = nullptr;
  std::int32_t found = 0;

  std::vector<bool> in_chain;
  std::vector<ChainEntry> entries;
  std::vector<DataInfo> data;
  bool chain_complete = true;

  void problem(const std::string& s) {
    ++found;
    if (out != nullptr) out->push_back(s);
  }

  // A read-only view of block b (0 <= b < blocks). BlockView carries a
  // writable pointer; the verifier never writes through it.
  BlockView view(std::int32_t b) const {
    return {const_cast<std::uint8_t*>(bytes) + static_cast<std::size_t>(b) * static_cast<std::size_t>(size), size};
  }

  bool block_in_file(std::int32_t b) const { return b >= 0 && b < blocks; }

  void check_length();
  bool check_block0();
  void walk_chain();
  void check_index_entries(std::int32_t b, const BlockView& v);
  void classify_other_blocks();
  void check_data_block(std::int32_t b);
  std::vector<PlacedSlot> place_slots(const std::string& name, const BlockView& v, std::int16_t sc,
                                      std::int16_t fill);
  void size_packed(const std::string& at, const BlockView& v, std::int16_t fill, std::int16_t len, PlacedSlot* p);
  void size_unpacked(const std::string& at, const BlockView& v, std::int16_t fill, PlacedSlot* p);
  void check_layout(const std::string& name, std::int16_t fill, std::vector<PlacedSlot> placed);
  void check_references();
};

std::string num(std::int64_t v) { return std::to_string(v); }

std::string block_name(std::int32_t b) { return "block " + num(b); }

std::string hex_byte(std::uint8_t c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[c >> 4], kDigits[c & 0x0F]};
}

// A key as a person reads it: printable bytes as they are, others in hex.
std::string key_text(const std::uint8_t* k) {
  std::string s = "\"";
  for (int i = 0; i < kKeySize; ++i) {
    if (k[i] >= 0x20 && k[i] < 0x7F && k[i] != '"' && k[i] != '\\') {
      s += static_cast<char>(k[i]);
    } else {
      s += "\\x" + hex_byte(k[i]);
    }
  }
  return s + "\"";
}

std::string type_text(std::uint8_t t) {
  if (t >= 0x20 && t < 0x7F) return std::string("'") + static_cast<char>(t) + "'";
  return "0x" + hex_byte(t);
}

std::string entry_name(const ChainEntry& e) {
  return block_name(e.index_block) + ": entry " + num(e.number) + " (key " + key_text(e.key) + ")";
}

// Keys compare as unsigned bytes, the first most significant: the order of
// memcmp. The verifier keeps its own comparison so that it depends on no
// other part of the record manager.
int key_order(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, kKeySize); }

void Verifier::check_length() {
  const std::size_t whole = n / static_cast<std::size_t>(size);
  if (n % static_cast<std::size_t>(size) != 0) {
    problem("the file length " + num(static_cast<std::int64_t>(n)) + " is not a multiple of " + num(size) +
            ": the last block is cut short after " + num(static_cast<std::int64_t>(n % size)) + " bytes");
  }
  // Block numbers are 16-bit; beyond that nothing can be named at all.
  blocks = static_cast<std::int32_t>(std::min<std::size_t>(whole, 32767));
  if (whole > static_cast<std::size_t>(kMaxBlocks)) {
    problem("the file has " + num(static_cast<std::int64_t>(whole)) + " blocks, more than the limit of " +
            num(kMaxBlocks));
  }
}

// Block 0 heads the index. Returns false when it is not an index block at
// all, so that nothing else can be read with confidence.
bool Verifier::check_block0() {
  const BlockView v = view(0);
  if (v.type() != kIndexType) {
    problem("block 0: type is " + type_text(v.type()) + ", not the index block type 'I'");
    return false;
  }
  if (v.prev() != kNoBlock) problem("block 0: prev link is " + num(v.prev()) + ", not -1");
  const std::int16_t count = v.word(kOffBlockCount);
  if (count != blocks) {
    problem("block 0: block count says " + num(count) + " but the file has " + num(blocks) + " blocks");
  }
  return true;
}

void Verifier::walk_chain() {
  in_chain.assign(static_cast<std::size_t>(blocks), false);
  std::int32_t b = 0;
  std::int32_t from = -1;
  while (true) {
    const BlockView v = view(b);
    if (v.type() != kIndexType) {
      problem(block_name(b) + ": reached by the next link of block " + num(from) + " but its type is " +
              type_text(v.type()) + ", not the index block type 'I'");
      chain_complete = false;
      return;
    }
    in_chain[static_cast<std::size_t>(b)] = true;
    if (from >= 0 && v.prev() != from) {
      problem(block_name(b) + ": prev link is " + num(v.prev()) + " but the block follows block " + num(from) +
              " in the index chain");
    }
    if (index_block_ok(v)) {
      check_index_entries(b, v);
    } else {
      problem(block_name(b) + ": index fill " + num(v.fill()) + " is not 9 + 10 * n with at most " +
              num(kMaxEntries) + " entries; its entries are not checked");
      chain_complete = false;
    }
    const std::int16_t next = v.next();
    if (next == kNoBlock) return;
    if (!block_in_file(next)) {
      problem(block_name(b) + ": next link " + num(next) + " points outside the file (" + num(blocks) + " blocks)");
      chain_complete = false;
      return;
    }
    if (in_chain[static_cast<std::size_t>(next)]) {
      problem(block_name(b) + ": next link " + num(next) + " leads back into the index chain (a loop)");
      chain_complete = false;
      return;
    }
    from = b;
    b = next;
  }
}

void Verifier::check_index_entries(std::int32_t b, const BlockView& v) {
  const std::int32_t count = (v.fill() - kFirstEntry) / kEntrySize;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto off = static_cast<std::int16_t>(kFirstEntry + kEntrySize * i);
    ChainEntry e{b, i + 1, v.p + off, v.word(static_cast<std::int16_t>(off + kEntryBlock)),
                 v.word(static_cast<std::int16_t>(off + kEntrySlot))};
    if (all_bytes(e.key, kKeySize, kLowKeyByte)) problem(entry_name(e) + ": six 0x00 bytes are never a stored key");
    if (all_bytes(e.key, kKeySize, kHighKeyByte)) problem(entry_name(e) + ": six 0xFF bytes are never a stored key");
    if (!entries.empty() && key_order(entries.back().key, e.key) >= 0) {
      const ChainEntry& p = entries.back();
      problem(entry_name(e) + " is not greater than the key before it (block " + num(p.index_block) + " entry " +
              num(p.number) + ", key " + key_text(p.key) + ")");
    }
    entries.push_back(e);
  }
}

void Verifier::classify_other_blocks() {
  data.assign(static_cast<std::size_t>(blocks), DataInfo{});
  for (std::int32_t b = 1; b < blocks; ++b) {
    if (in_chain[static_cast<std::size_t>(b)]) continue;
    const std::uint8_t t = view(b).type();
    if (t == kDataType) {
      data[static_cast<std::size_t>(b)].is_data = true;
      check_data_block(b);
    } else if (t == kIndexType) {
      problem(block_name(b) + ": index block not reachable from the index chain of block 0");
    } else {
      problem(block_name(b) + ": type is " + type_text(t) + ", neither an index block 'I' nor a data block 'T'");
    }
  }
}

void Verifier::check_data_block(std::int32_t b) {
  DataInfo& info = data[static_cast<std::size_t>(b)];
  const BlockView v = view(b);
  const std::string name = block_name(b);
  const std::int16_t sc = v.slot_count();
  if (sc < 0 || sc > (size - 2 - kFirstRecord) / 2) {
    problem(name + ": slot count " + num(sc) + " does not fit in the block; its slots are not checked");
    return;
  }
  info.slots_ok = true;
  info.slot_count = sc;
  info.referenced_by.assign(static_cast<std::size_t>(sc) + 1, -1);

  const std::int16_t fill = v.fill();
  // The records end at or below the lowest slot word (as data_block_ok).
  const std::int32_t table_start = slot_offset(size, sc);
  if (fill < kFirstRecord || fill > table_start) {
    problem(name + ": fill " + num(fill) + " is outside the record area (3 .. " + num(table_start) +
            "); its records are not checked");
    return;
  }
  check_layout(name, fill, place_slots(name, v, sc, fill));
}

// The slot pass: each slot in use, with the stored size of its record where
// that can be told.
std::vector<PlacedSlot> Verifier::place_slots(const std::string& name, const BlockView& v, std::int16_t sc,
                                              std::int16_t fill) {
  std::vector<PlacedSlot> placed;
  for (std::int16_t s = 1; s <= sc; ++s) {
    const std::int16_t r = v.slot(s);
    if (r == kFreeSlot) continue;
    const std::string at = name + ": slot " + num(s);
    if (r < kFirstRecord) {
      problem(at + " holds offset " + num(r) + ", before the first record (offset 3)");
      continue;
    }
    if (r + 2 > fill) {
      problem(at + " points past the fill (offset " + num(r) + ", fill " + num(fill) + ")");
      continue;
    }
    PlacedSlot p{s, r, -1, -1};
    const std::int16_t len = v.word(r);
    if (len > 0) {
      size_packed(at, v, fill, len, &p);
    } else if (len == 0) {
      size_unpacked(at, v, fill, &p);
    } else {
      problem(at + ": length word " + num(len) + " at offset " + num(r) + " is negative");
    }
    placed.push_back(p);
  }
  return placed;
}

void Verifier::size_packed(const std::string& at, const BlockView& v, std::int16_t fill, std::int16_t len,
                           PlacedSlot* p) {
  const std::int16_t r = p->offset;
  if (r + 2 + len > fill) {
    problem(at + ": packed record of length " + num(len) + " at offset " + num(r) + " runs past the fill (" +
            num(fill) + ")");
    return;
  }
  p->size = 2 + len;
  std::uint8_t rec[kMaxRecord];
  std::int16_t l = len;
  if (pf_unpack(v.p + r + 2, rec, &l, kMaxRecord) != kPfOk) {
    problem(at + ": packed form of length " + num(len) + " at offset " + num(r) + " does not unpack within " +
            num(kMaxRecord) + " bytes");
  }
}

// An unpacked record is a table record (count byte, width byte, entries) or
// a plain one (count word, bytes); nothing in it says which, so either size
// is taken when it fits, and the layout pass picks the one that ends where
// the next record begins.
void Verifier::size_unpacked(const std::string& at, const BlockView& v, std::int16_t fill, PlacedSlot* p) {
  const std::int16_t r = p->offset;
  if (r + 4 > fill) {
    problem(at + ": table record at offset " + num(r) + " has no room for its count and width before the fill (" +
            num(fill) + ")");
    return;
  }
  const std::int32_t count = v.p[r + 2];
  const std::int32_t width = v.p[r + 3];
  const std::int32_t stored = (width + 2) * count + 4;
  const std::int32_t plain = std::int32_t{v.word(static_cast<std::int16_t>(r + 2))} + 4;
  const bool table_fits = r + stored <= fill;
  const bool plain_fits = plain >= 4 && r + plain <= fill;
  if (table_fits) {
    p->size = stored;
    if (plain_fits && plain != stored) p->alt = plain;
  } else if (plain_fits) {
    p->size = plain;
  } else {
    problem(at + ": table record of " + num(count) + " entries of width " + num(width) + " at offset " + num(r) +
            " runs past the fill (" + num(fill) + ")");
  }
}

// The layout pass: the records lie one after another from offset 3 to the
// fill, with no gap and no overlap.
void Verifier::check_layout(const std::string& name, std::int16_t fill, std::vector<PlacedSlot> placed) {
  std::stable_sort(placed.begin(), placed.end(),
                   [](const PlacedSlot& a, const PlacedSlot& c) { return a.offset < c.offset; });
  std::int32_t expected = kFirstRecord;
  std::int16_t prev_slot = 0;
  for (std::size_t j = 0; j < placed.size(); ++j) {
    PlacedSlot& p = placed[j];
    const std::string at = name + ": slot " + num(p.slot);
    const std::int32_t next_start = j + 1 < placed.size() ? placed[j + 1].offset : fill;
    if (p.alt >= 0 && p.offset + p.size != next_start && p.offset + p.alt == next_start) p.size = p.alt;
    if (p.offset < expected) {
      problem(at + " at offset " + num(p.offset) + " overlaps the record of slot " + num(prev_slot) +
              ", which ends at " + num(expected));
    } else if (p.offset > expected) {
      const std::int32_t gap = p.offset - expected;
      problem(name + ": " + num(gap) + (gap == 1 ? " unused byte" : " unused bytes") + " at offset " + num(expected) +
              " before the record of slot " + num(p.slot) + " (offset " + num(p.offset) + ")");
    }
    if (p.size < 0) return;  // the rest of the layout cannot be followed
    expected = std::max<std::int32_t>(expected, p.offset + p.size);
    prev_slot = p.slot;
  }
  if (placed.empty() && fill != kFirstRecord) {
    problem(name + ": no slot is in use but the fill is " + num(fill) + ", not 3");
  } else if (!placed.empty() && expected != fill) {
    problem(name + ": the last record (slot " + num(prev_slot) + ") ends at " + num(expected) +
            " but the fill is " + num(fill));
  }
}

void Verifier::check_references() {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ChainEntry& e = entries[i];
    const std::int32_t db = e.data_block;
    if (!block_in_file(db)) {
      problem(entry_name(e) + " names block " + num(db) + ", outside the file (" + num(blocks) + " blocks)");
      continue;
    }
    DataInfo& info = data[static_cast<std::size_t>(db)];
    if (!info.is_data) {
      problem(entry_name(e) + " names block " + num(db) + ", which is not a data block");
      continue;
    }
    if (!info.slots_ok) continue;  // the block's slot table was reported already
    if (e.slot < 1 || e.slot > info.slot_count) {
      problem(entry_name(e) + " names slot " + num(e.slot) + " of block " + num(db) + ", which has " +
              num(info.slot_count) + " slots");
      continue;
    }
    if (view(db).slot(e.slot) == kFreeSlot) {
      problem(entry_name(e) + " names slot " + num(e.slot) + " of block " + num(db) + ", which is free");
      continue;
    }
    std::int32_t& ref = info.referenced_by[static_cast<std::size_t>(e.slot)];
    if (ref >= 0) {
      const ChainEntry& first = entries[static_cast<std::size_t>(ref)];
      problem(block_name(db) + ": slot " + num(e.slot) + " is named by two index entries (block " +
              num(first.index_block) + " entry " + num(first.number) + " and block " + num(e.index_block) +
              " entry " + num(e.number) + ")");
      continue;
    }
    ref = static_cast<std::int32_t>(i);
  }

  // Unnamed records can only be told when every index entry was seen.
  if (!chain_complete) return;
  for (std::int32_t b = 1; b < blocks; ++b) {
    const DataInfo& info = data[static_cast<std::size_t>(b)];
    if (!info.is_data || !info.slots_ok) continue;
    const BlockView v = view(b);
    for (std::int16_t s = 1; s <= info.slot_count; ++s) {
      if (v.slot(s) != kFreeSlot && info.referenced_by[static_cast<std::size_t>(s)] < 0) {
        problem(block_name(b) + ": slot " + num(s) + " (offset " + num(v.slot(s)) +
                ") is in use but no index entry names it");
      }
    }
  }
}

}  // namespace

std::int16_t pf_verify_image(const std::uint8_t* bytes, std::size_t n, std::vector<std::string>* problems) {
  Verifier ver{};
  ver.bytes = bytes;
  ver.n = n;
  ver.size = bc_block_size();
  ver.out = problems;
  if (n == 0 || bytes == nullptr) {
    ver.problem("the file is empty: a panel file holds at least block 0");
    return 1;
  }
  ver.check_length();
  if (ver.blocks == 0) {
    ver.problem("the file holds no whole block, so it has no block 0");
    return 1;
  }
  if (ver.check_block0()) {
    ver.walk_chain();
    ver.classify_other_blocks();
    ver.check_references();
  }
  return ver.found == 0 ? 0 : 1;
}

std::int16_t pf_verify(const char* path, std::vector<std::string>* problems) {
  // Read under the shared lock, after an interrupted run is undone, so that a
  // run under way is never seen half done.
  std::vector<std::uint8_t> bytes;
  if (pf_load_image(path, &bytes) != kPfOk) return kPfVerifyUnreadable;
  return pf_verify_image(bytes.data(), bytes.size(), problems);
}
