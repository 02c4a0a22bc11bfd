// The text form of a panel file: its logical content (every record, in key
// order, with its storage form) as readable, diffable lines, and the way back
// from such text to a panel file built by the record manager itself. The
// writer is pt_write.cpp, the reader pt_read.cpp; the words they share are in
// pt_grammar.h.
//
// Grammar (one item a line; blank lines and '#' comments are ignored, and a
// '#' outside a quoted key starts a comment anywhere on a line):
//
//   record KEY packed N              a record stored packed, N bytes long
//   record KEY plain N               a plain unpacked record of N data bytes
//   record KEY table width W entries N
//                                    a table record of N entries of W bytes
//   entry ID: BYTES                  one table entry (ID a signed 16-bit number)
//   BYTES                            further bytes of the current record or entry
//   end N records                    the closing line: the text holds N records
//                                    ("end 1 record"); nothing but comments after it
//
//   KEY    "..." exactly 6 bytes: printable ASCII as itself, \" \\ and \xHH
//   BYTES  items separated by spaces: HH (one byte) or HH*N (N equal bytes)
//
// The closing line is what tells a whole text from one cut short: text
// without it is refused unless the caller asks for a partial text (what
// dump wrote before it had the line), and its count must be the number of
// records above it.
//
// Dump writes a comment line before each record naming its panel and its
// kind ("# CUST: attribute record 1 of 3, 2000 cells"), and an attribute
// record one row of 80 cells a line.
//
// Guarantees: parsing never reads outside the text, holds at most one line
// of it beyond the records, and refuses every line it cannot take with a
// message "NAME:LINE: what is wrong"; dumping checks every value taken from
// the file against its bounds and never changes the file; pt_format of what
// pt_parse accepted, loaded and dumped, gives back the text dump printed
// (records in key order, one paragraph each, the closing line last).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blockcache/bc.h"
#include "recmgr/pf.h"
#include "recmgr/pf_format.h"  // format bounds only: kMaxRecord, kMaxStored, kMaxEntries

// ---- Result codes ----
inline constexpr std::int16_t kPtOk = 0;
inline constexpr std::int16_t kPtBadText = -1;      // the text does not describe a panel file
inline constexpr std::int16_t kPtDamaged = -2;      // the panel file cannot be read whole
inline constexpr std::int16_t kPtCannotOpen = -3;   // a file could not be opened or created
inline constexpr std::int16_t kPtBuildFailed = -4;  // the record manager refused a record or the write
inline constexpr std::int16_t kPtCannotCreate = -5; // a target that did not exist could not be created

// Storage forms, as the record manager tells them (pf_shape) and takes them
// as storage mode letters (pf_add).
inline constexpr char kPtPacked = kPfFormPacked;
inline constexpr char kPtPlain = kPfFormPlain;
inline constexpr char kPtTable = kPfFormTable;

using pt_key = std::array<std::uint8_t, 6>;

struct pt_entry {
  std::int16_t id = 0;
  std::vector<std::uint8_t> data;  // `width` bytes
};

// One record of a panel file.
struct pt_record {
  pt_key key{};
  char form = kPtPacked;             // kPtPacked, kPtPlain or kPtTable
  std::vector<std::uint8_t> bytes;   // packed and plain records: the record's bytes
  std::uint8_t width = 0;            // table records: entry width
  std::vector<pt_entry> entries;     // table records
  int line = 0;                      // line of its "record" line in the text; 0 when not from text
};

// ---- Bounds ----

// The longest line the text form needs: a whole record of kMaxRecord bytes
// on one line in the widest item ("HH*NNNNNN" and a blank each), after an
// entry's or record's opening words. A longer line is refused by number.
inline constexpr std::size_t kPtWidestItem = 10;
inline constexpr std::size_t kPtLineOpening = 64;
inline constexpr std::size_t kPtMaxLine = std::size_t{kMaxRecord} * kPtWidestItem + kPtLineOpening;

// More records than a panel file can hold: every record has an index
// entry, and a file of kMaxBlocks index blocks holds no more entries.
inline constexpr std::int32_t kPtMaxRecords = std::int32_t{kMaxBlocks} * kMaxEntries;

// ---- Text ----

// The key as it appears in the text, quotes included.
std::string pt_quote_key(const pt_key& key);

// The text of `records` in the order given: a header comment line, one
// paragraph per record, and the closing line "end N records".
std::string pt_format(const std::vector<pt_record>& records);

// A parse fed one line at a time, so that a text is never held whole:
// records are handed out in `done` as each one ends (the caller may take
// and clear them), keys are remembered for the duplicate check.
struct pt_pending {
  bool active = false;
  pt_record rec;
  long declared = 0;  // byte count (packed, plain) or entry count (table)
  bool entry_open = false;
  int entry_line = 0;
};
struct pt_parser {
  std::string name;                // the text's name in messages
  int line = 0;                    // lines taken so far
  std::map<pt_key, int> seen;      // every key so far, with its line
  pt_pending open;                 // the record being read
  std::vector<pt_record> done;     // finished records not yet taken
  std::int32_t records = 0;        // records finished so far
  int end_line = 0;                // the closing line's number; 0 before it
  long header_count = -1;          // N of a first line "# panel file: N records"; -1 when absent
  bool first_line = true;          // no line with words or a comment seen yet
};

// Takes the next line (without its newline). Every refusal a panel file
// would make is checked here: key length, escapes, hex, counts, entry
// widths, duplicate keys, keys of six 0x00 or 0xFF bytes, records longer
// than the record manager takes, more records than a file holds, lines
// longer than kPtMaxLine, the closing line's count. 0, or kPtBadText with
// *error = "NAME:LINE: what is wrong".
std::int16_t pt_parse_line(pt_parser* p, std::string_view line, std::string* error);

// Ends the parse: the last record is finished and the closing line must have
// been seen, unless `partial`: then a first line "# panel file: N records",
// as an earlier dump wrote, must still give the number of records (a text
// without it is refused: it could be one cut short), and an empty text is
// refused. 0 or kPtBadText with *error.
std::int16_t pt_parse_finish(pt_parser* p, bool partial, std::string* error);

// Parses the whole `text` (named `name` in messages) into records in text
// order: pt_parse_line for each line, then pt_parse_finish. 0, or kPtBadText
// with *error (*out then undefined).
std::int16_t pt_parse(const std::string& text, const std::string& name, std::vector<pt_record>* out,
                      std::string* error, bool partial = false);

// The bytes pf_add takes for a record in its storage mode: the record itself
// (packed), count word and bytes (plain), count, width and entries (table).
std::vector<std::uint8_t> pt_add_bytes(const pt_record& rec);

// ---- Panel files (the record manager must have been started with pf_init) ----

// Every record of the open file, in key order. 0, or kPtDamaged with *error.
std::int16_t pt_read_records(std::int16_t handle, std::vector<pt_record>* out, std::string* error);

// pt_format of pt_read_records of an open file.
std::int16_t pt_dump_open(std::int16_t handle, std::string* text, std::string* error);

// Opens `path` read-only, dumps it and gives it up. 0, kPtCannotOpen or
// kPtDamaged with *error (naming the path).
std::int16_t pt_dump(const char* path, std::string* text, std::string* error);

// Adds `records` in the order given to the file open for update; a refusal
// names the record's line in `name`. 0 or kPtBuildFailed with *error.
std::int16_t pt_add_records(std::int16_t handle, const std::vector<pt_record>& records, const std::string& name,
                            std::string* error);

// Builds the panel file `path` from `text` (named `name`), parsed as
// pt_parse does. The file is built in memory and put in place of `path`
// only when the whole text is taken, with pf_replace: in place under the
// file's lock and journal, keeping its inode, links, mode and owner, and
// following a symbolic link. An existing file that does not open as a panel
// file is refused unless `force` (an empty one is taken: it holds nothing).
// On any failure `path` is as it was and nothing is left beside it. 0,
// kPtBadText, kPtCannotOpen (the target is refused or cannot be replaced;
// pf_take_notes may say why), kPtCannotCreate (there was no file, and it
// could not be made; pf_take_notes may say why) or kPtBuildFailed with
// *error.
std::int16_t pt_load(const std::string& text, const std::string& name, const char* path, std::string* error,
                     bool partial = false, bool force = false);

// How pt_load_file takes its text and its target.
struct pt_load_how {
  bool partial = false;  // text without the closing line, as pt_parse_finish says
  bool force = false;    // replace an existing file that is not a panel file
  std::size_t piece = 0; // bytes read at a time (0: 64 KiB); any size gives the same result
};

// The text path that names standard input.
inline constexpr const char* kPtStdin = "-";

// pt_load of the text in the file `text_path` (kPtStdin: standard input),
// read a piece at a time as it comes, so a pipe or FIFO serves as well as a
// regular file (a directory is refused); a line longer than kPtMaxLine is
// refused by number before the rest is read. A text that is the target
// itself (the same device and inode) is refused before anything is read.
// Results as pt_load.
std::int16_t pt_load_file(const char* text_path, const char* path, const pt_load_how& how, std::string* error);

// Why `path` cannot be the target of a load, from what it names, before any
// text is read: "" when it does not exist or is a regular file (a symbolic
// link to one included) of at most kMaxBlocks blocks; otherwise the reason
// ("is a directory, not a panel file"). The record manager checks again
// when it replaces the file.
std::string pt_target_problem(const char* path);
