// vxgen: writes a realistic panel file of a given number of panels through
// the record manager, for measuring vxcustom.
//
//   vxgen --panels N [--seed S] OUT   N panels (fewer if they do not fit)
//   vxgen --max [--seed S] OUT        as many panels as fit in the block limit
//   --blocks B                        a smaller block budget than 250 blocks
//   vxgen --mixed [--seed S] OUT      about 40 panels in about 230 blocks,
//                                     shaped another way (below)
//   vxgen --fields [--seed S] OUT     about 40 panels in about 230 blocks,
//                                     each with its whole field table (below)
//
// A file filled to the block limit leaves no block for the records a run of
// vxcustom grows and must move, and such a run stops at the first of them;
// --blocks leaves that room.
// Panel i is made from (seed, i) alone and the panels are added in a fixed
// order, so a file of k panels is the same whatever was asked for. A file
// that runs out of block numbers in the middle of a panel is built again with
// only the panels that were complete: a panel is in the file whole or not at
// all. Prints one line: panels, blocks, and the attribute bytes a run of
// vxcustom passes to its rules (for per-byte figures).
//
// What a panel holds: an index record (kind letter; mostly "p" and "s", a few
// others that vxcustom skips), a control record with its attribute bytes
// inside runs of the same value (so that recolouring them breaks the runs and
// the packed record grows), one to four attribute records made like screen
// planes (rows of 80 bytes with long runs of a few attributes), scrollbar
// records for some panels (whose attribute bytes also sit inside runs) and
// field-table group records from group 55 for some.
//
// A --mixed file has fewer, larger panels: most with field tables of several
// group records, many short attribute records (a few rows each), and text
// records that are added and later deleted or replaced while other panels
// are built, so that index blocks split between data blocks and the file is
// a mixture of index and data blocks with freed room scattered through it.
//
// A --fields file has panels whose field table is whole: every group record
// the walk visits (groups 55 .. 110, 56 of them), each of a few entries, and
// a handful of short attribute records (a few rows each), so that the
// field-table walk is a large share of a run.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "customize/panel_layout.h"
#include "recmgr/pf.h"
#include "recmgr/pf_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kMaxPanels = 999;  // more than 250 blocks hold (about 670 panels fit)
constexpr int kScreenCols = 80;
constexpr int kScreenBytes = 2000;  // 25 rows of 80: the attribute area of the walk
constexpr int kControlBytes = 250;
constexpr int kIndexBytes = 24;
constexpr int kScrollBytes = 40;
constexpr int kHalfBytes = 20;
constexpr int kFieldsPerGroup = 18;  // (2048 / 2) / 54
constexpr int kFirstGroup = 55;

// The panel layout the walk reads (offsets, tags, keys).
using panel::kControlAttrs;
using panel::kFieldEntry;
using panel::kFieldWidth;
using panel::kHalfUnused;
using panel::kOffEntryAttr;
using panel::kOffEntryKind;
using panel::kOffFirstAttrBlock;
using panel::kOffFirstAttrSlot;
using panel::kOffHasScrollbars;
using panel::kOffNibbleAttr;

// Scrollbar attribute offsets within a half.
constexpr int kScrollAttr = 11;
constexpr int kScrollRunFrom = 4;

// Attributes a panel is painted with (white foregrounds are common, so the
// usual rules find plenty to change).
constexpr std::uint8_t kPalette[] = {0x07, 0x17, 0x1F, 0x70, 0x0F, 0x4F, 0x1E, 0x30, 0x71, 0x47};

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  std::uint8_t colour() { return kPalette[below(static_cast<int>(sizeof kPalette))]; }
};

using Key = panel::Key;

// The records of one panel, in the order they are added.
struct Record {
  Key key;
  Bytes bytes;
  char mode;  // 'c' packed, 'r' table record
};

struct Panel {
  std::vector<Record> records;
  long attr_bytes = 0;  // bytes vxcustom passes to its rules for this panel
};

// One attribute plane: rows of long runs, a title row, fields and an odd
// highlighted (hotkey) byte, sometimes an unset (0) region.
Bytes attribute_plane(Rng& rng, int length) {
  Bytes a(static_cast<std::size_t>(length));
  const std::uint8_t back = rng.colour();
  const std::uint8_t title = rng.colour();
  const std::uint8_t field = rng.colour();
  const std::uint8_t hot = rng.colour();
  for (int i = 0; i < length; ++i) a[static_cast<std::size_t>(i)] = back;
  for (int i = 0; i < kScreenCols && i < length; ++i) a[static_cast<std::size_t>(i)] = title;
  const int rows = length / kScreenCols;
  for (int r = 1; r < rows; ++r) {
    const std::size_t row = static_cast<std::size_t>(r * kScreenCols);
    const int fields = rng.below(3);
    for (int f = 0; f < fields; ++f) {
      const int at = rng.between(2, 60);
      const int len = rng.between(5, 18);
      for (int k = 0; k < len; ++k) a[row + static_cast<std::size_t>(at + k)] = field;
      if (rng.below(3) == 0) a[row + static_cast<std::size_t>(at)] = hot;  // a hotkey letter
    }
    if (rng.below(12) == 0) {  // an unset stretch
      const int at = rng.between(0, 40);
      for (int k = 0; k < 20; ++k) a[row + static_cast<std::size_t>(at + k)] = 0;
    }
  }
  return a;
}

// The control record: attribute bytes in runs of their own value, so that a
// rule that changes them breaks the runs apart.
Bytes control_record(Rng& rng, bool scrollbars) {
  Bytes c(kControlBytes, 0);
  c[0] = 25;
  c[1] = 80;
  c[2] = static_cast<std::uint8_t>(rng.below(4));
  c[kOffHasScrollbars] = scrollbars ? panel::kHasScrollbars : 0x00;
  const std::uint8_t a11 = rng.colour();
  for (int i = 10; i < 26; ++i) c[static_cast<std::size_t>(i)] = a11;
  const char* title = "Customer order entry   ";
  for (int i = 0; title[i] != '\0'; ++i) c[static_cast<std::size_t>(30 + i)] = static_cast<std::uint8_t>(title[i]);
  const std::uint8_t frame = rng.colour();
  for (int i = 100; i < 122; ++i) c[static_cast<std::size_t>(i)] = frame;
  if (rng.below(6) == 0) c[109] = 0;  // not set
  const std::uint8_t a156 = rng.colour();
  for (int i = 148; i < 168; ++i) c[static_cast<std::size_t>(i)] = a156;
  c[kOffNibbleAttr] = rng.below(4) == 0 ? 0x00 : static_cast<std::uint8_t>(panel::kNibbleTag | (rng.colour() & panel::kNibbleMask));
  for (int i = 210; i < kControlBytes; ++i) c[static_cast<std::size_t>(i)] = 0x20;
  return c;
}

Bytes scrollbar_record(Rng& rng) {
  Bytes s(kScrollBytes, 0);
  for (int h = 0; h < 2; ++h) {
    const std::size_t base = static_cast<std::size_t>(h * kHalfBytes);
    if (h == 1 && rng.below(4) == 0) {
      s[base] = kHalfUnused;
      continue;
    }
    s[base] = static_cast<std::uint8_t>(rng.between(1, 24));
    s[base + 1] = static_cast<std::uint8_t>(rng.between(1, 79));
    const std::uint8_t a = rng.colour();
    for (int i = kScrollRunFrom; i < kHalfBytes; ++i) s[base + static_cast<std::size_t>(i)] = a;
  }
  return s;
}

// A field-table group record: count byte, width byte, then entries of a
// little-endian id and 54 bytes of data, ids ascending within the group.
Bytes group_record(Rng& rng, int group, long* attr_bytes, int fewest = 3, int most = 10) {
  const int n = rng.between(fewest, most);
  Bytes g;
  g.push_back(static_cast<std::uint8_t>(n));
  g.push_back(static_cast<std::uint8_t>(kFieldWidth));
  int id = group * kFieldsPerGroup;
  for (int e = 0; e < n; ++e) {
    id += rng.between(0, 1);
    std::uint8_t id_bytes[2];
    put_le16(id_bytes, static_cast<std::int16_t>(id));
    ++id;
    g.insert(g.end(), id_bytes, id_bytes + 2);
    Bytes d(static_cast<std::size_t>(kFieldWidth), 0x20);
    const char* label = "FIELD";
    for (int i = 0; label[i] != '\0'; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(label[i]);
    d[6] = static_cast<std::uint8_t>(rng.between(1, 24));
    d[7] = static_cast<std::uint8_t>(rng.between(1, 70));
    const int k = rng.below(4);
    d[kOffEntryKind] = k == 0 ? panel::kEntryKindAttrA : k == 1 ? panel::kEntryKindAttrB : static_cast<std::uint8_t>(1 + k);
    d[kOffEntryAttr] = rng.below(5) == 0 ? 0 : rng.colour();
    const bool attr_entry = d[kOffEntryKind] == panel::kEntryKindAttrA || d[kOffEntryKind] == panel::kEntryKindAttrB;
    if (attr_entry && d[kOffEntryAttr] != 0) ++*attr_bytes;
    g.insert(g.end(), d.begin(), d.end());
  }
  static_assert(kFieldEntry == 56);
  return g;
}

void panel_name(int i, std::uint8_t* name) {
  name[0] = static_cast<std::uint8_t>('A' + (i / 676) % 26);
  name[1] = static_cast<std::uint8_t>('A' + (i / 26) % 26);
  name[2] = static_cast<std::uint8_t>('A' + i % 26);
  name[3] = static_cast<std::uint8_t>('0' + i % 10);
}

Panel make_panel(std::uint64_t seed, int i) {
  Rng rng{seed * 1000003ULL + static_cast<std::uint64_t>(i)};
  rng.next();
  Panel p;
  std::uint8_t name[4];
  panel_name(i, name);

  const int k = rng.below(10);
  const std::uint8_t kind = k < 6 ? 'p' : k < 9 ? 's' : static_cast<std::uint8_t>("mhw"[rng.below(3)]);
  const bool recoloured = kind == 'p' || kind == 's';
  const bool scrollbars = rng.below(10) < 3;
  const bool fields = rng.below(4) == 0;

  Bytes index(kIndexBytes, 0);
  index[0] = kind;
  for (int b = 0; b < 4; ++b) index[static_cast<std::size_t>(2 + b)] = name[b];
  index[8] = static_cast<std::uint8_t>(rng.below(200));
  p.records.push_back({panel::index_key(name), index, kModePacked});

  const int planes = rng.between(1, 4);
  for (int a = 0; a < planes; ++a) {
    const int len = a == 0 ? kScreenBytes : kScreenCols * rng.between(3, 25);
    p.records.push_back({panel::attr_key(name, static_cast<std::uint8_t>(panel::kFirstAttrLetter + a)), attribute_plane(rng, len),
                         kModePacked});
    if (recoloured) p.attr_bytes += len;
  }

  Bytes control = control_record(rng, scrollbars);
  if (recoloured) {
    for (const int off : kControlAttrs) p.attr_bytes += control[static_cast<std::size_t>(off)] != 0 ? 1 : 0;
    if ((control[kOffNibbleAttr] & panel::kNibbleTag) == panel::kNibbleTag) ++p.attr_bytes;
  }
  p.records.push_back({panel::control_key(name), control, kModePacked});

  if (scrollbars) {
    const int n = rng.between(1, 3);
    for (int s = 0; s < n; ++s) {
      Bytes sb = scrollbar_record(rng);
      if (recoloured) {
        for (int h = 0; h < 2; ++h) p.attr_bytes += sb[static_cast<std::size_t>(h * kHalfBytes)] != kHalfUnused ? 3 : 0;
      }
      p.records.push_back({panel::scroll_key(name, static_cast<std::uint8_t>(s)), sb, kModePacked});
    }
  }
  if (fields) {
    const int groups = rng.between(1, 3);
    long field_attrs = 0;
    for (int g = kFirstGroup; g < kFirstGroup + groups; ++g) {
      p.records.push_back({panel::group_key(name, static_cast<std::uint16_t>(g)),
                           group_record(rng, g, &field_attrs), kModeTable});
    }
    if (recoloured) p.attr_bytes += field_attrs;
  }
  return p;
}

// Fills control bytes 181/182 with the location of the first attribute
// record, as the program that made the panel would have.
void note_first_attr(std::int16_t handle, const std::uint8_t* name, Bytes* control) {
  const Key aa = panel::attr_key(name, panel::kFirstAttrLetter);
  std::int16_t block = -1;
  std::int16_t slot = -1;
  if (pf_locate(handle, &block, &slot, aa.data()) == kPfOk) {
    (*control)[kOffFirstAttrBlock] = static_cast<std::uint8_t>(block & 0xFF);
    (*control)[kOffFirstAttrSlot] = static_cast<std::uint8_t>(slot & 0xFF);
  }
}

struct BuildResult {
  int complete = 0;     // panels added whole
  bool full = false;    // stopped because a block number ran out
  long attr_bytes = 0;  // of the complete panels
  std::int16_t blocks = 0;
  std::int16_t error = 0;
};

// Builds a fresh file of up to `want` panels; stops at the first refusal for
// the block limit (the file may then end in a partial panel).
BuildResult build(const char* path, int want, std::uint64_t seed, std::int16_t budget) {
  BuildResult out;
  pf_init();
  if (pf_create(path) != kPfOk) {
    out.error = kPfCannotOpen;
    return out;
  }
  std::int16_t h = -1;
  std::int16_t rc = pf_open(path, 'N', 'U', &h, -1);
  if (rc != kPfOk) {
    out.error = rc;
    return out;
  }
  const std::uint8_t start_rec[1] = {0};
  rc = pf_add(h, start_rec, 1, panel::kStartKey.data(), kModePacked);
  for (int i = 0; rc == kPfOk && i < want; ++i) {
    Panel p = make_panel(seed, i);
    for (Record& r : p.records) {
      // The control record follows the attribute records, so their location is known.
      if (r.key == panel::control_key(r.key.data())) note_first_attr(h, r.key.data(), &r.bytes);
      rc = pf_add(h, r.bytes.data(), static_cast<std::int16_t>(r.bytes.size()), r.key.data(), r.mode);
      if (rc != kPfOk) break;
    }
    // New blocks stay dirty in their buffers until written; writing after
    // every panel keeps the pool from filling up with them.
    if (rc == kPfOk && pf_flush(h) != kPfOk) rc = kPfBadFile;
    // A panel that takes the file past the budget counts as not fitting.
    if (rc == kPfOk && block_view(bc_lookup(h, 0)).word(kOffBlockCount) > budget) rc = kPfNoBlockNumber;
    if (rc == kPfOk) {
      ++out.complete;
      out.attr_bytes += p.attr_bytes;
    }
  }
  if (rc == kPfNoBlockNumber) {
    out.full = true;
  } else if (rc != kPfOk) {
    out.error = rc;
  }
  std::int16_t b0 = bc_lookup(h, 0);
  if (b0 >= 0) out.blocks = block_view(b0).word(kOffBlockCount);
  const std::int16_t cr = pf_close(&h, 'N');
  if (out.error == 0 && cr != kPfOk) out.error = cr;
  return out;
}

// The records every generated panel starts with: its index record (kind p
// nine times in ten, else s), `planes` attribute records of `rows` rows
// each (both drawn from the ranges given), its control record and, one time
// in three, a scrollbar record. The draws are made in this order.
void panel_head(Rng& rng, int i, int min_planes, int max_planes, int min_rows, int max_rows, Panel* out,
                std::uint8_t name[4]) {
  Panel& p = *out;
  panel_name(i, name);
  const std::uint8_t kind = rng.below(10) < 9 ? 'p' : 's';
  const bool scrollbars = rng.below(3) == 0;
  Bytes index(kIndexBytes, 0);
  index[0] = kind;
  for (int b = 0; b < 4; ++b) index[static_cast<std::size_t>(2 + b)] = name[b];
  p.records.push_back({panel::index_key(name), index, kModePacked});
  const int planes = rng.between(min_planes, max_planes);
  for (int a = 0; a < planes; ++a) {
    const int len = kScreenCols * rng.between(min_rows, max_rows);
    p.records.push_back({panel::attr_key(name, static_cast<std::uint8_t>(panel::kFirstAttrLetter + a)), attribute_plane(rng, len),
                         kModePacked});
    p.attr_bytes += len;
  }
  Bytes control = control_record(rng, scrollbars);
  for (const int off : kControlAttrs) p.attr_bytes += control[static_cast<std::size_t>(off)] != 0 ? 1 : 0;
  if ((control[kOffNibbleAttr] & panel::kNibbleTag) == panel::kNibbleTag) ++p.attr_bytes;
  p.records.push_back({panel::control_key(name), control, kModePacked});
  if (scrollbars) {
    Bytes sb = scrollbar_record(rng);
    for (int h = 0; h < 2; ++h) p.attr_bytes += sb[static_cast<std::size_t>(h * kHalfBytes)] != kHalfUnused ? 3 : 0;
    p.records.push_back({panel::scroll_key(name, panel::kFirstScrollByte), sb, kModePacked});
  }
}

// The --mixed file: kMixedPanels panels, each added with its text records
// between deletes and rewrites of earlier panels' text records.
constexpr int kMixedPanels = 40;
constexpr std::uint8_t kTextTag = 'x';

Panel mixed_panel(Rng& rng, int i) {
  Panel p;
  std::uint8_t name[4];
  panel_head(rng, i, 20, 60, 2, 8, &p, name);
  if (rng.below(8) != 0) {
    const int groups = rng.between(3, 6);
    for (int g = kFirstGroup; g < kFirstGroup + groups; ++g) {
      p.records.push_back({panel::group_key(name, static_cast<std::uint16_t>(g)),
                           group_record(rng, g, &p.attr_bytes), kModeTable});
    }
  }
  return p;
}

// A text record: words of letters without long runs, so it packs to about
// its own length.
Bytes text_record(Rng& rng) {
  Bytes t(static_cast<std::size_t>(rng.between(150, 700)));
  for (std::uint8_t& b : t) b = rng.below(6) == 0 ? ' ' : static_cast<std::uint8_t>('a' + rng.below(26));
  return t;
}

int build_mixed(const char* path, std::uint64_t seed) {
  pf_init();
  std::int16_t h = -1;
  if (pf_create(path) != kPfOk || pf_open(path, 'N', 'U', &h, -1) != kPfOk) {
    std::fprintf(stderr, "vxgen: cannot create %s\n", path);
    return 1;
  }
  Rng rng{seed * 7919ULL + 17};
  const std::uint8_t start_rec[1] = {0};
  std::int16_t rc = pf_add(h, start_rec, 1, panel::kStartKey.data(), kModePacked);
  std::vector<Key> texts;  // text records now in the file
  long attr_bytes = 0;
  int t = 0;
  for (int i = 0; rc == kPfOk && i < kMixedPanels; ++i) {
    Panel p = mixed_panel(rng, i);
    std::uint8_t name[4];
    panel_name(i, name);
    for (std::size_t k = 0; rc == kPfOk && k < p.records.size(); ++k) {
      Record& r = p.records[k];
      if (r.key == panel::control_key(r.key.data())) note_first_attr(h, r.key.data(), &r.bytes);
      rc = pf_add(h, r.bytes.data(), static_cast<std::int16_t>(r.bytes.size()), r.key.data(), r.mode);
      // Text records of this panel between its other records.
      if (rc == kPfOk && rng.below(5) < 2) {
        const Key tk = panel::panel_key(name, kTextTag, static_cast<std::uint8_t>(t++ & 0xFF));
        const Bytes tx = text_record(rng);
        rc = pf_add(h, tx.data(), static_cast<std::int16_t>(tx.size()), tk.data(), kModePacked);
        if (rc == kPfOk) texts.push_back(tk);
      }
    }
    // Earlier text records go or are rewritten longer, leaving room behind.
    for (int d = 0; rc == kPfOk && d < 6 && !texts.empty(); ++d) {
      const std::size_t at = static_cast<std::size_t>(rng.below(static_cast<int>(texts.size())));
      if (rng.below(2) == 0) {
        rc = pf_delete(h, texts[at].data());
        texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        const Bytes tx = text_record(rng);
        rc = pf_write(h, tx.data(), static_cast<std::int16_t>(tx.size()), texts[at].data());
      }
    }
    if (rc == kPfOk && pf_flush(h) != kPfOk) rc = kPfBadFile;
    attr_bytes += p.attr_bytes;
  }
  const std::int16_t blocks = block_view(bc_lookup(h, 0)).word(kOffBlockCount);
  const std::int16_t cr = pf_close(&h, 'N');
  if (rc != kPfOk || cr != kPfOk) {
    std::fprintf(stderr, "vxgen: building %s failed (%d, %d)\n", path, rc, cr);
    return 1;
  }
  std::printf("panels %d blocks %d attr_bytes %ld\n", kMixedPanels, blocks, attr_bytes);
  return 0;
}

// The --fields file: kFieldsPanels panels, each with the whole field table.
constexpr int kFieldsPanels = 40;
constexpr int kLastGroup = 110;  // (2000 / 18): the group of the last field the walk visits

Panel fields_panel(Rng& rng, int i) {
  Panel p;
  std::uint8_t name[4];
  panel_head(rng, i, 4, 10, 2, 6, &p, name);
  for (int g = kFirstGroup; g <= kLastGroup; ++g) {
    p.records.push_back({panel::group_key(name, static_cast<std::uint16_t>(g)),
                         group_record(rng, g, &p.attr_bytes, 1, 5), kModeTable});
  }
  return p;
}

int build_fields(const char* path, std::uint64_t seed) {
  pf_init();
  std::int16_t h = -1;
  if (pf_create(path) != kPfOk || pf_open(path, 'N', 'U', &h, -1) != kPfOk) {
    std::fprintf(stderr, "vxgen: cannot create %s\n", path);
    return 1;
  }
  Rng rng{seed * 104729ULL + 29};
  const std::uint8_t start_rec[1] = {0};
  std::int16_t rc = pf_add(h, start_rec, 1, panel::kStartKey.data(), kModePacked);
  long attr_bytes = 0;
  for (int i = 0; rc == kPfOk && i < kFieldsPanels; ++i) {
    Panel p = fields_panel(rng, i);
    for (std::size_t k = 0; rc == kPfOk && k < p.records.size(); ++k) {
      Record& r = p.records[k];
      if (r.key == panel::control_key(r.key.data())) note_first_attr(h, r.key.data(), &r.bytes);
      rc = pf_add(h, r.bytes.data(), static_cast<std::int16_t>(r.bytes.size()), r.key.data(), r.mode);
    }
    if (rc == kPfOk && pf_flush(h) != kPfOk) rc = kPfBadFile;
    attr_bytes += p.attr_bytes;
  }
  const std::int16_t blocks = block_view(bc_lookup(h, 0)).word(kOffBlockCount);
  const std::int16_t cr = pf_close(&h, 'N');
  if (rc != kPfOk || cr != kPfOk) {
    std::fprintf(stderr, "vxgen: building %s failed (%d, %d)\n", path, rc, cr);
    return 1;
  }
  std::printf("panels %d blocks %d attr_bytes %ld\n", kFieldsPanels, blocks, attr_bytes);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: vxgen --panels N [--seed S] [--blocks B] OUT\n"
                       "       vxgen --max [--seed S] [--blocks B] OUT\n"
                       "       vxgen --mixed [--seed S] OUT\n"
                       "       vxgen --fields [--seed S] OUT\n");
  return 2;
}

// A whole decimal number from lo to hi in *value; false for anything else
// ("x", "12x", "", out of range).
bool whole_number(const char* word, long lo, long hi, long* value) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(word, &end, 10);
  if (errno != 0 || end == word || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int want = -1;
  std::uint64_t seed = 1;
  const char* out = nullptr;
  int budget = kMaxBlocks;
  bool mixed = false;
  bool fields = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mixed") {
      mixed = true;
    } else if (a == "--fields") {
      fields = true;
    } else if (a == "--panels" && i + 1 < argc) {
      long v = 0;
      if (!whole_number(argv[++i], 1, 1000000, &v)) return usage();
      want = static_cast<int>(v);
    } else if (a == "--max") {
      want = kMaxPanels;
    } else if (a == "--blocks" && i + 1 < argc) {
      long v = 0;
      if (!whole_number(argv[++i], 2, kMaxBlocks, &v)) return usage();
      budget = static_cast<int>(v);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (out == nullptr && !a.empty() && a[0] != '-') {
      out = argv[i];
    } else {
      return usage();
    }
  }
  if (mixed && out != nullptr) return build_mixed(out, seed);
  if (fields && out != nullptr) return build_fields(out, seed);
  if (want < 0 || out == nullptr || budget < 2 || budget > kMaxBlocks) return usage();
  if (want > kMaxPanels) want = kMaxPanels;

  const auto blocks = static_cast<std::int16_t>(budget);
  BuildResult r = build(out, want, seed, blocks);
  if (r.error != 0) {
    std::fprintf(stderr, "vxgen: building %s failed (%d)\n", out, r.error);
    return 1;
  }
  if (r.full) {
    // Build again with the complete panels only: the same operations in the
    // same order, so they all succeed and nothing of the partial panel remains.
    const int fit = r.complete;
    r = build(out, fit, seed, blocks);
    if (r.error != 0 || r.full || r.complete != fit) {
      std::fprintf(stderr, "vxgen: rebuilding %s with %d panels failed (%d)\n", out, fit, r.error);
      return 1;
    }
    if (want != kMaxPanels) std::fprintf(stderr, "vxgen: only %d of %d panels fit\n", fit, want);
  }
  std::printf("panels %d blocks %d attr_bytes %ld\n", r.complete, r.blocks, r.attr_bytes);
  return 0;
}
