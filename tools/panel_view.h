// Seeing a panel file without changing it: what vxpanel check, list, palette
// and preview show.
//
// A file is looked at only when the integrity verifier finds it sound; then
// its records are read through the record manager (read-only) and the
// positions the recolouring walk visits are worked out from them: the panel
// list from the index keys after the start record, kinds "p" and "s", the run
// of attribute records from "a", control bytes 11 107 109 111 156 (set) and
// the low nibble of 201, scrollbar halves in use, and the field-table group
// records 55 .. 110 up to the first gap. The preview does not work anything
// out: it runs vxcustom itself on a private copy of the file and compares
// every record before and after, so its numbers are what vxcustom changes.
//
// Guarantees: nothing here writes to the file looked at; every value taken
// from a file is checked against its bounds; text for a terminal carries
// escape codes only when colour was asked for.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/panel_text.h"

// ---- Result codes ----
inline constexpr std::int16_t kPvOk = 0;
inline constexpr std::int16_t kPvCannotRead = -1;  // the file cannot be read
inline constexpr std::int16_t kPvDamaged = -2;     // the verifier found problems, or a record cannot be read
inline constexpr std::int16_t kPvRunFailed = -3;   // preview: vxcustom stopped on the copy, or no copy could be made

// ---- Colour ----

// --color=WHEN
inline constexpr int kColourAuto = 0;
inline constexpr int kColourNever = 1;
inline constexpr int kColourAlways = 2;

// 0 with *when set from "auto", "never" or "always"; 1 for any other word.
std::int16_t pv_colour_word(const char* word, int* when);

// Whether swatches are drawn in colour: --color=always and --color=never
// decide; otherwise (auto) colour is on when standard output is a terminal
// and NO_COLOR (the value of the variable, nullptr when unset) is unset or
// empty.
bool pv_colour_on(int when, bool stdout_is_terminal, const char* no_color);

// The 4-letter spec of an attribute byte (attr_to_spec): four blanks for 0.
std::string pv_spec(std::uint8_t attr);

// How the screen shows the byte, in words: "yellow on blue", ", blinking"
// added for the blink bit; "not set" for 0.
std::string pv_looks(std::uint8_t attr);

// A sample cell of kSwatchWidth characters as the screen shows the byte: the
// 16-colour text-mode palette (intensity is the bright half, colour 6 is
// brown), blink drawn blinking. With colour off: the same width of blanks.
inline constexpr int kSwatchWidth = 6;
std::string pv_swatch(std::uint8_t attr, bool colour);

// ---- The file ----

using pv_name = std::array<std::uint8_t, 4>;

// A panel as the walk finds it.
struct pv_panel {
  pv_name name{};
  std::uint8_t kind = 0;             // index record byte 0; 0 when the record is empty
  bool recoloured = false;           // kind "p" or "s": the walk recolours it
  std::string walk_stops;            // vxcustom's message when the walk cannot read a record of it
  int attr_records = 0;              // the run from "a" up to the first missing letter
  std::int32_t attr_bytes = 0;
  bool scroll_flag = false;          // control byte 9 is 0xFF: scrollbar records are read
  int scroll_records = 0;            // the run from 0 up to the first missing byte
  int groups = 0;                    // group records 55 .. 110 the walk reaches (no gap before them)
  std::vector<int> groups_beyond;    // group records in 55 .. 110 after the first gap
  std::int32_t stored = 0;           // bytes its records take in data blocks, length words included
};

struct pv_file {
  std::string path;
  std::vector<std::uint8_t> image;
  std::vector<pt_record> records;                   // key order
  std::map<pt_key, std::int32_t> stored;            // stored size of each record
  std::int32_t blocks = 0;
  std::int32_t index_blocks = 0;
  bool has_start = false;                           // the start record "ii" + four 0 bytes
  std::vector<pv_panel> panels;                     // the walk's panel list, in key order
};

// Reads `path`, verifies it and reads its records. kPvOk; kPvCannotRead;
// kPvDamaged with the verifier's sentences in *problems (or the reason in
// *error when a record cannot be read).
std::int16_t pv_open(const char* path, pv_file* f, std::vector<std::string>* problems, std::string* error);

// A panel name as text: printable bytes as they are, others as \xHH.
std::string pv_name_text(const pv_name& name);

// ---- What the subcommands print ----

inline constexpr int kFormatTable = 0;  // aligned columns for people
inline constexpr int kFormatTsv = 1;    // tab-separated, one header line, for scripts

// "ok: B blocks, I index blocks, R records, P panels".
std::string pv_summary(const pv_file& f);

std::string pv_list_text(const pv_file& f, int format);

// Occurrences of one attribute value at the positions the walk visits.
struct pv_uses {
  std::int32_t attr = 0;     // attribute records
  std::int32_t control = 0;  // control bytes, the nibble of byte 201 included
  std::int32_t scroll = 0;   // scrollbar records
  std::int32_t fields = 0;   // field-table entries
  std::int32_t total() const { return attr + control + scroll + fields; }
};
std::map<std::uint8_t, pv_uses> pv_palette(const pv_file& f);
std::string pv_palette_text(const pv_file& f, int format, bool colour);

// ---- Preview ----

// One attribute the rules change, and in how many bytes.
struct pv_change {
  std::uint8_t before;
  std::uint8_t after;
  std::int32_t bytes;
};

struct pv_preview {
  std::vector<pv_change> changes;              // by before value
  std::int32_t location_bytes = 0;             // control bytes 181/182 that follow a moved record
  std::int32_t other_bytes = 0;                // any other changed byte
  std::map<pv_name, std::int32_t> per_panel;   // every panel of the list; bytes changed in its records
  std::int32_t unowned_bytes = 0;              // changed bytes in records of no listed panel
  std::int32_t total = 0;
};

// Runs vxcustom with the rules (argv[2] ..) on a private copy of f's file
// and compares every record. kPvOk, or kPvRunFailed with *error (vxcustom's
// message when it stopped). The file itself is never opened for writing.
std::int16_t pv_run_preview(const pv_file& f, int argc, const char* const* argv, pv_preview* out, std::string* error);

std::string pv_preview_text(const pv_file& f, int argc, const char* const* argv, const pv_preview& p, int format,
                            bool colour);
