// Recolouring a packed record without unpacking it: pf_readmap reads the
// stored packed form and makes the packed form of the mapped record straight
// from its runs and literals; pf_writepacked stores such a form as pf_write
// would store the record it stands for.
//
// The packed form of a record depends only on its stretches of equal bytes.
// Mapping keeps every run a stretch of one value and may join neighbouring
// runs and literals that map to one value, so the mapped record's stretches
// are found piece by piece (a run at a time, a literal byte at a time) and
// then cut and described exactly as pf_pack cuts and describes them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/ut.h"
#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/pf_packed.h"

namespace {

constexpr std::int32_t kRunCountSize = 1;
constexpr std::int32_t kRunValue = 0;
constexpr std::int32_t kRunLength = 1;
constexpr std::int32_t kRunPosition = 2;

constexpr std::int32_t descriptor_offset(std::int32_t r) { return kRunCountSize + kRunSize * r; }

// Appends the descriptor of a run of `count` bytes `value` at record offset
// `pos` as descriptor number `run`.
[[gnu::always_inline]] inline void put_run(std::uint8_t* dst, std::int32_t run, std::uint8_t value,
                                           std::int32_t count, std::int32_t pos) {
  std::uint8_t* d = dst + descriptor_offset(run);
  d[kRunValue] = value;
  d[kRunLength] = static_cast<std::uint8_t>(count);
  d[kRunPosition] = static_cast<std::uint8_t>(pos & 0xFF);
  d[kRunPosition + 1] = static_cast<std::uint8_t>(pos >> 8);
}

}  // namespace

// The mapped record is built from pieces of equal bytes in record order (a
// run at a time, a literal byte at a time): a piece that maps to the value of
// the stretch before it lengthens that stretch, any other closes it and
// begins the next. A closed stretch is cut into groups of at most kMaxRun
// bytes from its start, each a run when long enough and the count has room,
// as pf_pack cuts it. Descriptors go straight into dst, literal bytes into an
// area of their own until the run count, and so their place, is known.
//
// The state is kept in plain locals: stores through dst (a byte pointer,
// which may alias anything addressable) would otherwise make the compiler
// reload it after every descriptor byte.
std::int32_t pf_packmap(const std::uint8_t* src, std::int32_t packed, std::int32_t room, const std::uint8_t* map,
                        const std::uint8_t* hit, std::uint8_t* dst, std::int16_t* out_len, std::int16_t* matched) {
  // The checks of pf_packed_size, made on the way: each piece is checked
  // before it is read, so nothing past the form is read. No record is longer
  // than kMaxRecord, which also bounds the literal area.
  const std::int32_t limit = std::clamp<std::int32_t>(room, 0, kMaxRecord);
  if (packed < kRunCountSize) return -1;
  const std::int32_t runs_in = src[0];
  std::int32_t rd = descriptor_offset(runs_in);
  if (rd > packed) return -1;

  std::array<std::uint8_t, kMaxRecord + 1> literals;  // not cleared: only bytes below nlit are read
  std::int32_t nlit = 0;
  std::int32_t runs = 0;
  // The current stretch: record offset, bytes so far, value. A first piece
  // equal to the initial value joins the empty stretch at 0, which is where
  // it starts anyway.
  std::int32_t pos = 0;
  std::int32_t count = 0;
  std::uint8_t value = 0;
  std::uint8_t any = 0;

  auto close = [&]() {
    if (count < kMinRun) {
      for (std::int32_t k = 0; k < count; ++k) literals[static_cast<std::size_t>(nlit + k)] = value;
      nlit += count;
    } else if (count <= kMaxRun && runs < kMaxRun) {
      put_run(dst, runs++, value, count, pos);
    } else {
      std::int32_t at = pos;
      for (std::int32_t left = count; left > 0;) {
        const std::int32_t m = std::min<std::int32_t>(left, kMaxRun);
        if (m >= kMinRun && runs < kMaxRun) {
          put_run(dst, runs++, value, m, at);
        } else {
          std::memset(literals.data() + nlit, value, static_cast<std::size_t>(m));
          nlit += m;
        }
        at += m;
        left -= m;
      }
    }
  };
  // Literal bytes from src + rd up to record offset `to`, starting at
  // record offset `from`.
  auto literal_bytes = [&](std::int32_t from, std::int32_t to) {
    const std::uint8_t* p = src + rd;
    rd += to - from;
    for (std::int32_t at = from; at < to; ++at, ++p) {
      any |= hit[*p];
      const std::uint8_t v = map[*p];
      if (v == value) {
        ++count;
      } else {
        close();
        pos = at;
        value = v;
        count = 1;
      }
    }
  };

  std::int32_t out = 0;
  for (std::int32_t r = 0; r < runs_in; ++r) {
    const std::uint8_t* d = src + descriptor_offset(r);
    const std::int32_t at = get_le16(d + kRunPosition);
    const std::int32_t length = d[kRunLength];
    // rd never passes packed, so the literals before the run need checking
    // only when there are some.
    if (at < out || at + length > limit) return -1;
    if (at > out) {
      if (rd + (at - out) > packed) return -1;
      literal_bytes(out, at);
    }
    out = at + length;
    if (length == 0) continue;
    const std::uint8_t u = d[kRunValue];
    any |= hit[u];
    const std::uint8_t v = map[u];
    if (v == value) {
      count += length;
    } else {
      close();
      pos = at;
      value = v;
      count = length;
    }
  }
  const std::int32_t tail = packed - rd;
  if (out + tail > limit) return -1;
  literal_bytes(out, out + tail);
  close();

  const std::int32_t lit_at = descriptor_offset(runs);
  std::memcpy(dst + lit_at, literals.data(), static_cast<std::size_t>(nlit));
  dst[0] = static_cast<std::uint8_t>(runs);
  *out_len = static_cast<std::int16_t>(lit_at + nlit);
  *matched = any != 0 ? 1 : 0;
  return out + tail;
}

namespace {

// Where pf_readmap found the record: its index entry and its stored bytes.
struct MappedAt {
  std::int16_t ibuf = -1;
  std::int16_t off = -1;
  std::int16_t dbuf = -1;
  std::int16_t r = -1;
};

std::int16_t read_mapped(std::int16_t handle, const std::uint8_t* key, const std::uint8_t* map,
                         const std::uint8_t* hit, std::uint8_t* dest, std::int16_t* plen, std::int16_t* len,
                         std::int16_t* matched, MappedAt* at) {
  const std::int16_t found = pf_search(handle, key, &at->ibuf, &at->off);
  if (found == kPfDamaged) return found;
  if (found != kPfOk) return kPfNotThere;

  const std::int16_t rc = pf_resolve(handle, at->ibuf, at->off, &at->dbuf, &at->r);
  if (rc == kPfResolveNoData) return kPfReadNoData;
  if (rc != kPfOk) return rc;
  const BlockView dv = block_view(at->dbuf);
  const std::int16_t n = dv.word(at->r);
  if (n == 0) return kPfUnpacked;
  const std::int32_t size = pf_packmap(dv.p + at->r + 2, n, kMaxRecord, map, hit, dest, plen, matched);
  if (size < 0) return kPfBadPacked;
  *len = static_cast<std::int16_t>(size);
  return kPfOk;
}

}  // namespace

std::int16_t pf_readmap(std::int16_t handle, const std::uint8_t* key, const std::uint8_t* map,
                        const std::uint8_t* hit, std::uint8_t* dest, std::int16_t* plen, std::int16_t* len,
                        std::int16_t* matched) {
  MappedAt at;
  return read_mapped(handle, key, map, hit, dest, plen, len, matched, &at);
}

std::int16_t pf_mapwrite(std::int16_t handle, const std::uint8_t* key, const std::uint8_t* map,
                         const std::uint8_t* hit, std::uint8_t* scratch, std::int16_t* matched,
                         std::int16_t* written) {
  *written = kPfOk;
  *matched = 0;
  MappedAt at;
  std::int16_t plen = 0;
  std::int16_t len = 0;
  const std::int16_t rc = read_mapped(handle, key, map, hit, scratch, &plen, &len, matched, &at);
  if (rc != kPfOk || *matched == 0) return rc;
  // Nothing has happened since the read, so the write's search and look-up
  // would find the record where the read did: the write starts from there.
  const PackedForm form{scratch, plen};
  *written = pf_update_found(handle, nullptr, len, key, kModePacked, &form, at.ibuf, at.off, at.dbuf, at.r);
  return kPfOk;
}

std::int16_t pf_writepacked(std::int16_t handle, const std::uint8_t* packed, std::int16_t plen, std::int16_t len,
                            const std::uint8_t* key) {
  const PackedForm form{packed, plen};
  return pf_update_form(handle, nullptr, len, key, kModePacked, &form);
}
