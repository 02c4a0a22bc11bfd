// The open-file table and whole-block input/output against real files.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "blockcache/bc_os.h"
#include "common/testing/posix_only.h"
#include "common/testing/process_id.h"

namespace {

// Drives the open-file table through bc_filetab and whole-block transfers through bc_fileop,
// mostly against real temporary files. The helpers put, get and gta wrap the table's operations; a
// test takes a handle from them or from a raw open, passes it to "read", "writ" or "look", and
// then checks the return code, the buffer's header and bytes, the block table and the file itself.
// The buffer pool, the map and the open-file table are shared by the tests of the process, so the
// fixture resets them around each one.
constexpr std::size_t kBlock = 2048;

std::string temp_dir() { return std::filesystem::temp_directory_path().string(); }

// A fresh temporary file holding `bytes`. Its name carries the process's
// number: an address would not do, since it is the same in every process
// where the loader places images at fixed addresses.
std::string make_file(const std::vector<std::uint8_t>& bytes) {
  // Counts up before use, so two files made by one process never share a name. A file left by an
  // earlier process with the same number is overwritten, since the stream truncates.
  static int serial = 0;
  const std::string path = temp_dir() + "/bcfile-" + std::to_string(vxtest::process_id()) + "-" + std::to_string(++serial);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(f.good()) << path;
  return path;
}

// Byte i is (i * 13 + 5) mod 256: 5, 18, 31 and so on. The sequence repeats every 256 bytes, so
// each whole 2048-byte block holds the same bytes, and a shorter pattern is a prefix of a longer
// one. Tests that must tell blocks apart change some bytes afterwards.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 13 + 5) & 0xFF);
  return v;
}

// Reads through a stream of its own, not through the block cache, so the result shows what reached
// the file rather than what a buffer holds.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// How many files the process has open.
int open_descriptors() {
  int n = 0;
#ifdef _WIN32
  // Counts every kernel handle of the process, not files alone, so only the difference between two
  // calls means anything.
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) n = static_cast<int>(handles);
#else
  // The count includes the "." and ".." entries and the descriptor opendir itself holds. That
  // surplus is the same at each call, so two results can be compared, but one alone is not the
  // exact number.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
#endif
  return n;
}

// A descriptor open for reading and writing, as the block cache opens one.
int open_rw(const std::string& path) {
  // The error number is dropped, so callers check that the result is not negative. The descriptor
  // is not in the open-file table and TearDown does not know it: the test must close it.
  int err = 0;
  return bcos::open_file(path, true, false, &err);
}

bc_buf* buf(std::int16_t n) {
  bc_buf* b = nullptr;
  EXPECT_EQ(bc_buffer(n, &b, nullptr), kBcOk) << "buffer " << n;
  return b;
}

// Works on a copy because the table takes a pointer to a mutable string, which "gta" fills in. The
// status is returned unchecked so that tests can also expect a refusal.
std::int16_t put(const std::string& path, std::int16_t handle) {
  std::string p = path;
  return bc_filetab(&p, &handle, "put");
}

// Handle registered under `path`, or -99.
std::int16_t get(const std::string& path) {
  std::string p = path;
  std::int16_t h = -99;
  // The status decides, not h, so a handle left behind by a failed call is never taken for an
  // answer. The tests register no negative handle, which keeps -99 unambiguous.
  return bc_filetab(&p, &h, "get") == kBcOk ? h : std::int16_t{-99};
}

// Path registered for `handle`, or "?".
std::string gta(std::int16_t handle) {
  std::string p = "?";
  return bc_filetab(&p, &handle, "gta") == kBcOk ? p : std::string("?");
}

class BcFile : public ::testing::Test {
 protected:
  // The open-file table is not emptied here: a test relies on the "int" at the end of the previous
  // TearDown.
  void SetUp() override {
    bc_set_allocator(nullptr, nullptr);
    bc_reset_pool();
    pf_init();
  }
  void TearDown() override {
    // "clos" finds the handle by path in the table, so this must come before "int" empties it. It
    // also comes before the removals, since Windows may refuse to delete a file that is still
    // open. The results are ignored because a test may have failed before its open succeeded.
    for (const std::string& p : opened_) bc_fileop("clos", p.c_str(), 0, 0, 0);
    for (const std::string& p : files_) std::filesystem::remove(p);
    bc_filetab(nullptr, nullptr, "int");
    bc_reset_pool();
  }
  std::string file(const std::vector<std::uint8_t>& bytes) {
    files_.push_back(make_file(bytes));
    return files_.back();
  }
  // Opens `path` through the table (read-only) and returns its handle.
  std::int16_t open_file(const std::string& path) {
    EXPECT_EQ(bc_fileop("open", path.c_str(), 0, 0, 0), kBcOk);
    opened_.push_back(path);
    return get(path);
  }
  std::vector<std::string> files_, opened_;
};

// ---- open-file table ----

TEST_F(BcFile, TableRegistersFindsAndFreesEntries) {
  EXPECT_EQ(get("never"), -99);
  EXPECT_EQ(put("one", 11), kBcOk);
  EXPECT_EQ(put("two", 12), kBcOk);
  EXPECT_EQ(get("one"), 11);
  EXPECT_EQ(get("two"), 12);
  EXPECT_EQ(gta(12), "two");

  std::int16_t h = 11;
  EXPECT_EQ(bc_filetab(nullptr, &h, "clr"), kBcOk);
  EXPECT_EQ(get("one"), -99);
  EXPECT_EQ(bc_filetab(nullptr, &h, "clr"), kBcFail) << "already free";

  // "put" takes the first free entry again; "pta" renames in place.
  EXPECT_EQ(put("three", 13), kBcOk);
  std::string renamed = "two-renamed";
  h = 12;
  EXPECT_EQ(bc_filetab(&renamed, &h, "pta"), kBcOk);
  EXPECT_EQ(get("two"), -99);
  EXPECT_EQ(get("two-renamed"), 12);
  EXPECT_EQ(gta(13), "three");

  EXPECT_EQ(bc_filetab(nullptr, nullptr, "int"), kBcOk);
  EXPECT_EQ(get("three"), -99);
  EXPECT_EQ(gta(12), "?");
}

TEST_F(BcFile, FullTableRefusesAPutAndKeepsItsEntries) {
  // Filling exactly kOpenFiles entries and then failing one more put pins the capacity from both
  // sides. The handles run from 20 upwards, so 30 is unused only while kOpenFiles is at most 10.
  for (std::int16_t i = 0; i < kOpenFiles; ++i) ASSERT_EQ(put("f" + std::to_string(i), 20 + i), kBcOk);
  EXPECT_EQ(put("sixth", 30), kBcFail);
  EXPECT_EQ(get("sixth"), -99);
  EXPECT_EQ(gta(30), "?");
  for (std::int16_t i = 0; i < kOpenFiles; ++i) EXPECT_EQ(gta(20 + i), "f" + std::to_string(i));
}

TEST_F(BcFile, HandleOperationsIgnoreFreeEntries) {
  // Entry 0 freed (handle 0 there now), entry 1 in use with a real handle 0.
  ASSERT_EQ(put("first", 7), kBcOk);
  ASSERT_EQ(put("zero", 0), kBcOk);
  std::int16_t h = 7;
  ASSERT_EQ(bc_filetab(nullptr, &h, "clr"), kBcOk);
  // Both entries now carry handle 0. A search that compared handles alone would stop at the freed
  // entry 0, so it must also require that the entry is in use.
  EXPECT_EQ(gta(0), "zero");
  std::string p = "zero-again";
  h = 0;
  EXPECT_EQ(bc_filetab(&p, &h, "pta"), kBcOk);
  EXPECT_EQ(get("zero-again"), 0);
  EXPECT_EQ(gta(0), "zero-again") << "entry 0 was not the one renamed";
  EXPECT_EQ(bc_filetab(nullptr, &h, "clr"), kBcOk);

  // Nothing in use: handle 0 matches no entry.
  for (const char* op : {"clr", "gta", "pta"}) {
    std::string q = "x";
    h = 0;
    EXPECT_EQ(bc_filetab(&q, &h, op), kBcFail) << op;
  }
  EXPECT_EQ(get(""), -99) << "a free entry's empty path is not a registration";
  EXPECT_EQ(put("", 5), kBcFail) << "an empty path cannot be registered";
}

TEST_F(BcFile, DuplicatePathsAnswerWithTheEarlierEntry) {
  ASSERT_EQ(put("same", 3), kBcOk);
  ASSERT_EQ(put("same", 4), kBcOk);
  EXPECT_EQ(get("same"), 3);
  std::int16_t h = 3;
  // "clr" selects by handle, so only the earlier of the two entries goes, although they share a
  // path. The later one then becomes the answer.
  ASSERT_EQ(bc_filetab(nullptr, &h, "clr"), kBcOk);
  EXPECT_EQ(get("same"), 4);
}

TEST_F(BcFile, LongPathsAreKeptWhole) {
  const std::string long300(300, 'p');
  // 499 letters and a different last character make 500, so losing even the final character would
  // show in the comparison.
  const std::string long500 = std::string(499, 'q') + "!";
  ASSERT_EQ(put(long300, 9), kBcOk);
  EXPECT_EQ(gta(9), long300);
  EXPECT_EQ(get(long300), 9);
  EXPECT_EQ(get(long300.substr(0, 79)), -99) << "no match on a prefix";
  std::string p = long500;
  std::int16_t h = 9;
  ASSERT_EQ(bc_filetab(&p, &h, "pta"), kBcOk);
  EXPECT_EQ(gta(9), long500);
  EXPECT_EQ(gta(9).size(), 500u);
}

TEST_F(BcFile, UnknownOperationNamesHaveTheirOwnCodes) {
  // Names must match exactly, in case and in length: a prefix, an extra letter or a trailing space
  // is refused. "init" is here because the table's own operation is "int"; "init" belongs to
  // bc_fileop.
  for (const char* op : {"GET", "ge", "gett", "", "put ", "init", "read"}) {
    std::string p = "x";
    std::int16_t h = 1;
    EXPECT_EQ(bc_filetab(&p, &h, op), kBcBadTableOp) << '"' << op << '"';
  }
  for (const char* op : {"READ", "rea", "write", "", "get", "close"}) {
    EXPECT_EQ(bc_fileop(op, " ", 1, 0, 0), kIoBadOp) << '"' << op << '"';
  }
  EXPECT_EQ(bc_filetab(nullptr, nullptr, nullptr), kBcBadTableOp);
  EXPECT_EQ(bc_fileop(nullptr, " ", 1, 0, 0), kIoBadOp);
}

// ---- init, open, clos ----

TEST_F(BcFile, InitEmptiesAndRegistersWritesLandAtTheirBlocks) {
  const std::string path = file(pattern(3 * kBlock + 100));
  ASSERT_EQ(bc_fileop("init", path.c_str(), 0, 0, 0), kBcOk);
  // Recorded by hand because the file was not opened through open_file(); otherwise TearDown would
  // leave the descriptor open.
  opened_.push_back(path);
  const std::int16_t h = get(path);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(file_bytes(path).empty()) << "emptied";

  bc_buf* b = buf(4);
  const auto bytes = pattern(kBlock);
  std::memcpy(b->data, bytes.data(), kBlock);
  b->h.dirty = kYes;
  // The file is empty, so writing block 2 starts at byte 4096 and makes the file 6144 bytes long,
  // leaving blocks 0 and 1 as a gap. A successful write also marks the buffer clean.
  ASSERT_EQ(bc_fileop("writ", " ", h, 2, 4), kBcOk);
  EXPECT_EQ(b->h.dirty, kNo);
  b->data[0] = 'I';
  b->h.dirty = kYes;
  ASSERT_EQ(bc_fileop("writ", " ", h, 0, 4), kBcOk);

  const auto on_disk = file_bytes(path);
  ASSERT_EQ(on_disk.size(), 3 * kBlock);
  EXPECT_EQ(on_disk[0], 'I');
  EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), on_disk.begin() + 1));
  // Block 1 was never written. It held the pattern before "init", so zeros here show that the old
  // contents were really discarded.
  EXPECT_TRUE(std::all_of(on_disk.begin() + kBlock, on_disk.begin() + 2 * kBlock, [](std::uint8_t c) { return c == 0; }));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), on_disk.begin() + 2 * kBlock));

  // Read back through the table: same bytes in another buffer.
  ASSERT_EQ(bc_fileop("read", " ", h, 2, 9), kBcOk);
  EXPECT_EQ(std::memcmp(buf(9)->data, bytes.data(), kBlock), 0);
}

TEST_F(BcFile, OpenAndInitFailures) {
  // The directory itself is missing, so "init" cannot get by through creating the file.
  const std::string missing = temp_dir() + "/no-such-dir-bc/file";
  EXPECT_EQ(bc_fileop("open", missing.c_str(), 0, 0, 0), kIoCannotOpen);
  EXPECT_EQ(bc_fileop("init", missing.c_str(), 0, 0, 0), kIoCannotOpen);
  EXPECT_EQ(get(missing), -99);
  EXPECT_EQ(bc_fileop("clos", missing.c_str(), 0, 0, 0), kIoCannotOpen) << "nothing registered";

  // A full table: the file is not registered and its descriptor not kept.
  for (std::int16_t i = 0; i < kOpenFiles; ++i) ASSERT_EQ(put("f" + std::to_string(i), 100 + i), kBcOk);
  const std::string path = file(pattern(kBlock));
  // The table was filled with made-up handles, which open nothing, so any rise in this count comes
  // from the two calls below. Their paths are not in opened_, so TearDown does not close
  // descriptors this test does not own.
  const int before = open_descriptors();
  EXPECT_EQ(bc_fileop("open", path.c_str(), 0, 0, 0), kIoTableFull);
  EXPECT_EQ(bc_fileop("init", path.c_str(), 0, 0, 0), kIoTableFull);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(get(path), -99);
}

TEST_F(BcFile, CloseKeepsTheEntryAndReleasesTheHandle) {
  const std::string path = file(pattern(kBlock));
  // Called directly, not through open_file(), so that TearDown does not close the path again. The
  // entry outlives the close, and by then its number could belong to another descriptor.
  ASSERT_EQ(bc_fileop("open", path.c_str(), 0, 0, 0), kBcOk);
  const std::int16_t h = get(path);
  ASSERT_GE(h, 0);
  bcos::FileInfo info;
  int err = 0;
  EXPECT_TRUE(bcos::info_fd(h, &info, &err));
  EXPECT_EQ(bc_fileop("clos", path.c_str(), 0, 0, 0), kBcOk);
  // Nothing may open a descriptor between the close and this check, or the system could hand out
  // the same number again and the probe would succeed.
  EXPECT_FALSE(bcos::info_fd(h, &info, &err)) << "descriptor closed";
  EXPECT_EQ(get(path), h) << "the entry stays until \"clr\"";
}

// ---- read ----

TEST_F(BcFile, ReadCodesByWhatTheFileHolds) {
  // 2049 bytes: one whole block and one byte of a second.
  const std::string path = file(pattern(kBlock + 1));
  const std::int16_t h = open_file(path);
  const std::int16_t count = bc_buffer_count();
  // With 2049 bytes, block 1 starts at 2048 and finds one byte, which is a short read; block 2
  // starts at 4096, past the end, which is end of file. Block numbers outside 0 to kMaxBlocks - 1
  // are refused whatever the file's length.
  struct Case {
    const char* why;
    std::int16_t handle, block, bufno, code;
  } cases[] = {
      {"whole block", h, 0, 3, kBcOk},
      {"last block shorter than a block", h, 1, 3, kIoShort},
      {"just past the end", h, 2, 3, kIoEof},
      {"far past the end", h, 200, 3, kIoEof},
      {"block 250", h, kMaxBlocks, 3, kIoSeek},
      {"negative block", h, -1, 3, kIoSeek},
      {"not an open file", 30000, 0, 3, kIoSeek},
      {"buffer = count", h, 0, count, kIoBadBuffer},
      {"buffer 80", h, 0, kMaxBuffers, kIoBadBuffer},
      {"negative buffer", h, 0, -1, kIoBadBuffer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    pf_init();
    bc_header& hd = buf(3)->h;
    bc_pin(3);
    hd.reserve = kReserved;
    hd.dirty = kYes;
    // Stamp, owner and block number get values that no case here would store, so both a wrong
    // overwrite and a missing update can be seen.
    hd.use_stamp = 77;
    hd.owner = 55;
    hd.block_no = 66;
    const bc_header before = hd;

    EXPECT_EQ(bc_fileop("read", " ", c.handle, c.block, c.bufno), c.code);
    // These four fields belong to the buffer's user: a read leaves them alone whether it succeeds
    // or fails. Success replaces only the owner, the block number and the type, which is the
    // block's first byte.
    EXPECT_EQ(hd.pin, kYes);
    EXPECT_EQ(hd.reserve, kReserved);
    EXPECT_EQ(hd.dirty, kYes);
    EXPECT_EQ(hd.use_stamp, 77);
    if (c.code == kBcOk) {
      EXPECT_EQ(hd.owner, h);
      EXPECT_EQ(hd.block_no, c.block);
      EXPECT_EQ(hd.type, pattern(1)[0]);
      EXPECT_EQ(bc_lookup(h, c.block), 3);
      EXPECT_EQ(std::memcmp(buf(3)->data, pattern(kBlock).data(), kBlock), 0);
    } else {
      EXPECT_EQ(std::memcmp(&hd, &before, sizeof hd), 0) << "header as it was";
      EXPECT_EQ(bc_lookup(h, c.block), kBcFail);
    }
  }
  // The byte a short read delivered stays in the buffer.
  pf_init();
  ASSERT_EQ(bc_fileop("read", " ", h, 1, 3), kIoShort);
  // The expected byte is (2048 * 13 + 5) mod 256 = 5.
  EXPECT_EQ(buf(3)->data[0], pattern(kBlock + 1)[kBlock]);
}

TEST_F(BcFile, ReadOfAnEmptyFileIsEndOfFile) {
  // Block 0 starts exactly at the file's length of 0, so no byte is delivered and the answer is
  // end of file, not a short read.
  const std::int16_t h = open_file(file({}));
  EXPECT_EQ(bc_fileop("read", " ", h, 0, 0), kIoEof);
}

TEST_F(BcFile, ReadRecordsTheBlockTypeInTheBlockTable) {
  auto bytes = pattern(2 * kBlock);
  // The block's first byte is its type, the next two its fill and its last two, at 4094 and 4095
  // of the file, its slot count. Both numbers are stored low byte first.
  bytes[kBlock] = 'T';
  bytes[kBlock + 1] = 40;   // fill 40
  bytes[kBlock + 2] = 0;
  bytes[2 * kBlock - 2] = 3;  // slot count 3
  bytes[2 * kBlock - 1] = 0;
  const std::int16_t h = open_file(file(bytes));
  ASSERT_EQ(bc_fileop("read", " ", h, 1, 6), kBcOk);
  std::uint8_t type = 0;
  std::int16_t slots = 0, fill = 0;
  ASSERT_EQ(bc_blockinfo(h, 1, &type, &slots, &fill), 0);
  EXPECT_EQ(type, 'T');
  EXPECT_EQ(slots, 3);
  EXPECT_EQ(fill, 40);
  EXPECT_EQ(buf(6)->h.type, 'T');
}

TEST_F(BcFile, ReadWithoutAFreeMapSlotIsShortAndChangesNothing) {
  // Handles no descriptor of this process has.
  for (std::int16_t other = 30001; other <= 30000 + kMapSlots; ++other) ASSERT_EQ(bc_map(0, other, 0), kBcOk);
  const std::int16_t h = open_file(file(pattern(kBlock)));
  bc_header& hd = buf(2)->h;
  const bc_header before = hd;
  // The file does hold the whole block; the loop above used up every map slot. The short code
  // therefore does not always mean that the file ended early.
  EXPECT_EQ(bc_fileop("read", " ", h, 0, 2), kIoShort);
  EXPECT_EQ(std::memcmp(&hd, &before, sizeof hd), 0);
  EXPECT_EQ(bc_lookup(h, 0), kBcFail);
}

// "look" must answer as "read" does, record the same map and table entries,
// and leave the buffer as it was: loading relies on both to skip copies.
TEST_F(BcFile, LookAnswersAsReadAndLeavesTheBuffer) {
  // A store of an index-like block, a data block and one byte of a third.
  auto bytes = pattern(2 * kBlock + 1);
  bytes[0] = 'I';
  bytes[kBlock] = 'T';
  bytes[kBlock + 1] = 40;  // fill 40
  bytes[kBlock + 2] = 0;
  bytes[2 * kBlock - 2] = 3;  // slot count 3
  bytes[2 * kBlock - 1] = 0;
  std::int16_t h = -1;
  ASSERT_EQ(bc_store_open_memory(bytes.data(), bytes.size(), &h), kStoreOk);
  // The hook captures nothing, so it reaches these two through static storage. Both are set again
  // before each call under test.
  static bool fail_reads;
  static int reads_seen;
  bc_set_fault_hook([](bc_io_step step, long) -> bc_fault {
    if (step != bc_io_step::image_read) return {};
    ++reads_seen;
    return fail_reads ? bc_fault{bc_fault_action::fail, EIO} : bc_fault{};
  });
  struct Case {
    const char* why;
    std::int16_t block, bufno;
    bool fail;
  } cases[] = {
      {"whole index block", 0, 3, false}, {"whole data block", 1, 3, false},
      {"last block shorter", 2, 3, false}, {"past the end", 3, 3, false},
      {"block 250", kMaxBlocks, 3, false}, {"negative block", -1, 3, false},
      {"buffer = count", 1, bc_buffer_count(), false}, {"image read fails", 1, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    struct Seen {
      std::int16_t rc = 0, info = 0, slots = 0, fill = 0, held = 0;
      std::uint8_t type = 0;
      int reads = 0;
    } seen[2];
    for (int look = 0; look < 2; ++look) {
      // Each run starts from the same resets, so what the second run finds was recorded by "look"
      // and not left over from "read".
      pf_init();
      bc_map(-2, h, 0);
      bc_buf* b = buf(3);
      std::memset(b->data, 0xA5, kBlock);
      const bc_header before = b->h;
      fail_reads = c.fail;
      reads_seen = 0;
      Seen& s = seen[look];
      s.rc = bc_fileop(look ? "look" : "read", " ", h, c.block, c.bufno);
      s.reads = reads_seen;
      s.info = bc_blockinfo(h, c.block, &s.type, &s.slots, &s.fill);
      if (look == 1) {
        EXPECT_EQ(std::memcmp(&b->h, &before, sizeof before), 0) << "header as it was";
        EXPECT_TRUE(std::all_of(b->data, b->data + kBlock, [](std::uint8_t x) { return x == 0xA5; }));
        // The map names the buffer: it is found once its header says so.
        b->h.owner = h;
        b->h.block_no = c.block;
      }
      // In the "look" run the header was filled in by hand, so the lookup now depends on the map
      // alone. In the failing cases it must still find nothing, just as after "read".
      s.held = bc_lookup(h, c.block);
    }
    EXPECT_EQ(seen[1].rc, seen[0].rc);
    EXPECT_EQ(seen[1].reads, seen[0].reads);
    EXPECT_EQ(seen[1].info, seen[0].info);
    EXPECT_EQ(seen[1].type, seen[0].type);
    EXPECT_EQ(seen[1].slots, seen[0].slots);
    EXPECT_EQ(seen[1].fill, seen[0].fill);
    EXPECT_EQ(seen[1].held, seen[0].held);
  }
  // The hook is global, so it is taken out before the store is closed and before another test
  // runs.
  bc_set_fault_hook(nullptr);
  bc_store_close(h);
}

// ---- writ ----

TEST_F(BcFile, FailedWritesKeepTheBufferDirtyAndTheFileUnchanged) {
  const auto original = pattern(2 * kBlock);
  const std::string path = file(original);
  // Two descriptors on one file: this one is writable and unknown to the table, the other is
  // read-only and registered. "writ" takes the handle as a plain number, so both can be passed to
  // it.
  const int rw = open_rw(path);
  ASSERT_GE(rw, 0);
  const auto h = static_cast<std::int16_t>(rw);
  const std::int16_t ro = open_file(path);
  struct Case {
    const char* why;
    std::int16_t handle, block, bufno, code;
  } cases[] = {
      {"block 250", h, kMaxBlocks, 1, kIoSeek},
      {"negative block", h, -2, 1, kIoSeek},
      {"not an open file", 30000, 0, 1, kIoSeek},
      {"not a buffer", h, 0, kMaxBuffers, kIoWriteError},
      {"file open for reading only", ro, 0, 1, kIoWriteError},
  };
  bc_buf* b = buf(1);
  std::memset(b->data, 'w', kBlock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    b->h.dirty = kYes;
    EXPECT_EQ(bc_fileop("writ", " ", c.handle, c.block, c.bufno), c.code);
    EXPECT_EQ(b->h.dirty, kYes);
    EXPECT_EQ(file_bytes(path), original);
  }
  // The same buffer through the writable handle lands at block 1 only.
  EXPECT_EQ(bc_fileop("writ", " ", h, 1, 1), kBcOk);
  EXPECT_EQ(b->h.dirty, kNo);
  auto expected = original;
  std::fill(expected.begin() + kBlock, expected.end(), 'w');
  EXPECT_EQ(file_bytes(path), expected);
  bcos::close_quietly(rw);
}

#ifdef _WIN32
VX_POSIX_ONLY_F(BcFile, WriteCutShortByTheFileSizeLimitIsAFailure, "it sets a file size limit (RLIMIT_FSIZE)")
#else
TEST_F(BcFile, WriteCutShortByTheFileSizeLimitIsAFailure) {
  const std::string path = file(pattern(kBlock));
  const int rw = open_rw(path);
  ASSERT_GE(rw, 0);
  bc_buf* b = buf(0);
  std::memset(b->data, 'w', kBlock);
  b->h.dirty = kYes;

  // Room for 100 bytes of block 1: the first write transfers part of the
  // block, the next one fails.
  struct sigaction ignore {}, old_action {};
  // By default SIGXFSZ ends the process. Once ignored, the write that passes the limit fails with
  // an error instead, so this must be in place before the limit is lowered.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // The limit is 2148 bytes and block 1 covers bytes 2048 to 4095, so only its first 100 fit. Only
  // the soft limit changes, which lets the process raise it again without privilege.
  limit.rlim_cur = kBlock + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::int16_t code = bc_fileop("writ", " ", static_cast<std::int16_t>(rw), 1, 0);
  // Limit and signal action are restored before any check, because the limit covers every file the
  // process writes, including a test report. The limit goes first, so that no write meets it with
  // the default signal action back in force.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(code, kIoWriteError);
  EXPECT_EQ(b->h.dirty, kYes) << "the block is written again by the next flush";
  bcos::close_quietly(rw);
}
#endif

}  // namespace
