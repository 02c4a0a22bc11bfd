// The read-only view of a panel file that vxpanel check, list, palette and
// preview look at: one read of the file, verified, its records read through
// the record manager from those same bytes, and the panels worked out from
// them as the walk finds them.
#include <algorithm>
#include <iterator>

#include "customize/attr.h"
#include "customize/panel_layout.h"
#include "recmgr/pf.h"
#include "tools/pv_file.h"

namespace {

using namespace panel;

using Index = std::map<pt_key, const pt_record*>;

// The number of field-table entries per group record: (block size / 2) / entry width.
int group_size() { return (pf_block_size() / 2) / kFieldWidth; }

const pt_record* find(const Index& ix, const pt_key& k) {
  const auto it = ix.find(k);
  return it == ix.end() ? nullptr : it->second;
}

bool is_packed(const pt_record* r) { return r != nullptr && r->form == kPtPacked; }

void add_use(std::map<std::uint8_t, pv_uses>* uses, std::uint8_t v, std::int32_t pv_uses::*field) {
  if (uses != nullptr) ++((*uses)[v].*field);
}

// The panel steps of the walk, as far as they read: fills *p and, for a
// panel the walk recolours, adds every visited attribute byte to *uses up to
// the step at which vxcustom would stop.
void walk_panel(const Index& ix, pv_panel* p, std::map<std::uint8_t, pv_uses>* uses, std::vector<pv::place>* places) {
  auto add_place = [&](std::string label, const pt_key& key, int entry, std::size_t offset, bool nibble) {
    if (places != nullptr) places->push_back({std::move(label), key, entry, offset, nibble});
  };
  const pv_name& n = p->name;
  // An index record stored unpacked cannot be read with pf_read: the walk
  // stops at it, whatever its kind.
  const pt_record* index = find(ix, index_key(n.data()));
  if (!is_packed(index)) p->walk_stops = kMsgIndex;
  p->kind = is_packed(index) && !index->bytes.empty() ? index->bytes[0] : 0;
  p->recoloured = is_packed(index) && (p->kind == kKindPanel || p->kind == kKindSubpanel);
  const bool recolour = p->recoloured;
  auto counting = [&]() { return recolour && p->walk_stops.empty() ? uses : nullptr; };

  const pt_record* control = find(ix, control_key(n.data()));
  if (recolour && !is_packed(control)) p->walk_stops = kMsgControl;

  // Attribute records: the run from "a" to the first missing letter.
  std::uint8_t s = kFirstAttrLetter;
  do {
    const pt_record* a = find(ix, attr_key(n.data(), s));
    if (a == nullptr) break;
    if (a->form != kPtPacked) {
      if (recolour && p->walk_stops.empty()) p->walk_stops = kMsgReadAttr;
      break;
    }
    ++p->attr_records;
    p->attr_bytes += static_cast<std::int32_t>(a->bytes.size());
    if (auto* u = counting()) {
      for (const std::uint8_t v : a->bytes) add_use(u, v, &pv_uses::attr);
    }
    ++s;
  } while (s != kFirstAttrLetter);

  // Control bytes.
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t>& c = control != nullptr && control->form == kPtPacked ? control->bytes : none;
  for (const std::size_t off : kControlAttrs) {
    if (off >= c.size() || c[off] == kAttrUnset) continue;
    add_use(counting(), c[off], &pv_uses::control);
    add_place("control byte " + std::to_string(off), control_key(n.data()), -1, off, false);
  }

  // Field tables: group records from 55, as long as they run without a gap
  // and are table records of width 54.
  bool reached = true;
  const int gs = group_size();
  for (int f = kFirstField; gs > 0 && f < kFieldLimit; f += gs) {
    const int g = f / gs;
    const pt_record* t = find(ix, group_key(n.data(), static_cast<std::uint16_t>(g)));
    if (reached && (t == nullptr || t->form != kPtTable || t->width != kFieldWidth)) reached = false;
    if (!reached) {
      if (t != nullptr) p->groups_beyond.push_back(g);
      continue;
    }
    ++p->groups;
    for (std::size_t i = 0; i < t->entries.size(); ++i) {
      const pt_entry& e = t->entries[i];
      if (e.data.size() <= kOffEntryAttr) continue;
      const std::uint8_t kind = e.data[kOffEntryKind];
      if (kind != kEntryKindAttrA && kind != kEntryKindAttrB) continue;
      if (e.data[kOffEntryAttr] == kAttrUnset) continue;
      add_use(counting(), e.data[kOffEntryAttr], &pv_uses::fields);
      add_place("field " + std::to_string(e.id), t->key, static_cast<int>(i), kOffEntryAttr, false);
    }
  }

  // The 4-bit attribute of control byte 201.
  if (kOffNibbleAttr < c.size() && (c[kOffNibbleAttr] & kNibbleTag) == kNibbleTag) {
    add_use(counting(), static_cast<std::uint8_t>(c[kOffNibbleAttr] & kNibbleMask), &pv_uses::control);
    add_place("control byte " + std::to_string(kOffNibbleAttr) + ", low nibble", control_key(n.data()), -1,
              kOffNibbleAttr, true);
  }

  // Scrollbar records: the run from 0 to the first missing byte.
  p->scroll_flag = kOffHasScrollbars < c.size() && c[kOffHasScrollbars] == kHasScrollbars;
  s = 0;
  do {
    const pt_record* b = find(ix, scroll_key(n.data(), s));
    if (b == nullptr) break;
    if (b->form != kPtPacked) {
      if (recolour && p->scroll_flag && p->walk_stops.empty()) p->walk_stops = kMsgReadScroll;
      break;
    }
    ++p->scroll_records;
    if (p->scroll_flag) {
      for (const ScrollHalf& h : kScrollHalves) {
        if (static_cast<std::size_t>(h.flag) >= b->bytes.size() || b->bytes[static_cast<std::size_t>(h.flag)] == kHalfUnused) continue;
        for (const std::size_t off : h.attrs) {
          if (off >= b->bytes.size()) continue;
          add_use(counting(), b->bytes[off], &pv_uses::scroll);
          add_place("scrollbar " + std::to_string(s) + " byte " + std::to_string(off), b->key, -1, off, false);
        }
      }
    }
    ++s;
  } while (s != 0);
}

// The index chain of the open, verified file: its length, and the stored
// size of every record it names (length word included; an unpacked record
// reaches to the next record of its block or to the fill). The record
// manager checks every value again; where the chain or a record cannot be
// followed, what was reached is all there is to count.
void measure(std::int16_t handle, pv_file* f) {
  f->blocks = static_cast<std::int32_t>(f->image.size() / static_cast<std::size_t>(pf_block_size()));
  std::vector<pf_entry> entries;
  std::int16_t index_blocks = 0;
  pf_index_entries(handle, &entries, &index_blocks);  // on damage: the entries before it
  f->index_blocks = index_blocks;
  for (const pf_entry& e : entries) {
    pf_record_shape shape{};
    if (e.block_no <= 0 || e.block_no >= f->blocks || pf_shape(handle, e.block_no, e.slot_no, &shape) != kPfOk) continue;
    pt_key key{};
    std::copy(std::begin(e.key), std::end(e.key), key.begin());
    f->stored[key] = shape.stored;
  }
}

}  // namespace

namespace pv {

int first_group() { return kFirstField / group_size(); }
int last_group() { return (kFirstField + (kFieldLimit - 1 - kFirstField) / group_size() * group_size()) / group_size(); }

void build_panels(pv_file* f, std::map<std::uint8_t, pv_uses>* uses, std::vector<std::vector<place>>* places) {
  Index ix;
  for (const pt_record& r : f->records) ix[r.key] = &r;
  auto it = ix.find(kStartKey);
  f->has_start = it != ix.end();
  f->panels.clear();
  if (places != nullptr) places->clear();
  if (!f->has_start) return;
  for (++it; it != ix.end(); ++it) {
    const pt_key& k = it->first;
    if (k[0] != kIndexTag || k[1] != kIndexTag || k[2] == 0) break;
    pv_panel p;
    p.name = {k[2], k[3], k[4], k[5]};
    if (places != nullptr) places->emplace_back();
    walk_panel(ix, &p, uses, places != nullptr ? &places->back() : nullptr);
    // Its records: the index record and every key that begins with its name.
    auto size_of = [&](const pt_key& key) {
      const auto s = f->stored.find(key);
      return s == f->stored.end() ? 0 : s->second;
    };
    p.stored = size_of(k);
    for (auto r = ix.lower_bound(panel_key(p.name.data(), 0, 0));
         r != ix.end() && std::equal(p.name.begin(), p.name.end(), r->first.begin()); ++r) {
      if (r->first != k) p.stored += size_of(r->first);
    }
    f->panels.push_back(p);
  }
}

}  // namespace pv

// ---- The file ----

std::int16_t pv_open(const char* path, pv_file* f, std::vector<std::string>* problems, std::string* error) {
  *f = pv_file{};
  f->path = path;
  // One read of the file, under its shared lock and after recovery; the
  // records are then taken from those same bytes, opened in memory, so that
  // what is verified and what is shown are one version of the file.
  if (pf_load_image(path, &f->image) != kPfOk) {
    *error = std::string(path) + ": cannot read the file";
    return kPvCannotRead;
  }
  if (pf_verify_image(f->image.data(), f->image.size(), problems) != 0) {
    *error = std::string(path) + ": the file is damaged";
    return kPvDamaged;
  }
  pf_init();
  std::int16_t handle = -1;
  std::string why;
  if (pf_open_memory(f->image, 'R', &handle) != kPfOk) {
    *error = std::string(path) + ": the record manager cannot open the file";
    return kPvDamaged;
  }
  const std::int16_t rc = pt_read_records(handle, &f->records, &why);
  if (rc == kPtOk) measure(handle, f);
  pf_close(&handle, 'Y');
  if (rc != kPtOk) {
    *error = std::string(path) + ": " + why;
    return kPvDamaged;
  }
  pv::build_panels(f, nullptr);
  return kPvOk;
}

std::string pv_name_text(const pv_name& name) {
  std::string s;
  for (const std::uint8_t b : name) {
    if (b > ' ' && b < 0x7F && b != '\\') {
      s += static_cast<char>(b);
    } else {
      s += "\\x" + pv::hex2(b);
    }
  }
  return s;
}
