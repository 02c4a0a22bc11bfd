// The reader of the text form: a parse fed one line at a time
// (pt_parse_line), and the loads that build a panel file from a text through
// the record manager (pt_load, pt_load_file). A text is never held whole, and
// a target is replaced only once the whole text has been taken.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "common/ut.h"
#include "recmgr/pf.h"
#include "tools/panel_text.h"
#include "tools/pt_grammar.h"

namespace {

using pt::append_hex;
using pt::kFirstPrintable;
using pt::kLastPrintable;
using pt::kMaxRepeat;
using pt::kTableIdBytes;

constexpr int kMaxCountByte = 255;  // table count and width are single bytes

// A word of the text as a message shows it: printable ASCII as itself,
// other bytes as \xHH, and cut after kShownWord characters, so that a
// binary or endless word never reaches the terminal as it is.
constexpr std::size_t kShownWord = 40;
std::string shown(const std::string& word) {
  std::string s;
  for (std::size_t i = 0; i < word.size() && i < kShownWord; ++i) {
    const auto b = static_cast<std::uint8_t>(word[i]);
    if (b >= kFirstPrintable && b <= kLastPrintable) {
      s.push_back(word[i]);
    } else {
      s += "\\x";
      append_hex(&s, b);
    }
  }
  if (word.size() > kShownWord) s += "...";
  return s;
}


struct Cursor {
  const std::string* name;
  int line;
  std::string* error;
};

std::int16_t fail(const Cursor& c, int line, const std::string& what) {
  *c.error = *c.name + ":" + std::to_string(line) + ": " + what;
  return kPtBadText;
}

// The line without its comment: a '#' outside a quoted key starts one.
std::string_view strip_comment(std::string_view s) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == pt::kCommentMark) {
      return s.substr(0, i);
    }
  }
  return s;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t'; }

// Splits a line into words; a quoted key is one word (quotes included) even
// when it holds spaces. An unterminated quote runs to the end of the line.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) break;
    const std::size_t start = i;
    bool quoted = false;
    while (i < s.size() && (quoted || !is_space(s[i]))) {
      if (quoted && s[i] == '\\' && i + 1 < s.size()) {
        ++i;
      } else if (s[i] == '"') {
        quoted = !quoted;
      }
      ++i;
    }
    words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A decimal number of at most 6 digits, optionally negative, within [lo, hi].
bool parse_number(std::string_view s, long lo, long hi, long* value) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 6) return false;
  long v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

// Parses a quoted key word. Returns an empty string or what is wrong.
std::string parse_key(std::string_view w, pt_key* key) {
  if (w.size() < 2 || w[0] != '"') return "the key must be written in double quotes";
  std::vector<std::uint8_t> bytes;
  std::size_t i = 1;
  bool closed = false;
  while (i < w.size()) {
    const auto ch = static_cast<unsigned char>(w[i]);
    if (ch == '"') {
      closed = true;
      ++i;
      break;
    }
    if (ch == '\\') {
      if (i + 1 >= w.size()) return "the key has no closing quote";
      const char e = w[i + 1];
      if (e == '\\' || e == '"') {
        bytes.push_back(static_cast<std::uint8_t>(e));
        i += 2;
      } else if (e == 'x') {
        const int hi = i + 2 < w.size() ? hex_value(w[i + 2]) : -1;
        const int lo = i + 3 < w.size() ? hex_value(w[i + 3]) : -1;
        if (hi < 0 || lo < 0) return "bad escape in key: \\x needs two hex digits";
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 4;
      } else {
        return std::string("bad escape in key: \\") + e + " (use \\\\, \\\" or \\xHH)";
      }
      continue;
    }
    if (ch < kFirstPrintable || ch > kLastPrintable) {
      std::string hex;
      append_hex(&hex, ch);
      return "byte 0x" + hex + " in key must be written \\x" + hex;
    }
    bytes.push_back(ch);
    ++i;
  }
  if (!closed) return "the key has no closing quote";
  if (i != w.size()) return "text after the key's closing quote";
  if (bytes.size() != key->size()) {
    return "the key has " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(key->size());
  }
  for (std::size_t k = 0; k < bytes.size(); ++k) (*key)[k] = bytes[k];
  return {};
}

// Parses one byte item "HH" or "HH*N" into *byte and *count.
bool parse_item(std::string_view w, std::uint8_t* byte, long* count) {
  if (w.size() < 2) return false;
  const int hi = hex_value(w[0]);
  const int lo = hex_value(w[1]);
  if (hi < 0 || lo < 0) return false;
  *byte = static_cast<std::uint8_t>(hi * 16 + lo);
  *count = 1;
  if (w.size() == 2) return true;
  if (w[2] != '*') return false;
  return parse_number(w.substr(3), 1, kMaxRepeat, count);
}

using Open = pt_pending;

std::int16_t close_entry(const Cursor& c, Open* o) {
  if (!o->entry_open) return kPtOk;
  o->entry_open = false;
  const pt_entry& e = o->rec.entries.back();
  if (e.data.size() != o->rec.width) {
    return fail(c, o->entry_line,
                "entry " + std::to_string(e.id) + " has " + std::to_string(e.data.size()) +
                    " bytes of data, not the width " + std::to_string(o->rec.width));
  }
  return kPtOk;
}

std::int16_t close_record(const Cursor& c, Open* o, pt_parser* p) {
  if (!o->active) return kPtOk;
  if (close_entry(c, o) != kPtOk) return kPtBadText;
  o->active = false;
  const pt_record& r = o->rec;
  if (r.form == kPtTable) {
    if (static_cast<long>(r.entries.size()) != o->declared) {
      return fail(c, r.line,
                  "record " + pt_quote_key(r.key) + " has " + std::to_string(r.entries.size()) + " entries, not " +
                      std::to_string(o->declared));
    }
  } else if (static_cast<long>(r.bytes.size()) != o->declared) {
    return fail(c, r.line,
                "record " + pt_quote_key(r.key) + " has " + std::to_string(r.bytes.size()) + " bytes, not " +
                    std::to_string(o->declared));
  }
  ++p->records;
  p->done.push_back(std::move(o->rec));
  return kPtOk;
}

// The room a record takes when added: within kMaxRecord, and for unpacked
// forms (stored as given) within kMaxStored. Empty when it fits.
std::string size_problem(char form, long add_bytes) {
  if (add_bytes > kMaxRecord) {
    return "the record takes " + std::to_string(add_bytes) + " bytes, more than the largest record (" +
           std::to_string(kMaxRecord) + ")";
  }
  if (form != kPtPacked && add_bytes > kMaxStored) {
    return "the unpacked record takes " + std::to_string(add_bytes) + " bytes, more than a data block holds (" +
           std::to_string(kMaxStored) + ")";
  }
  return {};
}

std::int16_t parse_record_line(const Cursor& c, const std::vector<std::string>& w,
                               std::map<pt_key, int>* seen, std::int32_t records, Open* o) {
  const char* const shape = "a record line is: record \"KEY\" packed|plain N, or table width W entries N";
  if (records >= kPtMaxRecords) {
    return fail(c, c.line, "more records than a panel file can hold (" + std::to_string(kPtMaxRecords) + ")");
  }
  if (w.size() < 2) return fail(c, c.line, shape);
  pt_record rec;
  rec.line = c.line;
  const std::string key_problem = parse_key(w[1], &rec.key);
  if (!key_problem.empty()) return fail(c, c.line, key_problem);
  if (w.size() < 3) return fail(c, c.line, shape);
  bool all00 = true;
  bool allff = true;
  for (std::uint8_t b : rec.key) {
    all00 = all00 && b == 0x00;
    allff = allff && b == 0xFF;
  }
  if (all00) return fail(c, c.line, "a key of six 0x00 bytes cannot be stored");
  if (allff) return fail(c, c.line, "a key of six 0xff bytes cannot be stored");
  const auto [it, fresh] = seen->emplace(rec.key, c.line);
  if (!fresh) {
    return fail(c, c.line, "key " + shown(w[1]) + " already given on line " + std::to_string(it->second));
  }
  long declared = 0;
  long add_bytes = 0;
  if (w[2] == pt::kPackedWord || w[2] == pt::kPlainWord) {
    rec.form = w[2] == pt::kPackedWord ? kPtPacked : kPtPlain;
    if (w.size() != 4 || !parse_number(w[3], 0, 99999, &declared)) {
      return fail(c, c.line, "expected: record \"KEY\" " + shown(w[2]) + " N (N the number of bytes)");
    }
    add_bytes = rec.form == kPtPacked ? declared : declared + 2;
  } else if (w[2] == pt::kTableWord) {
    rec.form = kPtTable;
    long width = 0;
    if (w.size() != 7 || w[3] != pt::kWidthWord || w[5] != pt::kEntriesWord || !parse_number(w[4], 0, kMaxCountByte, &width) ||
        !parse_number(w[6], 0, kMaxCountByte, &declared)) {
      return fail(c, c.line, "expected: record \"KEY\" table width W entries N (W and N 0 to 255)");
    }
    rec.width = static_cast<std::uint8_t>(width);
    add_bytes = (width + 2) * declared + 2;
  } else {
    return fail(c, c.line, "unknown storage form '" + shown(w[2]) + "' (packed, plain or table)");
  }
  const std::string too_big = size_problem(rec.form, add_bytes);
  if (!too_big.empty()) return fail(c, c.line, too_big);
  o->active = true;
  o->rec = rec;
  o->declared = declared;
  o->entry_open = false;
  return kPtOk;
}

// Adds the byte items of w[first..] to the open record or entry.
std::int16_t parse_items(const Cursor& c, const std::vector<std::string>& w, std::size_t first, Open* o) {
  for (std::size_t i = first; i < w.size(); ++i) {
    std::uint8_t b = 0;
    long n = 0;
    if (!parse_item(w[i], &b, &n)) {
      if (i == 0) {
        return fail(c, c.line, "'" + shown(w[i]) + "' is neither a hex byte (HH or HH*N) nor 'record' or 'entry'");
      }
      return fail(c, c.line, "bad hex byte '" + shown(w[i]) + "' (HH, or HH*N with N from 1 to " +
                                 std::to_string(kMaxRepeat) + ")");
    }
    if (!o->active) return fail(c, c.line, "bytes outside a record");
    std::vector<std::uint8_t>* sink = nullptr;
    std::size_t limit = 0;
    if (o->rec.form == kPtTable) {
      if (!o->entry_open) return fail(c, c.line, "bytes of a table record must follow an entry line");
      sink = &o->rec.entries.back().data;
      limit = o->rec.width;
    } else {
      sink = &o->rec.bytes;
      limit = static_cast<std::size_t>(o->declared);
    }
    if (sink->size() + static_cast<std::size_t>(n) > limit) {
      if (o->rec.form == kPtTable) {
        return fail(c, c.line, "entry " + std::to_string(o->rec.entries.back().id) + " has more bytes than the width " +
                                   std::to_string(o->rec.width));
      }
      return fail(c, c.line, "record " + pt_quote_key(o->rec.key) + " has more bytes than the " +
                                 std::to_string(o->declared) + " its record line gives");
    }
    sink->insert(sink->end(), static_cast<std::size_t>(n), b);
  }
  return kPtOk;
}

std::int16_t parse_entry_line(const Cursor& c, const std::vector<std::string>& w, Open* o) {
  if (!o->active || o->rec.form != kPtTable) return fail(c, c.line, "an entry line outside a table record");
  if (close_entry(c, o) != kPtOk) return kPtBadText;
  long id = 0;
  if (w.size() < 2 || w[1].size() < 2 || w[1].back() != ':' ||
      !parse_number(std::string_view(w[1]).substr(0, w[1].size() - 1), INT16_MIN, INT16_MAX, &id)) {
    return fail(c, c.line, "expected: entry ID: BYTES (ID from -32768 to 32767)");
  }
  if (static_cast<long>(o->rec.entries.size()) >= o->declared) {
    return fail(c, c.line, "more entries than the " + std::to_string(o->declared) + " its record line gives");
  }
  pt_entry e;
  e.id = static_cast<std::int16_t>(id);
  o->rec.entries.push_back(e);
  o->entry_open = true;
  o->entry_line = c.line;
  return parse_items(c, w, 2, o);
}

// The closing line "end N records": after the last record, N its number.
std::int16_t parse_end_line(const Cursor& c, const std::vector<std::string>& w, pt_parser* p) {
  long n = 0;
  if (w.size() != 3 || (w[2] != "records" && w[2] != "record") || !parse_number(w[1], 0, kPtMaxRecords, &n)) {
    return fail(c, c.line, "the closing line is: end N records (N the number of records)");
  }
  if (close_record(c, &p->open, p) != kPtOk) return kPtBadText;
  if (n != p->records) {
    return fail(c, c.line,
                "the closing line gives " + std::to_string(n) + (n == 1 ? " record" : " records") + ", but the text holds " +
                    std::to_string(p->records));
  }
  p->end_line = c.line;
  return kPtOk;
}

// N of a line "# panel file: N record(s)", the header dump writes; -1 otherwise.
long header_count(std::string_view line) {
  constexpr std::string_view kHead = pt::kHeaderOpening;
  if (line.substr(0, kHead.size()) != kHead) return -1;
  const std::vector<std::string> w = split_words(line.substr(kHead.size()));
  long n = -1;
  if (w.size() != 2 || (w[1] != "records" && w[1] != "record") || !parse_number(w[0], 0, kPtMaxRecords, &n)) return -1;
  return n;
}

}  // namespace

std::int16_t pt_parse_line(pt_parser* p, std::string_view line, std::string* error) {
  Cursor c{&p->name, ++p->line, error};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a CR LF ending counts as LF alone
  if (line.size() > kPtMaxLine) {
    return fail(c, c.line, "the line is longer than any record needs (" + std::to_string(kPtMaxLine) + " characters)");
  }
  if (p->first_line && !line.empty()) {
    p->header_count = header_count(line);
    p->first_line = false;
  }
  const std::vector<std::string> w = split_words(strip_comment(line));
  if (w.empty()) return kPtOk;
  if (p->end_line > 0) return fail(c, c.line, "text after the closing line (line " + std::to_string(p->end_line) + ")");
  if (w[0] == pt::kRecordWord) {
    if (close_record(c, &p->open, p) != kPtOk) return kPtBadText;
    return parse_record_line(c, w, &p->seen, p->records, &p->open);
  }
  if (w[0] == pt::kEntryWord) return parse_entry_line(c, w, &p->open);
  if (w[0] == pt::kEndWord) return parse_end_line(c, w, p);
  return parse_items(c, w, 0, &p->open);
}

std::int16_t pt_parse_finish(pt_parser* p, bool partial, std::string* error) {
  Cursor c{&p->name, p->line, error};
  if (close_record(c, &p->open, p) != kPtOk) return kPtBadText;
  if (p->end_line > 0) return kPtOk;
  const std::string counted = std::to_string(p->records) + (p->records == 1 ? " record" : " records");
  if (!partial) {
    if (p->records == 0 && p->header_count < 0) {
      *error = p->name + ": the text is empty: no record and no closing line \"end N records\"";
    } else {
      *error = p->name + ":" + std::to_string(p->line) + ": the text ends after " + counted +
               " without its closing line \"end N records\": it may have been cut short (text from an earlier "
               "dump has no such line: load it with --partial)";
    }
    return kPtBadText;
  }
  if (p->header_count < 0 && p->records > 0) {
    *error = p->name + ":" + std::to_string(p->line) + ": the text ends after " + counted +
             " without its closing line, and its first line does not give the number of records (\"" +
             std::string(pt::kHeaderOpening) + "N records\"): a partial text must, or it cannot be told from one cut short";
    return kPtBadText;
  }
  if (p->header_count >= 0 && p->header_count != p->records) {
    *error = p->name + ":" + std::to_string(p->line) + ": the text ends after " + counted + ", but its first line gives " +
             std::to_string(p->header_count) + ": it was cut short";
    return kPtBadText;
  }
  // The earlier dump of an empty file is its first line alone, which gives 0.
  if (p->records == 0 && p->header_count != 0) {
    *error = p->name + ": the text holds no record (an empty panel file is the text \"end 0 records\")";
    return kPtBadText;
  }
  return kPtOk;
}

std::int16_t pt_parse(const std::string& text, const std::string& name, std::vector<pt_record>* out,
                      std::string* error, bool partial) {
  out->clear();
  pt_parser p;
  p.name = name;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (pt_parse_line(&p, std::string_view(text.data() + pos, eol - pos), error) != kPtOk) return kPtBadText;
    pos = eol + 1;
  }
  if (pt_parse_finish(&p, partial, error) != kPtOk) return kPtBadText;
  *out = std::move(p.done);
  return kPtOk;
}

std::vector<std::uint8_t> pt_add_bytes(const pt_record& rec) {
  std::vector<std::uint8_t> out;
  if (rec.form == kPtPacked) return rec.bytes;
  if (rec.form == kPtPlain) {
    out.resize(2);
    put_le16(out.data(), static_cast<std::int16_t>(rec.bytes.size()));
    out.insert(out.end(), rec.bytes.begin(), rec.bytes.end());
    return out;
  }
  out.push_back(static_cast<std::uint8_t>(rec.entries.size()));
  out.push_back(rec.width);
  for (const pt_entry& e : rec.entries) {
    std::uint8_t id[kTableIdBytes];
    put_le16(id, e.id);
    out.insert(out.end(), id, id + kTableIdBytes);
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

std::int16_t pt_add_records(std::int16_t handle, const std::vector<pt_record>& records, const std::string& name,
                            std::string* error) {
  for (const pt_record& r : records) {
    std::vector<std::uint8_t> bytes = pt_add_bytes(r);
    bytes.reserve(1);  // a valid address even for an empty record
    const auto len = static_cast<std::int16_t>(bytes.size());
    // The refusals for want of a buffer of the block cache.
    const auto no_buffer = [](std::int16_t code) {
      return code == kPfNoDataBuffer || code == kPfNoScratch || code == kPfSplitNoBuffer || code == kPfAddNoDataBlock;
    };
    std::int16_t rc = pf_append(handle, bytes.data(), len, r.key.data(), r.form);
    bool flushed = false;
    if (no_buffer(rc)) {
      // New blocks stay dirty in their buffers until written, and replacement
      // never writes; a flush makes them reusable, and a block chosen for the
      // record can then be fetched again. None of these refusals has added
      // the record: each comes before the add has changed anything, or after
      // a split of the index, which leaves a sound index that the next try
      // searches afresh. A block that truly cannot be read fails again.
      flushed = pf_flush(handle) == kPfOk;
      if (flushed) rc = pf_append(handle, bytes.data(), len, r.key.data(), r.form);
    }
    if (rc != kPfOk) {
      const std::string where = r.line > 0 ? name + ":" + std::to_string(r.line) : name;
      // With every block written out, only the index blocks, which stay in
      // the block cache while the file is open, can still hold every buffer.
      const bool index_full = flushed && no_buffer(rc);
      *error = where + ": record " + pt_quote_key(r.key) + " cannot be added: " +
               (index_full ? std::string("the file's index blocks would fill the block cache, which holds every one "
                                         "of them while the file is open")
                           : pf_result_text(rc));
      return kPtBuildFailed;
    }
  }
  return kPtOk;
}

namespace {

// What a load knows of its target before it is replaced.
struct Target {
  const char* path;
  bool existed = false;  // a file was there when the load began
  bool force = false;    // replace a file that is not a panel file
};

// Refuses a target that exists and does not open as a panel file (an empty
// file holds nothing to lose and is taken), unless `force`.
std::int16_t check_existing(const char* path, bool force, std::string* error) {
  const pf_path_info there = pf_path_of(path);
  if (force || !there.exists || there.size == 0) return kPtOk;
  std::int16_t handle = -1;
  const std::int16_t rc = pf_open(path, 'N', 'R', &handle, -1);
  if (rc == kPfOk) {
    pf_close(&handle, 'Y');  // read-only: nothing to write back
    return kPtOk;
  }
  if (rc == kPfCannotOpen) {
    *error = std::string(path) + ": not replaced, it is as it was";
    return kPtCannotOpen;
  }
  std::vector<std::string> problems;
  pf_verify(path, &problems);
  const std::string why = problems.empty() ? pf_result_text(rc) : problems.front();
  *error = std::string(path) + ": not replaced: it exists and is not a panel file (" + why +
           "); give --force to replace it all the same";
  return kPtCannotOpen;
}

// The new file is built in memory, as a private panel file with no lock or
// journal, and reaches its target only through pf_replace: in place, under
// the target's lock and journal, and only once the whole text is taken.
std::int16_t build_start(Target* t, bool force, std::int16_t* handle, std::string* error) {
  t->existed = pf_path_of(t->path).exists;
  t->force = force;
  if (const std::string problem = pt_target_problem(t->path); !problem.empty()) {
    *error = std::string(t->path) + ": " + problem;
    return kPtCannotOpen;
  }
  if (const std::int16_t rc = check_existing(t->path, force, error); rc != kPtOk) return rc;
  const std::int16_t rc = pf_create_memory(handle);
  if (rc != kPfOk) {
    *handle = -1;
    *error = std::string(t->path) + ": the new file cannot be started: " + pf_result_text(rc);
    return kPtBuildFailed;
  }
  return kPtOk;
}

// Adds the records the parse has handed out so far, and forgets them. They
// go in in the text's order, not sorted: that order decides where each
// record lies, which other records may name (a control record names the
// block and slot of its attribute record).
std::int16_t build_add(std::int16_t handle, std::vector<pt_record>* records, const std::string& name,
                       std::string* error) {
  const std::int16_t rc = pt_add_records(handle, *records, name, error);
  records->clear();
  return rc;
}

// Takes the finished file's bytes, gives the memory file up (*handle -1) and
// puts the bytes in place of the target.
std::int16_t build_commit(const Target& t, std::int16_t* handle, std::string* error) {
  std::vector<std::uint8_t> bytes;
  const std::int16_t flushed = pf_flush(*handle);
  const std::int16_t taken = flushed == kPfOk ? pf_image(*handle, &bytes) : flushed;
  pf_close(handle, 'Y');  // a memory file: nothing to commit
  *handle = -1;
  const std::string path = t.path;
  if (taken != kPfOk) {
    *error = path + ": the new file cannot be finished: " + pf_result_text(taken) +
             (t.existed ? "; it is as it was" : "; nothing was created");
    return kPtBuildFailed;
  }
  // The text may have been long in coming (from a pipe): what lies at the
  // target now, which another program may have put there meanwhile, is
  // what would be replaced, so it is looked at again.
  if (const std::int16_t rc = check_existing(t.path, t.force, error); rc != kPtOk) return rc;
  const std::int16_t replaced = pf_replace(t.path, bytes);
  if (replaced == kPfAfterCommit) {
    // The new contents are in place; what failed after that comes as a note.
    *error = path + (t.existed ? ": replaced" : ": created") + ", but not cleanly";
    return kPtCannotOpen;
  }
  if (replaced != kPfOk) {
    // The operating system's reason, when there is one, comes as a note. A
    // failed commit (kPfBadFile) always leaves one: the bytes were the new
    // file's, so "not a panel file" would blame the wrong thing.
    const std::string why = replaced == kPfCannotOpen ? std::string()
                            : replaced == kPfBadFile  ? std::string(": the new contents could not be written")
                                                      : std::string(": ") + pf_result_text(replaced);
    *error = path + (t.existed ? ": not replaced, it is as it was" : ": could not be created") + why;
    return t.existed ? kPtCannotOpen : kPtCannotCreate;
  }
  return kPtOk;
}

void build_abandon(std::int16_t* handle) {
  if (*handle >= 0) pf_close(handle, 'Y');
  *handle = -1;
}

// Parses the text open as `fd` (named `name`) a piece at a time into the
// memory file `handle`, as it comes: a pipe gives it a piece at a time too.
// At most kPtMaxLine + 2 characters of a line are ever kept (the longest
// line, its CR, and one more that shows it too long): a longer line is
// refused by its number before the rest is read.
std::int16_t load_text(int fd, const std::string& name, bool partial, std::size_t piece_size, std::int16_t handle,
                       std::string* error) {
  pt_parser p;
  p.name = name;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<char> piece(piece_size == 0 ? kPiece : std::min(piece_size, kPiece));
  std::string carry;  // the unfinished line
  const auto keep = [&carry](std::string_view part) {
    const std::size_t room = kPtMaxLine + 2 - std::min(carry.size(), kPtMaxLine + 2);
    carry.append(part.substr(0, std::min(part.size(), room)));
  };
  for (;;) {
    int err = 0;
    const long long n = pf_text_read(fd, reinterpret_cast<std::uint8_t*>(piece.data()), piece.size(), &err);
    if (n < 0) {
      *error = name + ": " + pf_reason(err);
      return kPtCannotOpen;
    }
    if (n == 0) break;
    std::string_view rest(piece.data(), static_cast<std::size_t>(n));
    for (std::size_t eol; (eol = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(eol + 1)) {
      std::string_view line = rest.substr(0, eol);
      if (!carry.empty()) {
        keep(line);
        line = carry;
      }
      if (pt_parse_line(&p, line, error) != kPtOk) return kPtBadText;
      carry.clear();
      if (build_add(handle, &p.done, p.name, error) != kPtOk) return kPtBuildFailed;
    }
    keep(rest);
    if (carry.size() > kPtMaxLine + 1 && pt_parse_line(&p, carry, error) != kPtOk) return kPtBadText;
  }
  if (!carry.empty() && pt_parse_line(&p, carry, error) != kPtOk) return kPtBadText;
  if (pt_parse_finish(&p, partial, error) != kPtOk) return kPtBadText;
  return build_add(handle, &p.done, p.name, error);
}

}  // namespace

std::string pt_target_problem(const char* path) {
  const pf_path_info st = pf_path_of(path);
  if (!st.exists) return st.error == ENOENT ? std::string() : pf_reason(st.error);
  if (!st.regular) return std::string("is ") + st.kind + ", not a panel file";
  if (st.size > std::uint64_t{kMaxBlocks} * static_cast<std::uint64_t>(pf_block_size())) {
    return "is longer than " + std::to_string(kMaxBlocks) + " blocks, so it is not a panel file";
  }
  return {};
}

std::int16_t pt_load(const std::string& text, const std::string& name, const char* path, std::string* error,
                     bool partial, bool force) {
  std::vector<pt_record> records;
  if (pt_parse(text, name, &records, error, partial) != kPtOk) return kPtBadText;
  Target t{path};
  std::int16_t handle = -1;
  if (const std::int16_t rc = build_start(&t, force, &handle, error); rc != kPtOk) return rc;
  if (build_add(handle, &records, name, error) != kPtOk) {
    build_abandon(&handle);
    return kPtBuildFailed;
  }
  return build_commit(t, &handle, error);
}

std::int16_t pt_load_file(const char* text_path, const char* path, const pt_load_how& how, std::string* error) {
  const bool from_stdin = std::strcmp(text_path, kPtStdin) == 0;
  const std::string name = from_stdin ? "standard input" : text_path;
  // A FIFO is opened as any reader opens one: waiting for its writer.
  int err = 0;
  const int fd = pf_text_open(from_stdin ? kPtStdin : text_path, &err);
  if (fd < 0) {
    *error = name + ": " + pf_reason(err);
    return kPtCannotOpen;
  }
  const pf_path_info st = pf_text_info(fd);
  pf_path_info target;
  std::int16_t rc = kPtOk;
  if (!st.exists) {
    *error = name + ": " + pf_reason(st.error);
    rc = kPtCannotOpen;
  } else if (std::strcmp(st.kind, "a directory") == 0) {
    *error = name + ": is a directory, not a text to load";
    rc = kPtCannotOpen;
  } else if ((target = pf_path_of(path)).exists && target.dev == st.dev && target.ino == st.ino) {
    *error = name + " and " + path + " are the same file: the text would be overwritten by the panel file built from it";
    rc = kPtCannotOpen;
  }
  Target t{path};
  std::int16_t handle = -1;
  if (rc == kPtOk) rc = build_start(&t, how.force, &handle, error);
  if (rc == kPtOk) rc = load_text(fd, name, how.partial, how.piece, handle, error);
  pf_text_close(fd);  // read-only: nothing is lost when this fails; standard input stays open
  if (rc != kPtOk) {
    build_abandon(&handle);
    return rc;
  }
  return build_commit(t, &handle, error);
}
