// The rollback journal of a panel file: its format, how it is written, what
// lies under its name and what recovery does with it.
//
// A commit writes, before the first byte of the panel file changes, a
// journal `<file>-journal` holding the old contents of every block that will
// change and enough of the new contents to recognise them. It is written
// unnamed, synced, and only then given its name, so that a journal found
// under the name was whole when it got there.
//
// Format, version 3 (all fields little-endian). The header has a 4 KiB page
// of its own, so that a page of the header lost or zeroed costs no entry:
//
//   offset  size  field
//        0     8  magic "VXPFJRNL"
//        8     4  version (3)
//       12     4  block size B
//       16     4  sector size (512)
//       20     4  number of entries N
//       24     8  length of the panel file before the commit (old length)
//       32     8  length after it (new length)
//       40     8  device number of the file (information only)
//       48     8  inode number of the file (information only)
//       56     8  checksum of the whole journal (below), this field as zero
//       64        zeros to the end of the first 4096 bytes
//     4096        N entries, in ascending block order, each B + 8 + 8 * B/512 bytes:
//                   block number (4), zero (4),
//                   per sector of the block: checksum of its new content (8)
//                     (bytes past the new length as zeros),
//                   the block's old content (B; bytes past the old length as zeros)
//
// The checksums are sums of keyed words (`sector_checksum`): over a unit of
// bytes (a 512-byte sector, or a 2048-byte span), each 64-bit word xored
// with a key of its position, the 64-bit product of its two 32-bit halves,
// summed in four lanes (word i in lane i mod 4), and beside them the words
// themselves summed in the same lanes; the eight lane sums are mixed into
// one at the end. A sector's checksum is that of the sector as a unit. The
// journal's checksum chains, through a 64-bit bijective mix, its length, the
// checksums of the header page's two 2048-byte spans, and for each entry the
// five words of its head and the checksum of its old content as one span
// per 2048 bytes.
//
// Version 2, written by the previous release, has the same layout and is
// still recovered; only its checksums differ: a sector's sums the folded
// 128-bit products of its words taken in pairs and mixes in the sum of the
// words, and the journal's checksum chains the header page's eight sector
// checksums and, per entry, its head's words and its old content's four
// sector checksums.
//
// Version 1, written by the release before, is still recovered too: a
// 56-byte header (magic, version 1, block size, old length, device, inode,
// count, zero, checksum), then per block its number (4) and old content (B).
//
// What recovery decides (classify, then settle):
//  - A whole version-3 or version-2 journal is compared with the file sector
//    by sector, each sector's new content by the checksum of its version.
//    Every sector new and the new length: the run had finished, the journal
//    is removed. Every sector old and the old length: nothing was written,
//    the journal is removed. Each sector old or new and the length between
//    the two: the file is rolled back. Anything else: the journal does not
//    describe the file as it is; both are kept and the file is refused.
//  - A whole version-1 journal is rolled back when its device and inode are
//    the file's, and refused otherwise.
//  - A damaged or cut journal (empty, starting with the magic or a prefix of
//    it, or with a first page of zeros) is removed unapplied only when its
//    header is there, every entry the header counts reached the disk (a page
//    of zeros never did), the entries name blocks in ascending order within
//    the longer of the two lengths, and every entry holds the old contents
//    of its block and not, by every sector's checksum, its new ones (which
//    would show the old contents recorded to be the damaged part; asked only
//    of a block within both lengths, which has an entry because it changes). A page of
//    zeros that lies wholly in the old contents of a block past the old
//    length is their padding, not a page lost. A version-1 journal, which
//    that release wrote under its name as it went, is still removed when its
//    first entry arrived and every entry that did finds its old contents. The file's blocks go out in one write, which a power cut may
//    leave done in any part, so blocks found old prove nothing of a block
//    whose entry is lost. Otherwise it is kept and the file refused.
//  - Whatever else lies under the name is kept and the file refused.
//  - A journal is applied or removed only when its owner could have written
//    the file and it grants no write permission the file does not.
// Every removal and every refusal leaves a note that says what and why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "blockcache/bc_os.h"

namespace bcjr {

inline constexpr char kSuffix[] = "-journal";
// Why a file whose journal's name the file system cannot hold is not changed.
inline constexpr char kNameTooLong[] =
    "the name of its journal would be too long for the file system, so it cannot be changed safely";

// A journal as a whole in memory: the header page, then for each block its
// entry head (number and new-content checksums) and old bytes. The bytes are
// not copied: the pieces point into the old file image and into the plan.
// It is what write_changed writes, held whole: the tests' reference.
struct Plan {
  std::vector<std::uint8_t> header;                // the first page
  std::vector<std::uint8_t> heads;                 // every entry's head, one after another
  std::vector<std::uint8_t> padding;               // zeros for old bytes past the old length
  std::vector<bcos::Piece> pieces;
  std::size_t size = 0;
};

// The bodies that compute version 3's checksums. Each gives the same value
// for the same bytes; the fastest the processor has is used.
enum class SumBody : std::uint8_t {
  portable,  // plain C++, on every processor
  sse2,      // 128-bit vectors (every x86-64)
  avx2,      // 256-bit vectors, where the processor has them
};

// Whether this processor (and build) can run `body`.
bool has_body(SumBody body);

// The checksum of one 512-byte sector as version 3 records it: a different
// 64-bit value for any other content of the sector but by chance (about one
// in 2^64), whatever bits or words differ. The second form uses the body
// given, which must be one this processor has.
std::uint64_t sector_checksum(const std::uint8_t* sector);
std::uint64_t sector_checksum(const std::uint8_t* sector, SumBody body);

// The checksum of a 2048-byte span as version 3's journal checksum takes
// it, by `body`: exposed so that the bodies can be compared.
std::uint64_t span_checksum(const std::uint8_t* span, SumBody body);

// The same as version 2 recorded it: kept to read that version's journals.
std::uint64_t sector_checksum_v2(const std::uint8_t* sector);

// Plans the journal of a commit that turns `old_bytes` into `new_bytes`,
// changing blocks `blocks` (ascending).
void plan(const std::uint8_t* old_bytes, std::size_t old_len, const std::uint8_t* new_bytes, std::size_t new_len,
          const std::vector<std::size_t>& blocks, const bcos::FileInfo& file, Plan* out);

// Writes the journal of a commit that turns the file open as fd, whose
// first `old_len` bytes still hold its old contents, into `new_bytes`
// (`new_len` bytes). `candidates` (ascending) are the blocks that may
// differ; *changed becomes those that do, and the journal holds them: the
// bytes plan() gives for them, with the old contents read from the file a
// few blocks at a time instead of held in memory. The journal is made
// unnamed with the file's owner, group and mode, synced, then named as
// `jpath`, and the directory synced; *journal is then the journal's
// identity, for undo. When no candidate differs, no journal is made. False
// when it cannot be written, with a note naming the journal unless the file
// grew shorter than `old_len` meanwhile (another program cut it, and its old
// contents could not all be read); nothing is then left under the name.
//
// The old contents are read into `scratch`: `scratch_count` places of one
// block each that the caller lends for the call (buffers of the pool that
// hold nothing it needs). A pass reads as many blocks as there are places,
// at most a full pass (kStreamBlocks, or the candidates when there are
// fewer); with fewer than half of a full pass, a buffer of its own is made
// instead. The journal is the same either way.
bool write_changed(int fd, std::size_t old_len, const std::uint8_t* new_bytes, std::size_t new_len,
                   const std::vector<std::size_t>& candidates, const std::string& jpath, const bcos::FileInfo& file,
                   std::vector<std::size_t>* changed, bcos::FileInfo* journal, std::uint8_t* const* scratch = nullptr,
                   std::size_t scratch_count = 0);

// The blocks a full pass of write_changed reads at a time: as many places
// as a caller may usefully lend it.
inline constexpr std::size_t kStreamBlocks = 48;

// The candidates that differ, as write_changed finds them, without writing
// a journal: for a commit that writes none. False with *err set when the
// file cannot be read.
bool find_changed(int fd, std::size_t old_len, const std::uint8_t* new_bytes, std::size_t new_len,
                  const std::vector<std::size_t>& candidates, std::vector<std::size_t>* changed, int* err);

// Undoes a commit whose file writes failed or were stopped: reads back the
// journal write_changed left as `jpath` (only when the name still names the
// file `journal` and it is whole), puts its old contents back into the file
// open as fd, gives it its old length and syncs it. False with *err set
// (EIO for a journal that is not the one written); the journal is then
// still there for the next opening.
bool undo(const std::string& jpath, const bcos::FileInfo& journal, int fd, int* err);

// What lies under the journal's name, and what to do with it.
enum class Verdict : std::uint8_t {
  none,        // nothing there
  finished,    // a run that had finished: remove the journal, keep the file
  untouched,   // nothing reached the file: remove the journal
  cut_clean,   // damaged or cut, and every complete entry holds its old bytes: remove it
  roll_back,   // put the old contents back, then remove it
  refuse,      // keep both; the file is refused (why says what was found)
  unreadable,  // the journal's name cannot be looked at or read (error)
};

struct Found {
  Verdict verdict = Verdict::none;
  std::vector<std::uint8_t> bytes;  // the journal as read
  std::string why;                  // for removals and refusals: what was found
  int error = 0;                    // for unreadable
};

// Looks at `jpath` beside `file`, whose bytes are now `now` (now_len bytes).
Found classify(const std::string& jpath, const bcos::FileInfo& file, const std::uint8_t* now, std::size_t now_len);

// Carries the verdict out on the file at `path` (the caller holds its
// exclusive lock). True when the file may now be read; false with a note
// when it must be refused. A reader (`update` false) that may not remove a
// journal that needs only removing reads the file as it is.
bool settle(const std::string& path, const std::string& jpath, const Found& found, bool update);

// The journals the previous releases would have written for the same commit
// (version 2: the same layout, with version 2's checksums; version 1): kept
// so that their recovery can be tested.
std::vector<std::uint8_t> version2(const std::uint8_t* old_bytes, std::size_t old_len, const std::uint8_t* new_bytes,
                                   std::size_t new_len, const std::vector<std::size_t>& blocks,
                                   const bcos::FileInfo& file);
std::vector<std::uint8_t> version1(const std::uint8_t* old_bytes, std::size_t old_len,
                                   const std::vector<std::size_t>& blocks, const bcos::FileInfo& file);

}  // namespace bcjr
