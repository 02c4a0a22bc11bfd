// The open-file table and whole-block file input/output.
//
// The table pairs each registered path (kept whole, any length) with its file
// handle; an entry is free exactly when its path is empty, and a free entry's
// handle is 0. Blocks move between a file and a buffer of the pool whole, at
// byte offset block * block size, with no translation; a partial transfer is
// continued until the block is complete, the file ends, or an error occurs.
// The handle of a store (a panel file opened by the record manager) moves
// its blocks to and from the store's image instead; see bc_store.cpp.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "blockcache/bc.h"
#include "blockcache/bc_journal.h"
#include "blockcache/bc_os.h"
#include "blockcache/bc_recency.h"
#include "common/ut.h"

namespace {

struct FileEntry {
  std::string path;  // empty: free entry
  std::int16_t handle = 0;
};

FileEntry g_files[kOpenFiles];

// Whole blocks read and written in this run; reported on standard error at
// exit, for measuring, only when VX_IO_STATS is set in the environment.
struct IoStats {
  long reads = 0;
  long writes = 0;
  ~IoStats() {
    if (std::getenv("VX_IO_STATS") != nullptr) std::fprintf(stderr, "block reads %ld writes %ld\n", reads, writes);
  }
};
IoStats g_io;

bool in_use(const FileEntry& e) { return !e.path.empty(); }

// The first entry in use registered under `handle`, or nullptr.
FileEntry* used_entry_with(std::int16_t handle) {
  for (FileEntry& e : g_files) {
    if (in_use(e) && e.handle == handle) return &e;
  }
  return nullptr;
}

// Whether op spells `name` exactly (op is not null). Compared here rather than
// with strcmp: the block reads and writes of a run each come through it. The
// length is known, so the comparison unrolls; it stops at the first byte that
// differs, so it reads no byte of op past op's end.
template <std::size_t N>
bool is_op(const char* op, const char (&name)[N]) {
  for (std::size_t i = 0; i < N; ++i) {  // name[N - 1] is its terminating zero
    if (op[i] != name[i]) return false;
  }
  return true;
}

bool block_in_range(std::int16_t block) { return block >= 0 && block < kMaxBlocks; }

// Opens `path` (for reading, or created empty for writing) and registers
// it; the descriptor is closed again when it cannot be registered.
std::int16_t open_and_register(const char* path, bool create_empty) {
  if (path == nullptr || path[0] == '\0') return kIoCannotOpen;
  int err = 0;
  const int fd = bcos::open_plain(path, create_empty, &err);
  if (fd < 0) return kIoCannotOpen;
  if (fd > std::numeric_limits<std::int16_t>::max()) {
    bcos::release(fd, &err);
    return kIoCannotOpen;
  }
  std::string name(path);
  auto handle = static_cast<std::int16_t>(fd);
  if (bc_filetab(&name, &handle, "put") != kBcOk) {
    bcos::release(fd, &err);
    return kIoTableFull;
  }
  return kBcOk;
}

std::int16_t close_registered(const char* path) {
  if (path == nullptr) return kIoCannotOpen;
  std::string name(path);
  std::int16_t handle = 0;
  if (bc_filetab(&name, &handle, "get") != kBcOk) return kIoCannotOpen;
  int err = 0;
  if (!bcos::release(handle, &err)) return kIoCannotOpen;
  return kBcOk;
}

bool seek_to_block(std::int16_t handle, std::int16_t block) {
  const std::int32_t position = ut_mul32(block, bc_block_size());
  return position >= 0 && bcos::seekable(handle, static_cast<std::uint64_t>(position));
}

// Buffer bufno (b) now holds block `block` of the file: counts the read and
// records the block. The map set refuses without changing anything, so the
// header is only updated once the block is recorded.
std::int16_t took_block(std::int16_t handle, std::int16_t block, std::int16_t bufno, bc_buf* b) {
  ++g_io.reads;
  if (bc_map(bufno, handle, block) != kBcOk) return kIoShort;
  b->h.type = b->data[0];
  b->h.owner = handle;
  b->h.block_no = block;
  return kBcOk;
}

// Blocks move with positioned transfers (pread/pwrite), one system call per
// piece instead of a seek and a transfer. The results stay those of a seek
// followed by a transfer: when the first transfer fails, or the buffer is not
// one of the pool, a seek to the same place tells a position that cannot be
// reached (kIoSeek) from the other failure.
// Inlined in both of its callers: "read" is the transfer of nearly every miss.
[[gnu::always_inline]] inline std::int16_t read_block(std::int16_t handle, std::int16_t block, std::int16_t bufno) {
  if (!block_in_range(block)) return kIoSeek;
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  if (bc_buffer(bufno, &b, &size) != kBcOk) return seek_to_block(handle, block) ? kIoBadBuffer : kIoSeek;

  if (bc_store_has(handle)) {
    const std::int16_t rc = bc_store_read_block(handle, block, b->data);
    if (rc != kBcOk) return rc;
    return took_block(handle, block, bufno, b);
  }

  const auto at = static_cast<std::uint64_t>(ut_mul32(block, size));
  std::size_t got = 0;
  const auto want = static_cast<std::size_t>(size);
  int err = 0;
  while (got < want) {
    const long long r = bcos::read_at(handle, b->data + got, want - got, at + got, &err);
    if (r < 0) {
      if (got == 0 && !seek_to_block(handle, block)) return kIoSeek;
      return kIoShort;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got == 0) return kIoEof;
  if (got != want) return kIoShort;
  return took_block(handle, block, bufno, b);
}

// "look": a store's block recorded as held by bufno, the buffer untouched.
std::int16_t look_block(std::int16_t handle, std::int16_t block, std::int16_t bufno) {
  if (!block_in_range(block) || bc_buffer(bufno, nullptr, nullptr) != kBcOk || !bc_store_has(handle)) {
    return read_block(handle, block, bufno);  // the same results, every failure included
  }
  const std::uint8_t* bytes = nullptr;
  const std::int16_t rc = bc_store_look_block(handle, block, &bytes);
  if (rc != kBcOk) return rc;
  ++g_io.reads;
  return bc_map_bytes(bufno, handle, block, bytes) == kBcOk ? kBcOk : kIoShort;
}

std::int16_t write_block(std::int16_t handle, std::int16_t block, std::int16_t bufno) {
  if (!block_in_range(block)) return kIoSeek;
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  if (bc_buffer(bufno, &b, &size) != kBcOk) return seek_to_block(handle, block) ? kIoWriteError : kIoSeek;

  if (bc_store_has(handle)) {
    if (bc_store_write_block(handle, block, b->data) != kBcOk) return kIoWriteError;
    ++g_io.writes;
    b->h.dirty = kNo;
    return kBcOk;
  }

  const auto at = static_cast<std::uint64_t>(ut_mul32(block, size));
  std::size_t put = 0;
  const auto want = static_cast<std::size_t>(size);
  int err = 0;
  while (put < want) {
    const long long w = bcos::write_at(handle, b->data + put, want - put, at + put, &err);
    if (w < 0) {
      if (put == 0 && !seek_to_block(handle, block)) return kIoSeek;
      return kIoWriteError;
    }
    if (w == 0) return kIoWriteError;
    put += static_cast<std::size_t>(w);
  }
  ++g_io.writes;
  b->h.dirty = kNo;
  return kBcOk;
}

}  // namespace

std::int16_t bc_filetab(std::string* path, std::int16_t* handle, const char* op) {
  if (op == nullptr) return kBcBadTableOp;

  if (is_op(op, "get")) {
    if (path == nullptr || handle == nullptr) return kBcFail;
    for (const FileEntry& e : g_files) {
      if (in_use(e) && e.path == *path) {
        *handle = e.handle;
        return kBcOk;
      }
    }
    return kBcFail;
  }
  if (is_op(op, "put")) {
    // An empty path would read as a free entry.
    if (path == nullptr || handle == nullptr || path->empty()) return kBcFail;
    for (FileEntry& e : g_files) {
      if (!in_use(e)) {
        e.path = *path;
        e.handle = *handle;
        return kBcOk;
      }
    }
    return kBcFail;
  }
  if (is_op(op, "clr")) {
    if (handle == nullptr) return kBcFail;
    FileEntry* e = used_entry_with(*handle);
    if (e == nullptr) return kBcFail;
    *e = FileEntry{};
    return kBcOk;
  }
  if (is_op(op, "gta")) {
    if (path == nullptr || handle == nullptr) return kBcFail;
    const FileEntry* e = used_entry_with(*handle);
    if (e == nullptr) return kBcFail;
    *path = e->path;
    return kBcOk;
  }
  if (is_op(op, "int")) {
    for (FileEntry& e : g_files) e = FileEntry{};
    return kBcOk;
  }
  if (is_op(op, "pta")) {
    if (path == nullptr || handle == nullptr || path->empty()) return kBcFail;
    FileEntry* e = used_entry_with(*handle);
    if (e == nullptr) return kBcFail;
    e->path = *path;
    return kBcOk;
  }
  return kBcBadTableOp;
}

std::int16_t bc_read_block(std::int16_t handle, std::int16_t block, std::int16_t bufno) {
  return read_block(handle, block, bufno);
}

std::int16_t bc_write_block(std::int16_t handle, std::int16_t block, std::int16_t bufno) {
  return write_block(handle, block, bufno);
}

std::int16_t bc_look_block(std::int16_t handle, std::int16_t block, std::int16_t bufno) {
  return look_block(handle, block, bufno);
}

std::int16_t bc_fileop(const char* op, const char* path, std::int16_t handle, std::int16_t block,
                       std::int16_t bufno) {
  if (op == nullptr) return kIoBadOp;
  // The block transfers first: they are nearly every call.
  if (is_op(op, "read")) return read_block(handle, block, bufno);
  if (is_op(op, "writ")) return write_block(handle, block, bufno);
  if (is_op(op, "look")) return look_block(handle, block, bufno);
  if (is_op(op, "init")) return open_and_register(path, true);
  if (is_op(op, "open")) return open_and_register(path, false);
  if (is_op(op, "clos")) return close_registered(path);
  return kIoBadOp;
}

std::int16_t bc_commit(std::int16_t handle) {
  std::int16_t lent[kMaxBuffers];
  std::uint8_t* bytes[kMaxBuffers];
  // As many as a pass of the journal reads; a commit that has nothing to
  // compare reads nothing, and is lent nothing.
  static_assert(bcjr::kStreamBlocks <= static_cast<std::size_t>(kMaxBuffers), "a pass fits in the pool");
  constexpr auto kWant = static_cast<std::int16_t>(bcjr::kStreamBlocks);
  const std::int16_t n = bc_store_touched(handle) ? bc_lend(handle, kWant, lent, bytes) : 0;
  const std::int16_t rc = bc_store_commit_into(handle, bytes, static_cast<std::size_t>(n));
  for (std::int16_t k = 0; k < n; ++k) bc_clear(lent[k]);
  return rc;
}
