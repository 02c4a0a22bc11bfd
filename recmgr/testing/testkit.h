// Small builders for panel files made byte by byte in tests, and helpers for
// temporary files. Shared by the tests of every subsystem.
#pragma once


#include <gtest/gtest.h>

#include "common/testing/posix_only.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "recmgr/pf_format.h"

namespace testkit {

inline constexpr int kBlock = 2048;
using Block = std::array<std::uint8_t, kBlock>;
using Key = std::array<std::uint8_t, 6>;
using Bytes = std::vector<std::uint8_t>;

// A key from up to 6 characters (shorter strings are padded with 0 bytes).
Key key(const std::string& s);

// A key of `prefix` followed by i in (at least) four digits, cut to 6 bytes:
// numbered("K", 7) is "K0007".
Key numbered(const std::string& prefix, int i);

// n bytes without a stretch of 5 equal ones, so they pack to n + 1 bytes;
// `seed` gives another such record.
Bytes literal(int n, int seed = 0);

// One index entry of a block under construction.
struct Entry {
  Key key;
  std::int16_t block;
  std::int16_t slot;
};

// An index block: type 'I', the entries, the links; block_count is written
// at offset 3 when >= 0 (block 0), otherwise offsets 3-4 stay spaces.
Block index_block(const std::vector<Entry>& entries, std::int16_t prev = -1, std::int16_t next = -1,
                  std::int16_t block_count = -1);

// Index blocks 0 .. n-1 linked in this order, block 0 carrying `block_count`
// (the whole file's). Data blocks, if any, are appended by the caller.
std::vector<Block> index_chain(const std::vector<std::vector<Entry>>& blocks, std::int16_t block_count);

// Writes `blocks` to a fresh temporary file and opens it for update (share
// 'N', mode 'U', no reservation). Returns pf_open's result.
std::int16_t open_blocks(const std::vector<Block>& blocks, std::int16_t* handle);

// A data block holding the given stored records (each: its length word and
// data, as they lie in the block), slot s+1 pointing at record s.
Block data_block(const std::vector<Bytes>& stored);

// Stored forms: packed (length word = packed length, then the packed bytes of
// `rec` made by pf_pack), plain unpacked, and a table record.
Bytes stored_packed(const Bytes& rec);
Bytes stored_plain(const Bytes& rec);
struct TableEntry {
  std::int16_t id;
  Bytes data;  // exactly `width` bytes
};
Bytes stored_table(std::uint8_t width, const std::vector<TableEntry>& entries);

// A fresh path in a per-process temporary directory.
std::string temp_path(const std::string& name);

void write_file(const std::string& path, const std::vector<Block>& blocks);
void write_bytes(const std::string& path, const Bytes& bytes);
Bytes read_bytes(const std::string& path);

// The bytes of an open file as its last pf_flush left them: the checkpoint
// that closing commits. Blocks reach the file on disk only at pf_close, so
// tests of what a flush writes look here.
Bytes checkpoint(std::int16_t handle);

// While one lives, every block read from an open file's image fails as an
// operating-system read error (EIO) would.
struct FailImageReads {
  FailImageReads();
  ~FailImageReads();
  FailImageReads(const FailImageReads&) = delete;
  FailImageReads& operator=(const FailImageReads&) = delete;
};

// Whether s ends with tail.
bool ends_with(const std::string& s, const std::string& tail);

// Whether anything (a file, a link, a directory) lies under the name of the
// rollback journal of the panel file at `path`.
bool journal_exists(const std::string& path);

// Little-endian word at offset of a block.
std::int16_t word(const Block& b, int off);
std::int16_t word(const std::uint8_t* p, int off);

// Runs a built program (no shell) and collects its standard output and exit
// status (-1 when it did not exit normally, e.g. killed by a signal).
struct RunResult {
  int status;
  std::string out;
};
RunResult run_program(const std::string& exe, const std::vector<std::string>& args);

// What a program printed, as the tests compare it: on Windows its text-mode
// line ends CR LF become LF.
std::string printed_text(std::string s);

// A run of a program with its standard input from the null device and its
// standard output and error into files, chosen environment variables set
// (or, with a null value, unset), in `dir` when it is not empty, and killed
// after `bound_seconds`. POSIX and Windows alike.
struct ProcessRun {
  int status = -1;      // exit status; -1 when killed or not started
  double seconds = 0;   // wall-clock time of the run
  long peak_kib = 0;    // the largest resident size it reached; 0 when it could not be read
  bool killed = false;  // it ran past the bound
};
ProcessRun run_to_files(const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::pair<const char*, const char*>>& env, double bound_seconds,
                        const std::string& dir, const std::string& out, const std::string& err);

// Another program's lock on the panel file at `path`, shared or exclusive,
// taken as the programs take theirs, held until the holder goes.
class LockHolder {
 public:
  LockHolder(const std::string& path, bool exclusive);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The path of a program built by this build: VX_BIN_DIR + "/" + rel.
std::string built(const std::string& rel);

// The path of a file of the source tree: the source directory + "/" + rel.
std::string source(const std::string& rel);

// A test over one panel file open for update, each test with a fresh buffer
// pool and the default allocator. The file is abandoned (nothing written back)
// and the pool freed when the test ends.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `blocks` to a fresh file and opens it (mode 'U' or 'R'); a file
  // the test had open before is abandoned first.
  void open(const std::vector<Block>& blocks, char mode = 'U');
  // Creates a new, empty panel file and opens it for update.
  void open_new();

  // The bytes of block `block`, brought into a buffer if needed; p is null
  // when it cannot be.
  BlockView view(std::int16_t block) const;
  // The (data block, slot) of the key's index entry; (-1, -1) when absent.
  std::pair<std::int16_t, std::int16_t> where(const Key& k) const;
  // The record under the key as pf_read gives it; empty when it gives none.
  Bytes read(const Key& k) const;
  // Flushes the file and runs the verifier over it.
  void expect_sound();

  int dirty_buffers() const;
  int pinned_buffers() const;
  // Pins every clean, unpinned buffer but `keep` of them (and, unless
  // `own_too`, but the file's own), so that the next operations run short of
  // buffers; release_pool undoes it.
  void exhaust_pool(int keep, bool own_too = true);
  void release_pool();

  std::int16_t h_ = -1;
  std::string path_;
  std::vector<std::int16_t> pinned_;
};

}  // namespace testkit
