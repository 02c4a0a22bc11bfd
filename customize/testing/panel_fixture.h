// Test-only builders for small panel files, made through the record manager
// (pf_create, pf_open for update, pf_add, pf_close) so that their layout is
// what the record manager itself produces, and readers for checking what a
// run left in them.
//
// A panel is described by its name and the bytes of its records: the index
// record, the control record, the attribute records (sequence letters), the
// scrollbar records (sequence bytes) and the field-table group records (group
// numbers with their entries). Every builder fails the calling test (through
// an exception) when the record manager refuses a step, so that a fixture is
// never silently incomplete.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/ut.h"
#include "customize/panel_layout.h"
#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"

namespace panelfix {

using Bytes = testkit::Bytes;
using Key = testkit::Key;

inline constexpr std::size_t kControlSize = 314;     // the usual control record
inline constexpr std::uint8_t kFieldWidth = panel::kFieldWidth;  // bytes of field-table entry data
inline constexpr int kFieldKind = panel::kOffEntryKind;            // entry-data offset of the entry kind
inline constexpr int kFieldAttr = panel::kOffEntryAttr;            // entry-data offset of its attribute byte
inline constexpr std::int16_t kFirstGroup = 55;      // groups the walk visits: 55 .. 110
inline constexpr std::int16_t kLastGroup = 110;
inline constexpr int kGroupSize = 18;                // entries of a full group record (width 54)

// A record of a run: its sequence byte (attribute letter or scrollbar number) and bytes.
struct SeqRecord {
  std::uint8_t seq;
  Bytes bytes;
};

// One field-table entry: its id, and the two entry-data bytes the walk reads.
struct FieldEntry {
  std::int16_t id;
  std::uint8_t kind;
  std::uint8_t attr;
  bool operator==(const FieldEntry&) const = default;
};

// A group record. `packed` stores it with mode 'c' instead of as a table record.
struct Group {
  std::int16_t number;
  std::vector<FieldEntry> entries;
  std::uint8_t width = kFieldWidth;
  bool packed = false;
};

struct Panel {
  std::string name;          // 4 bytes
  Bytes index{'p'};          // byte 0: the kind letter
  Bytes control;             // control record
  std::vector<SeqRecord> attrs;
  std::vector<SeqRecord> scrolls;
  std::vector<Group> groups;
};

// ---- Keys: the panel's keys (panel_layout.h) from a name given as text ----
inline const std::uint8_t* name_bytes(const std::string& name) {
  if (name.size() != static_cast<std::size_t>(panel::kNameSize)) throw std::invalid_argument("panel name must have 4 bytes");
  return reinterpret_cast<const std::uint8_t*>(name.data());
}
inline Key name_key(const std::string& name, std::uint8_t b4, std::uint8_t b5) {
  return panel::panel_key(name_bytes(name), b4, b5);
}
inline Key index_key(const std::string& name) { return panel::index_key(name_bytes(name)); }
inline Key control_key(const std::string& name) { return panel::control_key(name_bytes(name)); }
inline Key attr_key(const std::string& name, std::uint8_t letter) { return panel::attr_key(name_bytes(name), letter); }
inline Key scroll_key(const std::string& name, std::uint8_t seq) { return panel::scroll_key(name_bytes(name), seq); }
inline Key group_key(const std::string& name, std::int16_t group) {
  return panel::group_key(name_bytes(name), static_cast<std::uint16_t>(group));
}
inline constexpr Key kStartKey = panel::kStartKey;

// ---- Record contents ----

// `len` bytes of `fill`, with the given (offset, value) pairs set.
inline Bytes record(std::size_t len, std::uint8_t fill, const std::vector<std::pair<int, std::uint8_t>>& set = {}) {
  Bytes b(len, fill);
  for (const auto& [off, v] : set) b.at(static_cast<std::size_t>(off)) = v;
  return b;
}

// Bytes with no stretch of equal values, so that packing keeps them literal.
inline Bytes varied(std::size_t len, std::uint8_t seed = 1) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(seed + (i * 7) % 199 + 1);
  return b;
}

// The caller's bytes of a table record for pf_add mode 'r': count byte, width
// byte, then each entry's id and `width` bytes of entry data.
inline Bytes group_bytes(const Group& g) {
  Bytes out{static_cast<std::uint8_t>(g.entries.size()), g.width};
  for (const FieldEntry& e : g.entries) {
    std::uint8_t id[2];
    put_le16(id, e.id);
    out.insert(out.end(), id, id + 2);
    Bytes d(g.width, 0x11);
    if (g.width > kFieldAttr) {
      d[kFieldKind] = e.kind;
      d[kFieldAttr] = e.attr;
    }
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

// A group record holding `count` entries from id 18 * number, all of one kind and attribute.
inline Group full_group(std::int16_t number, std::uint8_t kind, std::uint8_t attr, int count = kGroupSize) {
  Group g{number, {}};
  for (int i = 0; i < count; ++i) g.entries.push_back({static_cast<std::int16_t>(kGroupSize * number + i), kind, attr});
  return g;
}

// ---- Building ----

inline void add_record(std::int16_t h, const Key& key, const Bytes& bytes, char mode = 'c') {
  const std::int16_t rc = pf_add(h, bytes.data(), static_cast<std::int16_t>(bytes.size()), key.data(), mode);
  if (rc != 0) throw std::runtime_error("pf_add refused a fixture record: " + std::to_string(rc));
}

inline void add_panel(std::int16_t h, const Panel& p) {
  add_record(h, index_key(p.name), p.index);
  add_record(h, control_key(p.name), p.control);
  for (const SeqRecord& a : p.attrs) add_record(h, attr_key(p.name, a.seq), a.bytes);
  for (const SeqRecord& s : p.scrolls) add_record(h, scroll_key(p.name, s.seq), s.bytes);
  for (const Group& g : p.groups) add_record(h, group_key(p.name, g.number), group_bytes(g), g.packed ? 'c' : 'r');
}

// An open panel file; closed (writing what is dirty) when it goes out of scope.
class OpenFile {
 public:
  OpenFile(const std::string& path, char mode) {
    pf_init();
    if (pf_open(path.c_str(), 'N', mode, &h_, -1) != 0) throw std::runtime_error("cannot open " + path);
  }
  ~OpenFile() {
    if (h_ >= 0) pf_close(&h_, 'N');
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  std::int16_t handle() const { return h_; }

 private:
  std::int16_t h_ = -1;
};

// A new panel file holding the start record (unless `with_start` is false),
// the panels, and then the extra records (key, bytes), all stored packed.
inline void make_file(const std::string& path, const std::vector<Panel>& panels, bool with_start = true,
                      const std::vector<std::pair<Key, Bytes>>& extra = {}) {
  pf_init();
  if (pf_create(path.c_str()) != 0) throw std::runtime_error("cannot create " + path);
  OpenFile f(path, 'U');
  if (with_start) add_record(f.handle(), kStartKey, Bytes{'x'});
  for (const Panel& p : panels) add_panel(f.handle(), p);
  for (const auto& [k, b] : extra) add_record(f.handle(), k, b);
}

// ---- Reading back ----

// The record under key (pf_read), or nothing with *rc set to the result.
inline Bytes read_record(std::int16_t h, const Key& key, std::int16_t* rc = nullptr) {
  Bytes b(2042);
  std::int16_t len = 0;
  const std::int16_t r = pf_read(h, b.data(), &len, key.data());
  if (rc != nullptr) *rc = r;
  if (r != 0) return {};
  b.resize(static_cast<std::size_t>(len));
  return b;
}

struct Location {
  std::int16_t block = -1;
  std::int16_t slot = -1;
};
inline Location locate(std::int16_t h, const Key& key) {
  Location l;
  if (pf_locate(h, &l.block, &l.slot, key.data()) != 0) return {};
  return l;
}

// Offset in the file image of the stored record at (block, slot): its length word.
inline std::size_t stored_offset(const Bytes& image, Location l) {
  const std::size_t base = static_cast<std::size_t>(l.block) * testkit::kBlock;
  const std::size_t slot_at = base + testkit::kBlock - 2 - 2 * static_cast<std::size_t>(l.slot);
  if (l.block < 0 || slot_at + 2 > image.size()) throw std::out_of_range("no such block");
  return base + static_cast<std::size_t>(get_le16(&image[slot_at]));
}

// The entries of the table record at (block, slot), from the file image.
inline std::vector<FieldEntry> table_entries(const Bytes& image, Location l) {
  const std::size_t r = stored_offset(image, l);
  if (r + 4 > image.size() || get_le16(&image[r]) != 0) throw std::runtime_error("not a table record");
  const std::size_t n = image[r + 2];
  const std::size_t w = image[r + 3];
  std::vector<FieldEntry> out;
  for (std::size_t e = 0; e < n; ++e) {
    const std::size_t at = r + 4 + (w + 2) * e;
    if (at + 2 + w > image.size()) throw std::out_of_range("table record past the file");
    out.push_back({get_le16(&image[at]), image[at + 2 + kFieldKind], image[at + 2 + kFieldAttr]});
  }
  return out;
}

}  // namespace panelfix
