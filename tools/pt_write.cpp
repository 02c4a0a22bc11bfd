// The writer of the text form: records as text (pt_format), and the records
// of an open panel file read through the record manager (pt_read_records,
// pt_dump). Every value taken from the file is checked before it is used.
#include <algorithm>
#include <array>
#include <map>

#include "common/ut.h"
#include "customize/panel_layout.h"
#include "recmgr/pf.h"
#include "tools/panel_text.h"
#include "tools/pt_grammar.h"

namespace {

using pt::append_hex;
using pt::kTableIdBytes;

constexpr std::size_t kLineWidth = 78;  // longest data line dump writes, but for attribute rows
constexpr std::size_t kFoldRun = 4;     // runs of this many equal bytes or more are written HH*N
constexpr std::size_t kRowCells = 80;   // an attribute record is written one screen row of cells a line

// The byte items of `bytes`: "HH", or "HH*N" for a run of kFoldRun or more.
std::vector<std::string> byte_items(const std::uint8_t* bytes, std::size_t n) {
  std::vector<std::string> items;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && bytes[j] == bytes[i]) ++j;
    const std::size_t run = j - i;
    if (run >= kFoldRun) {
      std::string item;
      append_hex(&item, bytes[i]);
      item += '*';
      item += std::to_string(run);
      items.push_back(item);
    } else {
      for (std::size_t k = 0; k < run; ++k) {
        std::string item;
        append_hex(&item, bytes[i]);
        items.push_back(item);
      }
    }
    i = j;
  }
  return items;
}

// Appends `first` followed by the items of `bytes`, wrapped at kLineWidth;
// continuation lines begin with `indent`. A line without items is written
// only when `first` is not empty.
void append_wrapped(std::string* out, const std::string& first, const std::string& indent,
                    const std::vector<std::uint8_t>& bytes) {
  std::string line = first.empty() ? indent : first;
  bool has_items = false;
  for (const std::string& item : byte_items(bytes.data(), bytes.size())) {
    if (has_items && line.size() + 1 + item.size() > kLineWidth) {
      *out += line;
      *out += '\n';
      line = indent;
      has_items = false;
    }
    if (line.back() != ' ') line += ' ';
    line += item;
    has_items = true;
  }
  if (has_items || !first.empty()) {
    *out += line;
    *out += '\n';
  }
}

// Appends the bytes kRowCells to a line, each line its own items, so that a
// change of one cell changes one line of a diff.
void append_rows(std::string* out, const std::string& indent, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t row = 0; row < bytes.size(); row += kRowCells) {
    std::string line = indent;
    for (const std::string& item : byte_items(bytes.data() + row, std::min(kRowCells, bytes.size() - row))) {
      if (line.size() > indent.size()) line += ' ';
      line += item;
    }
    *out += line;
    *out += '\n';
  }
}

// ---- What each record is, for the comment before it ----

using Name = std::array<std::uint8_t, panel::kNameSize>;

Name name_of(const std::uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

// A panel name as the comment shows it: printable ASCII as itself, \xHH otherwise.
std::string shown_name(const Name& n) {
  std::string s;
  for (std::uint8_t b : n) {
    if (b >= pt::kFirstPrintable && b <= pt::kLastPrintable) {
      s.push_back(static_cast<char>(b));
    } else {
      s += "\\x";
      append_hex(&s, b);
    }
  }
  return s;
}

bool is_index(const pt_key& k) { return k[0] == panel::kIndexTag && k[1] == panel::kIndexTag; }
bool is_attr(const pt_key& k) { return !is_index(k) && k[panel::kOffKeyTail] == panel::kAttrTag; }

// The comments of a dump: the panel and the kind of each record, as the
// walk of vxcustom knows them by their keys. Records are counted per panel in
// the order given (key order in a dump).
class Comments {
 public:
  explicit Comments(const std::vector<pt_record>& records) {
    for (const pt_record& r : records) {
      if (is_attr(r.key)) ++attr_total_[name_of(r.key.data())];
    }
  }

  std::string of(const pt_record& r) {
    const pt_key& k = r.key;
    if (is_index(k)) {
      if (k[2] == 0 && k[3] == 0 && k[4] == 0 && k[5] == 0) return "# the start record of the panel list";
      std::string s = "# " + shown_name(name_of(k.data() + 2)) + ": index record";
      if (r.form == kPtPacked && !r.bytes.empty()) {
        const std::uint8_t kind = r.bytes[panel::kOffKind];
        if (kind >= pt::kFirstPrintable && kind <= pt::kLastPrintable) {
          s += std::string(", kind ") + static_cast<char>(kind);
        }
      }
      return s;
    }
    const Name n = name_of(k.data());
    const std::string head = "# " + shown_name(n) + ": ";
    const std::uint8_t tag = k[panel::kOffKeyTail];
    const std::uint8_t sub = k[panel::kOffKeyTail + 1];
    if (tag == panel::kControlTag && sub == panel::kControlTag) return head + "control record";
    if (tag == panel::kAttrTag) {
      const int nth = ++attr_seen_[n];
      const std::size_t cells = r.form == kPtTable ? 0 : r.bytes.size();
      return head + "attribute record " + std::to_string(nth) + " of " + std::to_string(attr_total_[n]) + ", " +
             std::to_string(cells) + (cells == 1 ? " cell" : " cells");
    }
    if (tag == panel::kScrollTag) return head + "scrollbar record " + std::to_string(++scroll_seen_[n]);
    if (r.form == kPtTable) return head + "field-table group " + std::to_string(get_be16(&k[panel::kOffKeyTail]));
    return head + "a record of no kind vxcustom recolours";
  }

 private:
  std::map<Name, int> attr_total_;
  std::map<Name, int> attr_seen_;
  std::map<Name, int> scroll_seen_;
};

// ---- Reading a file ----

std::int16_t damaged(std::string* error, const std::string& what) {
  *error = what;
  return kPtDamaged;
}

std::string block_name(std::int16_t blk, std::int16_t slot) {
  return "block " + std::to_string(blk) + " slot " + std::to_string(slot);
}

// Reads the unpacked record under `key` in place, as the record manager
// tells its shape: a table record or a plain one, by its extent.
std::int16_t read_unpacked(std::int16_t handle, const pt_key& key, pt_record* rec, std::string* error) {
  std::int16_t blk = -1;
  std::int16_t slot = -1;
  const std::string name = "record " + pt_quote_key(key);
  if (pf_locate(handle, &blk, &slot, key.data()) != kPfOk) return damaged(error, name + " cannot be located");
  pf_record_shape shape{};
  const std::int16_t rc = pf_shape(handle, blk, slot, &shape);
  if (rc == kPfShapeNoBlock) {
    return damaged(error, name + ": its data block " + std::to_string(blk) + " cannot be read");
  }
  if (rc == kPfDamaged) return damaged(error, name + ": block " + std::to_string(blk) + " is not a sound data block");
  if (rc != kPfOk) return damaged(error, name + ": " + block_name(blk, slot) + " names no record");
  if (shape.length != 0) return damaged(error, name + ": " + block_name(blk, slot) + " changed its storage form");
  const std::int32_t w = shape.width;
  if (shape.form == kPfFormTable) {
    rec->form = kPtTable;
    rec->width = static_cast<std::uint8_t>(w);
    for (std::int32_t i = 0; i < shape.count; ++i) {
      const std::uint8_t* e = shape.data + (w + kTableIdBytes) * i;
      pt_entry entry;
      entry.id = get_le16(e);
      entry.data.assign(e + kTableIdBytes, e + kTableIdBytes + w);
      rec->entries.push_back(entry);
    }
    return kPtOk;
  }
  if (shape.form == kPfFormPlain) {
    rec->form = kPtPlain;
    rec->bytes.assign(shape.data, shape.data + shape.count);
    return kPtOk;
  }
  return damaged(error, name + ": the " + std::to_string(shape.extent) + " bytes at " + block_name(blk, slot) +
                            " are neither a plain nor a table record");
}

// Why the file at `path` is not a panel file, as check says it: the
// verifier's first problem, and how many more there are.
std::string not_a_panel_file(const char* path) {
  std::vector<std::string> problems;
  if (pf_verify(path, &problems) == kPfVerifyUnreadable || problems.empty()) return pf_result_text(kPfBadFile);
  std::string s = "not a panel file: " + problems.front();
  if (problems.size() > 1) {
    s += " (and " + std::to_string(problems.size() - 1) + " more; `vxpanel check` names every problem)";
  }
  return s;
}

}  // namespace

std::string pt_quote_key(const pt_key& key) {
  std::string s = "\"";
  for (std::uint8_t b : key) {
    if (b == '"' || b == '\\') {
      s += '\\';
      s += static_cast<char>(b);
    } else if (b >= pt::kFirstPrintable && b <= pt::kLastPrintable) {
      s += static_cast<char>(b);
    } else {
      s += "\\x";
      append_hex(&s, b);
    }
  }
  s += '"';
  return s;
}

std::string pt_format(const std::vector<pt_record>& records) {
  const long n = static_cast<long>(records.size());
  std::string out = std::string(pt::kHeaderOpening) + std::to_string(n) + " " + pt::records_word(n) + "\n";
  Comments comments(records);
  for (const pt_record& r : records) {
    out += "\n" + comments.of(r) + "\n";
    out += std::string(pt::kRecordWord) + " " + pt_quote_key(r.key) + " ";
    if (r.form == kPtTable) {
      out += std::string(pt::kTableWord) + " " + std::string(pt::kWidthWord) + " " + std::to_string(r.width) + " " +
             std::string(pt::kEntriesWord) + " " + std::to_string(r.entries.size()) + "\n";
      for (const pt_entry& e : r.entries) {
        append_wrapped(&out, "  " + std::string(pt::kEntryWord) + " " + std::to_string(e.id) + ":", "    ", e.data);
      }
    } else {
      out += std::string(r.form == kPtPlain ? pt::kPlainWord : pt::kPackedWord) + " " +
             std::to_string(r.bytes.size()) + "\n";
      if (is_attr(r.key)) {
        append_rows(&out, "  ", r.bytes);
      } else {
        append_wrapped(&out, "", "  ", r.bytes);
      }
    }
  }
  out += "\n" + std::string(pt::kEndWord) + " " + std::to_string(n) + " " + pt::records_word(n) + "\n";
  return out;
}

std::int16_t pt_read_records(std::int16_t handle, std::vector<pt_record>* out, std::string* error) {
  out->clear();
  std::vector<std::uint8_t> buf(kMaxRecord);
  pt_key key{};
  std::int16_t ibuf = -1;
  std::int16_t offset = -1;
  for (bool first = true;; first = false) {
    std::int16_t len = -1;
    const pt_key prev = key;
    const std::int16_t rc = pf_next(handle, buf.data(), &len, key.data(), &ibuf, &offset);
    if (rc == kPfNotThere || (first && rc == kPfNoStart)) return kPtOk;  // end, or an empty index
    if (rc != kPfOk) {
      return damaged(error, (first ? std::string("the first index entry") : "the entry after " + pt_quote_key(prev)) +
                                " cannot be reached: " + pf_result_text(rc));
    }
    // Keys ascend strictly along the index; anything else is damage, and
    // stopping here also ends any walk round a looped chain.
    if (!first && pf_keycmp(key.data(), prev.data()) <= 0) {
      return damaged(error, "index key " + pt_quote_key(key) + " does not follow " + pt_quote_key(prev));
    }
    pt_record rec;
    rec.key = key;
    len = 0;
    const std::int16_t rd = pf_read(handle, buf.data(), &len, key.data());
    if (rd == kPfOk) {
      if (len < 0 || len > kMaxRecord) {
        return damaged(error, "record " + pt_quote_key(key) + " has length " + std::to_string(len));
      }
      rec.form = kPtPacked;
      rec.bytes.assign(buf.begin(), buf.begin() + len);
    } else if (rd == kPfUnpacked) {
      if (read_unpacked(handle, key, &rec, error) != kPtOk) return kPtDamaged;
    } else {
      return damaged(error, "record " + pt_quote_key(key) + " cannot be read: " +
                                (rd == kPfNotThere ? std::string("the index entry leads nowhere") : pf_result_text(rd)));
    }
    out->push_back(std::move(rec));
  }
}

std::int16_t pt_dump_open(std::int16_t handle, std::string* text, std::string* error) {
  std::vector<pt_record> records;
  const std::int16_t rc = pt_read_records(handle, &records, error);
  if (rc != kPtOk) return rc;
  *text = pt_format(records);
  return kPtOk;
}

std::int16_t pt_dump(const char* path, std::string* text, std::string* error) {
  std::int16_t handle = -1;
  const std::int16_t rc = pf_open(path, 'N', 'R', &handle, -1);
  if (rc != kPfOk) {
    const bool unopened = rc == kPfCannotOpen || rc == kPfTooManyBlocks;
    std::string why = rc == kPfCannotOpen ? "cannot open the file" : pf_result_text(rc);
    if (rc == kPfBadFile) why = not_a_panel_file(path);
    *error = std::string(path) + ": " + why;
    return unopened ? kPtCannotOpen : kPtDamaged;
  }
  std::string why;
  const std::int16_t dumped = pt_dump_open(handle, text, &why);
  // Read-only: nothing is written back, whatever the buffers say.
  pf_close(&handle, 'Y');
  if (dumped != kPtOk) *error = std::string(path) + ": " + why;
  return dumped;
}
