// The text form of a panel file: its logical content (every record, in key
// order, with its storage form) as readable, diffable lines, and the way back
// from such text to a panel file built by the record manager itself.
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
//
//   KEY    "..." exactly 6 bytes: printable ASCII as itself, \" \\ and \xHH
//   BYTES  items separated by spaces: HH (one byte) or HH*N (N equal bytes)
//
// Guarantees: parsing never reads outside the text and refuses every line it
// cannot take with a message "NAME:LINE: what is wrong"; dumping checks every
// value taken from the file against its bounds and never changes the file;
// pt_format of what pt_parse accepted, loaded and dumped, gives back the text
// dump printed (records in key order, one paragraph each).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// ---- Result codes ----
inline constexpr std::int16_t kPtOk = 0;
inline constexpr std::int16_t kPtBadText = -1;      // the text does not describe a panel file
inline constexpr std::int16_t kPtDamaged = -2;      // the panel file cannot be read whole
inline constexpr std::int16_t kPtCannotOpen = -3;   // a file could not be opened or created
inline constexpr std::int16_t kPtBuildFailed = -4;  // the record manager refused a record or the write

// Storage forms, as the record manager's storage mode letters.
inline constexpr char kPtPacked = 'c';
inline constexpr char kPtPlain = 'p';
inline constexpr char kPtTable = 'r';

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

// ---- Text ----

// The key as it appears in the text, quotes included.
std::string pt_quote_key(const pt_key& key);

// The text of `records` in the order given: a header comment line, then one
// paragraph per record.
std::string pt_format(const std::vector<pt_record>& records);

// Parses `text` (named `name` in messages) into records in text order. Every
// refusal a panel file would make is checked here: key length, escapes, hex,
// counts, entry widths, duplicate keys, keys of six 0x00 or 0xFF bytes,
// records longer than the record manager takes. 0, or kPtBadText with
// *error = "NAME:LINE: what is wrong" (*out then undefined).
std::int16_t pt_parse(const std::string& text, const std::string& name, std::vector<pt_record>* out,
                      std::string* error);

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

// Builds the panel file `path` from `text`: parses it whole, then builds the
// file under a temporary name beside `path` (pf_create, pf_open 'U', pf_add,
// pf_close) and renames it to `path` on success. On any failure no file is
// left behind (an existing `path` is untouched). 0, kPtBadText,
// kPtCannotOpen or kPtBuildFailed with *error.
std::int16_t pt_load(const std::string& text, const std::string& name, const char* path, std::string* error);
