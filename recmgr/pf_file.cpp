// Opening, flushing and closing panel files.
//
// An open file is registered in the open-file table under its path; its
// index blocks (mode 'R': the chain; mode 'U': every block but data blocks)
// stay pinned in buffers until the file is given up, so key searches never
// read index blocks from the file. Mode 'U' also reads every data block once,
// which fills the block table that adding records chooses from.
//
// The file itself is a store of the block cache (bc_store.cpp): read whole at
// opening, under its lock and after recovery of an interrupted run; flushes
// write into its image, and closing commits the image to the file at once.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"

static std::int16_t pf_discard_buffers(std::int16_t handle);

namespace {

// The mode each open file was opened in, by handle.
struct OpenMode {
  std::int16_t handle = -1;
  char mode = 0;
  bool shared = false;  // two index entries name one record (a damaged index)
};
std::array<OpenMode, kOpenFiles> g_modes;

void remember_mode(std::int16_t handle, char mode) {
  for (OpenMode& m : g_modes) {
    if (m.handle == -1) {
      m = {handle, mode};
      return;
    }
  }
}

void forget_mode(std::int16_t handle) {
  for (OpenMode& m : g_modes) {
    if (m.handle == handle) m = {};
  }
}

// Whether block `blk` of the file can be read in full (the file goes on past
// what fits in the pool, or past the block limit).
bool block_readable(std::int16_t handle, std::int32_t blk) {
  const std::size_t size = static_cast<std::size_t>(bc_block_size());
  return blk >= 0 && bc_store_length(handle) >= (static_cast<std::size_t>(blk) + 1) * size;
}

// Writes every dirty buffer of blocks 0 .. count-1. 0 or kPfBadFile at the
// first failed write (blocks written so far are clean, the rest stay dirty).
//
// The blocks are those the block map names for 0 .. count-1. Rather than look
// every block number up, the pool (at most 80 buffers) is searched once for
// the dirty buffers of the file, and those the map names for their block are
// written. A write changes only its own buffer's dirty flag, so the set taken
// before the first write is what a search after each write would find. They
// are written in buffer order: they go to the file's image, and reach the file
// only when it is committed, so no order of theirs can be seen.
std::int16_t write_back(std::int16_t handle, std::int16_t count) {
  bc_buffer_set dirty;
  bc_dirty_set(handle, &dirty);
  for (std::size_t w = 0; w < std::size(dirty.words); ++w) {
    for (std::uint64_t bits = dirty.words[w]; bits != 0; bits &= bits - 1) {
      const auto b = static_cast<std::int16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      const std::int16_t blk = buffer_header(b)->block_no;
      if (blk < 0 || blk >= count || bc_lookup(handle, blk) != b) continue;
      if (bc_write_block(handle, blk, b) != 0) return kPfBadFile;
    }
  }
  return kPfOk;
}

// The block count of block 0, bounded to what the block tables can hold.
std::int16_t bounded_block_count(std::int16_t block0_buf) {
  const BlockView v = block_view(block0_buf);
  const std::int16_t count = v.word(kOffBlockCount);
  if (count < 1) return 1;
  return count > kMaxBlocks ? kMaxBlocks : count;
}

bool owns_dirty_buffer(std::int16_t handle) {
  const std::int16_t n = bc_buffer_count();
  for (std::int16_t i = 0; i < n; ++i) {
    const bc_header* h = buffer_header(i);
    if (h != nullptr && h->owner == handle && h->dirty == kYes) return true;
  }
  return false;
}

// Slot numbers that a data block can hold: its slot table fits below the count word.
constexpr std::int32_t kMaxSlots = 1024;

// One bit for every (block, slot) pair a file can name, laid out slot by
// slot (the bits of one slot number for every block lie together), so that
// the bits a file uses lie at the start, as far as its highest slot number,
// and only those are touched. Zero when the program starts; `clear` clears
// the rows of the slot numbers `reach` was told of since the last clear.
struct SlotBits {
  static constexpr std::size_t kRow = 256;  // bits per slot number: every block, rounded up
  static_assert(kRow >= static_cast<std::size_t>(kMaxBlocks) && kRow % 64 == 0);
  std::array<std::uint64_t, kRow * kMaxSlots / 64> words;
  std::size_t used = 0;  // words that may hold a set bit: every one below this

  void clear() {
    std::fill(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(used), 0);
    used = 0;
  }
  // Bits of slots 0 .. slot (slot < kMaxSlots) may be set until the next clear.
  void reach(std::int16_t slot) { used = std::max(used, (static_cast<std::size_t>(slot) + 1) * kRow / 64); }
  // Sets the bit of (block, slot), 0 <= block < kMaxBlocks, 0 <= slot < kMaxSlots,
  // a slot `reach` was told of; whether it was set already.
  bool test_and_set(std::int16_t block, std::int16_t slot) {
    const std::size_t b = static_cast<std::size_t>(slot) * kRow + static_cast<std::size_t>(block);
    std::uint64_t& w = words[b / 64];
    const std::uint64_t m = std::uint64_t{1} << (b % 64);
    const bool was = (w & m) != 0;
    w |= m;
    return was;
  }
};

// The slots loading has seen taken, as far as records_named_once is
// concerned: first the free slots of the data blocks read while the file was
// opened for update (they pass through one buffer, so this is all that is
// known of them once loading is done); then records_named_once adds every
// slot an index entry names, and the free slots of a data block still in the
// pool, so that a slot found marked is either free or named twice. Cleared at
// the start of every loading.
SlotBits g_slot_marks;

// Marks the free slots among 1 .. min(slot count, kMaxSlots - 1) of a data
// block whose slot count can be trusted.
void note_free_slots(std::int16_t blk, const BlockView& v) {
  // The count is read once: a mark is a store the compiler must otherwise
  // take as possibly changing the block's bytes.
  const std::int16_t last = std::min<std::int16_t>(v.slot_count(), kMaxSlots - 1);
  if (last < 1) return;
  g_slot_marks.reach(last);
  for (std::int16_t s = 1; s <= last; ++s) {
    if (v.slot(s) == kFreeSlot) g_slot_marks.test_and_set(blk, s);
  }
}

// The highest slot number an entry may name in `block` without naming a slot
// that holds no record (one past its slot table, as the block table knows
// it, at most kMaxSlots - 1); the free slots of the block, when the pool
// holds it as a sound data block, are marked as well. Asked once per block.
std::int16_t listed_slots(std::int16_t handle, std::int16_t block) {
  std::int16_t listed = kMaxSlots - 1;
  std::uint8_t type = 0;
  std::int16_t slots = 0;
  std::int16_t fill = 0;
  if (bc_blockinfo(handle, block, &type, &slots, &fill) == 0 && type == kDataType) {
    listed = std::min<std::int16_t>(slots, kMaxSlots - 1);
  }
  if (listed >= 1) g_slot_marks.reach(listed);  // the entries' marks below
  const std::int16_t db = bc_lookup(handle, block);
  if (db >= 0) {
    const BlockView dv = block_view(db);
    if (data_block_ok(dv)) note_free_slots(block, dv);
  }
  return listed;
}

// Whether no two entries of the loaded index chain name the same slot of the
// same data block, and none names a slot that holds no record (an add could
// put one there, named then twice). Sound operations never make such an
// index, so the answer found once at opening holds until the file is closed.
// Called once, at the end of loading: it uses up the slot marks.
bool records_named_once(std::int16_t handle) {
  // Per block: the highest slot an entry may name, once asked (kUnasked
  // until then, below every slot an entry can name, so that the one compare
  // of the loop also finds the blocks not asked yet).
  constexpr std::int16_t kUnasked = -1;
  std::array<std::int16_t, kMaxBlocks> listed;
  listed.fill(kUnasked);
  std::array<bool, kMaxBlocks> seen{};
  std::int16_t blk = 0;
  std::int16_t b = bc_lookup(handle, blk);
  while (b >= 0 && !seen[static_cast<std::size_t>(blk)]) {  // a looping chain is reported by searches
    seen[static_cast<std::size_t>(blk)] = true;
    const BlockView v = block_view(b);
    if (!index_block_ok(v)) return true;  // not loaded as an index: searches report it
    const std::uint8_t* end = v.p + v.fill();
    for (const std::uint8_t* e = v.p + kFirstEntry; e < end; e += kEntrySize) {
      const std::int16_t block = get_le16(e + kEntryBlock);
      const std::int16_t slot = get_le16(e + kEntrySlot);
      // 0 <= block < kMaxBlocks and 1 <= slot < kMaxSlots, each as one unsigned compare.
      if (static_cast<std::uint16_t>(block) >= static_cast<std::uint16_t>(kMaxBlocks) ||
          static_cast<std::uint16_t>(slot - 1) >= static_cast<std::uint16_t>(kMaxSlots - 1)) {
        continue;  // reads refuse these
      }
      std::int16_t& most = listed[static_cast<std::size_t>(block)];
      if (slot > most) {
        // A block not asked yet (its free slots in the pool get marked
        // before this entry's own mark is tested), or one past the slot
        // table: an entry on a slot that holds no record would name the
        // record an add puts there as well.
        if (most == kUnasked) most = listed_slots(handle, block);
        if (slot > most) return false;
      }
      // Marked: named by an earlier entry, or free when the block was read
      // (slot <= most: its row was reached).
      if (g_slot_marks.test_and_set(block, slot)) return false;
    }
    blk = v.next();
    if (blk <= 0 || blk >= kMaxBlocks) break;
    b = bc_lookup(handle, blk);
  }
  return true;
}

void note_shared_records(std::int16_t handle) {
  const bool shared = !records_named_once(handle);
  for (OpenMode& m : g_modes) {
    if (m.handle == handle) m.shared = shared;
  }
}

// A view of a block's bytes in a store's image, for reading only.
BlockView image_view(const std::uint8_t* bytes) { return {const_cast<std::uint8_t*>(bytes), bc_block_size()}; }

// Loads the file's blocks into the pool; see pf_open.
std::int16_t load_blocks(std::int16_t handle, char mode, std::int16_t reserve) {
  const std::int16_t pool = bc_buffer_count();
  std::int32_t blk = 0;
  std::int16_t n = 0;
  std::int16_t r = reserve;
  std::int32_t chained = 0;  // index blocks followed in mode 'R', to stop a looping chain
  g_slot_marks.clear();
  for (;;) {
    if (mode == 'U' && blk >= kMaxBlocks) {
      // The block tables end at 249: a longer file is refused, not half loaded.
      if (block_readable(handle, blk)) return kPfTooManyBlocks;
      break;
    }
    if (n >= pool) {
      return block_readable(handle, blk) ? kPfTooBig : kPfOk;
    }
    bc_header* h = buffer_header(n);
    if (h->pin == kYes || h->dirty == kYes || h->reserve == kReserved) {
      ++n;
      continue;
    }
    // A sound data block followed by a whole block is only looked at where it
    // lies in the image: the next block goes into this same buffer in any
    // case (a data block leaves it to the next), so nothing would find this
    // one there. Not while buffers are being reserved: a reserved buffer is
    // passed over by the next block, and keeps what it received.
    const std::uint8_t* passing = nullptr;
    if (mode == 'U' && r <= 0 && blk + 1 < kMaxBlocks && block_readable(handle, blk + 1)) {
      passing = bc_store_block_at(handle, static_cast<std::int16_t>(blk));
      if (passing != nullptr && !data_block_ok(image_view(passing))) passing = nullptr;
    }
    const auto at = static_cast<std::int16_t>(blk);
    const std::int16_t rc = passing != nullptr ? bc_look_block(handle, at, n) : bc_read_block(handle, at, n);
    if (rc == kIoShort) {
      bc_clear(n);  // part of a block came in over whatever the buffer held
      return kPfBadFile;
    }
    if (rc != 0) {
      // End of the file. In mode 'R' a link that names no block is damage.
      if (blk == 0 || mode == 'R') return kPfBadFile;
      break;
    }
    bc_pin(n);
    if (r > 0) {
      h->reserve = kReserved;
      --r;
    }
    const BlockView v = passing != nullptr ? image_view(passing) : block_view(n);
    if (blk == 0 && (v.type() != kIndexType || v.p[kOffPrev] != 0xFF || v.p[kOffPrev + 1] != 0xFF)) {
      return kPfBadFile;
    }
    // Blocks whose type or counts cannot be trusted are refused here, so that
    // no later operation works from a damaged block table entry.
    // (A passing block was found a sound data block above.)
    const bool sound = passing != nullptr || index_block_ok(v) || (mode == 'U' && data_block_ok(v));
    if (!sound) return kPfBadFile;
    if (mode == 'U') {
      if (v.type() == kDataType) note_free_slots(static_cast<std::int16_t>(blk), v);
      ++blk;
      if (v.type() == kDataType) {
        bc_unpin(n);
      } else {
        ++n;
      }
      continue;
    }
    const std::int16_t next = v.next();
    if (next != kNoBlock) {
      if (next <= 0 || next >= kMaxBlocks || ++chained >= kMaxBlocks) return kPfBadFile;
      blk = next;
      ++n;
      continue;
    }
    note_shared_records(handle);
    if (reserve != -1 && r < 4) r = 4;
    return r > 0 ? pf_reserve(handle, r) : kPfOk;
  }
  // Mode 'U' read the whole file: block 0's count must say how long it is,
  // since new blocks are numbered from it and write-back stops at it.
  const std::int16_t b0 = bc_lookup(handle, 0);
  if (b0 < 0 || block_view(b0).word(kOffBlockCount) != blk) return kPfBadFile;
  note_shared_records(handle);
  return kPfOk;
}

// Closes the file's store (or descriptor). kPfOk, or kPfBadFile when the
// close failed.
std::int16_t give_up(std::int16_t handle) {
  if (!bc_store_has(handle)) return bc_file_close(handle) == kBcOk ? kPfOk : kPfBadFile;
  const std::int16_t rc = bc_store_close(handle);
  return rc == kStoreOk ? kPfOk : kPfAfterCommit;
}

// Registers the store just opened as *handle under `path` and loads its blocks.
std::int16_t register_and_load(const char* path, char mode, std::int16_t* handle, std::int16_t reserve) {
  std::string p(path);
  if (bc_filetab(&p, handle, "put") != 0) {
    // Not registered: nothing else will ever close this handle.
    give_up(*handle);
    *handle = -1;
    return kPfOpenTableFull;
  }
  remember_mode(*handle, mode);
  const std::int16_t rc = load_blocks(*handle, mode, reserve);
  if (rc == kPfTooBig || rc == kPfBadFile || rc == kPfTooManyBlocks) pf_discard(*handle);
  return rc;
}

// The record manager's result for a store that could not be opened: too
// long (from its size), or not opened at all.
std::int16_t open_result(std::int16_t rc) { return rc == kStoreTooLong ? kPfTooManyBlocks : kPfCannotOpen; }

// The store's bytes, copied out.
void copy_image(std::int16_t handle, std::vector<std::uint8_t>* bytes) {
  const std::uint8_t* p = bc_store_bytes(handle);
  bytes->assign(p, p + bc_store_length(handle));
}

// The record manager's result for a failed commit.
std::int16_t commit_result(std::int16_t rc) {
  if (rc == kStoreOk) return kPfOk;
  if (rc == kStoreAfterCommit) return kPfAfterCommit;
  return rc == kStoreInterrupted ? kPfInterrupted : kPfBadFile;
}

// The bytes of a new panel file: block 0 alone, an empty index with block
// count 1, built in a scratch buffer of the pool.
std::int16_t empty_file(std::vector<std::uint8_t>* bytes) {
  const std::int16_t b = bc_victim(-1);
  if (b < 0) return kPfNoScratch;
  bc_clear(b);
  pf_newindex(b, -1, 0, kNo, kNoBlock);
  BlockView v = block_view(b);
  v.set_word(kOffBlockCount, 1);
  bytes->assign(v.p, v.p + v.size);
  bc_clear(b);
  return kPfOk;
}

}  // namespace

std::int16_t pf_countbuf(char kind) {
  if (kind != 'f' && kind != 'u' && kind != 't') return 0;
  const std::int16_t n = bc_buffer_count();
  if (kind == 't') return n;
  std::int16_t count = 0;
  for (std::int16_t i = 0; i < n; ++i) {
    const bc_header* h = buffer_header(i);
    const bool free = h->pin == kNo && h->reserve == kSpace;
    const bool used = h->pin == kYes || h->reserve == kReserved;
    if ((kind == 'f' && free) || (kind == 'u' && used)) ++count;
  }
  return count;
}

std::int16_t pf_reserve(std::int16_t handle, std::int16_t count) {
  if (count <= 0) return kPfOk;
  std::array<std::int16_t, kMaxBuffers> taken{};
  std::int16_t got = 0;
  std::int16_t rc = kPfOk;
  while (got < count && got < kMaxBuffers) {
    const std::int16_t b = bc_victim(handle);
    if (b < 0) {
      rc = kPfNoReserve;
      break;
    }
    bc_clear(b);
    bc_header* h = buffer_header(b);
    h->reserve = kReserved;
    h->owner = handle;
    bc_pin(b);  // keeps bc_victim from handing b out again in this loop
    taken[static_cast<std::size_t>(got++)] = b;
  }
  if (got < count && rc == kPfOk) rc = kPfNoReserve;
  for (std::int16_t i = 0; i < got; ++i) {
    const std::int16_t b = taken[static_cast<std::size_t>(i)];
    if (rc == kPfOk) {
      bc_unpin(b);
    } else {
      bc_clear(b);  // a failed reservation gives back what it took
    }
  }
  return rc;
}

std::int16_t pf_discard(std::int16_t handle) {
  give_up(handle);
  forget_mode(handle);
  return pf_discard_buffers(handle);
}

static std::int16_t pf_discard_buffers(std::int16_t handle) {
  const std::int16_t n = bc_buffer_count();
  for (std::int16_t i = 0; i < n; ++i) {
    const bc_header* h = buffer_header(i);
    if (h != nullptr && h->owner == handle) bc_clear(i);
  }
  std::string unused;
  std::int16_t hv = handle;
  if (bc_filetab(&unused, &hv, "clr") != 0) return kPfDiscardNoEntry;
  bc_map(-2, handle, 0);
  return kPfOk;
}

std::int16_t pf_open(const char* path, char share, char mode, std::int16_t* handle, std::int16_t reserve) {
  if (share != 'N' && share != 'Y') return kPfBadShare;
  if (mode != 'R' && mode != 'U') return kPfBadMode;
  if (reserve != -1 && pf_countbuf('f') < reserve) return kPfNoReserve;

  *handle = -1;
  const std::int16_t opened = bc_store_open(path, mode == 'U' ? kStoreUpdate : kStoreRead, handle);
  if (opened != kStoreOk) {
    *handle = -1;
    return open_result(opened);
  }
  return register_and_load(path, mode, handle, reserve);
}

std::int16_t pf_flush(std::int16_t handle) {
  std::int16_t b0 = -1;
  if (bc_get(handle, 0, &b0) != 0) return kPfFlushNoBlock0;
  return write_back(handle, bounded_block_count(b0));
}

std::int16_t pf_close(std::int16_t* handle, char letter) {
  const std::int16_t h = *handle;
  std::int16_t b0 = -1;
  if (bc_get(h, 0, &b0) != 0) return kPfFlushNoBlock0;
  const std::int16_t count = bounded_block_count(b0);
  const bool write = owns_dirty_buffer(h) && letter != 'Y';
  if (write) {
    std::string path;
    std::int16_t hv = h;
    if (bc_filetab(&path, &hv, "gta") != 0) return kPfCloseNoPath;
    if (write_back(h, count) != kPfOk) {
      pf_discard(h);
      return kPfBadFile;
    }
  }
  // The file receives what was flushed (and, unless abandoned, what was just
  // written back) in one commit, or keeps what it held.
  const std::int16_t committed = commit_result(bc_commit(h));
  const std::int16_t closed = give_up(h);
  forget_mode(h);
  const std::int16_t discarded = pf_discard_buffers(h);
  if (committed != kPfOk) return committed;
  if (closed != kPfOk) return closed;
  if (discarded != kPfOk) return write ? kPfCloseNoRemove : kPfCloseNoEntry;
  return kPfOk;
}

bool pf_shares_records(std::int16_t handle) {
  for (const OpenMode& m : g_modes) {
    if (m.handle == handle) return m.shared;
  }
  return false;
}

bool pf_is_update(std::int16_t handle) {
  for (const OpenMode& m : g_modes) {
    if (m.handle == handle) return m.mode == 'U';
  }
  return false;
}

std::int16_t pf_create(const char* path) {
  std::vector<std::uint8_t> bytes;
  const std::int16_t built = empty_file(&bytes);
  if (built != kPfOk) return built;
  return pf_replace(path, bytes);
}

std::int16_t pf_replace(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::int16_t handle = -1;
  const std::int16_t opened = bc_store_open(path, kStoreCreate, &handle);
  if (opened != kStoreOk) return open_result(opened);
  const std::int16_t set = bc_store_set_image(handle, bytes.data(), bytes.size());
  const std::int16_t committed = set != kStoreOk ? open_result(set) : commit_result(bc_store_commit(handle));
  const std::int16_t closed = give_up(handle);
  return committed != kPfOk ? committed : closed;
}

std::int16_t pf_load_image(const char* path, std::vector<std::uint8_t>* bytes) {
  std::int16_t handle = -1;
  const std::int16_t opened = bc_store_open(path, kStoreRead, &handle);
  if (opened != kStoreOk) return open_result(opened);
  copy_image(handle, bytes);
  give_up(handle);  // read-only: a failed close loses nothing, and leaves its note
  return kPfOk;
}

std::int16_t pf_create_memory(std::int16_t* handle) {
  *handle = -1;
  std::vector<std::uint8_t> bytes;
  const std::int16_t built = empty_file(&bytes);
  if (built != kPfOk) return built;
  return pf_open_memory(bytes, 'U', handle);
}

std::int16_t pf_open_memory(const std::vector<std::uint8_t>& bytes, char mode, std::int16_t* handle) {
  *handle = -1;
  if (mode != 'R' && mode != 'U') return kPfBadMode;
  if (bytes.size() > static_cast<std::size_t>(kMaxBlocks) * static_cast<std::size_t>(bc_block_size())) {
    return kPfTooManyBlocks;
  }
  if (bc_store_open_memory(bytes.data(), bytes.size(), handle) != kStoreOk) return kPfCannotOpen;
  return register_and_load("(memory)", mode, handle, -1);
}

std::int16_t pf_image(std::int16_t handle, std::vector<std::uint8_t>* bytes) {
  if (!bc_store_has(handle)) return kPfNotThere;
  copy_image(handle, bytes);
  return kPfOk;
}

std::vector<std::string> pf_take_notes() { return bc_store_take_notes(); }

int pf_ioerror(std::int16_t handle) { return bc_store_error(handle); }

void pf_catch_signals() { bc_store_catch_signals(); }

int pf_interrupted() { return bc_store_signal(); }
