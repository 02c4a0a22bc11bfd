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

// What map_in_place gives when the mapping joins or splits pieces, so that
// the form is not mapped where it lies.
constexpr std::int32_t kReshaped = -2;

// Above every byte value: the value before the first piece.
constexpr std::uint32_t kNoValue = 0x100;

// Where a walk of a form's pieces goes on from: descriptor r, whose literal
// bytes before it (if any) start at src + rd, with record offset out reached
// by the pieces before.
struct WalkFrom {
  std::int32_t r;
  std::int32_t rd;
  std::int32_t out;
};

// The common case, mapped where the form lies: each run keeps at least
// kMinRun bytes and differs from the pieces beside it once mapped, unless
// the piece before is a run of kMaxRun bytes right before it, and no kMinRun
// literal bytes in a row map to one value. The stretches of the mapped
// record, cut at kMaxRun from their starts, are then exactly the runs and
// the literal groups, so pf_pack would describe them as the form does, and
// the mapped form is the form with every value byte mapped. Gives what
// pf_packmap gives (setting *out_len and *matched on success), or kReshaped
// when a piece would join another or a run is too short to stay one. Then *from is the first run whose literals
// or itself reshape, *any covers the bytes mapped so far, and dst holds the
// form up to there with the values mapped: run count and descriptors before
// from->r, literal bytes before from->rd.
//
// Most forms are runs that follow each other with few literals, so this is
// one tight loop over the descriptors. Nothing is written at a record offset
// here, so the room is checked once, at the end: the record offset reached
// never goes down, so a run that ends past the room leaves the end past it
// too. A form refused there, or by a check made before, gives -1; one that
// reshapes first is refused by map_reshaped, which checks the offset reached
// before it goes on.
std::int32_t map_in_place(const std::uint8_t* src, std::int32_t packed, std::int32_t limit, const std::uint8_t* map,
                          const std::uint8_t* hit, std::uint8_t* dst, std::int16_t* out_len, std::int16_t* matched,
                          WalkFrom* from, std::uint8_t* any_out) {
  if (packed < kRunCountSize) return -1;
  const std::int32_t runs = src[0];
  const std::int32_t first_literal = descriptor_offset(runs);
  if (first_literal > packed) return -1;
  *from = WalkFrom{0, first_literal, 0};
  *any_out = 0;
  // The run count and the descriptors' lengths and positions stay as they
  // are; the pieces' values are mapped over this copy. A form longer than
  // dst's room (one of zero-length runs, say) never stays as it is.
  if (packed > kMaxRecord + 1) return kReshaped;
  std::memcpy(dst, src, static_cast<std::size_t>(packed));

  std::uint8_t any = 0;  // a byte, so that each hit is or-ed straight from the table
  std::uint32_t last = kNoValue;  // mapped value of the piece before
  // Maps the n > 0 literal bytes at rd, which follow a run (or begin the
  // record, where `last` matches no byte): false when one would join that
  // run, or kMinRun of them in a row map to one value. Most often there is
  // one, taken before the loop.
  auto literals = [&](std::int32_t rd, std::int32_t n) {
    const std::uint32_t first = src[rd];
    any |= hit[first];
    const std::uint32_t v0 = map[first];
    dst[rd] = static_cast<std::uint8_t>(v0);
    if (v0 == last) return false;
    last = v0;
    std::int32_t group = 1;  // bytes in a row, ending at i - 1, that map to `last`
    for (std::int32_t i = rd + 1; i < rd + n; ++i) {
      const std::uint32_t u = src[i];
      any |= hit[u];
      const std::uint32_t v = map[u];
      dst[i] = static_cast<std::uint8_t>(v);
      if (v == last) {
        if (++group >= kMinRun) return false;
      } else {
        last = v;
        group = 1;
      }
    }
    return true;
  };
  auto reshaped = [&](std::int32_t at_d, std::int32_t rd, std::int32_t out) {
    *from = WalkFrom{(at_d - kRunCountSize) / kRunSize, rd, out};
    *any_out = any;
    return kReshaped;
  };

  std::int32_t rd = first_literal;
  std::int32_t out = 0;  // record offset after the pieces so far
  for (std::int32_t at_d = kRunCountSize; at_d != first_literal; at_d += kRunSize) {
    const std::int32_t at = get_le16(src + at_d + kRunPosition);
    // Most runs begin where the one before ends.
    if (at != out) [[unlikely]] {
      const std::int32_t gap = at - out;
      // One compare for both: the run starts after the end of the one
      // before, and the form holds the literal bytes between them (rd never
      // passes packed).
      if (static_cast<std::uint32_t>(gap) > static_cast<std::uint32_t>(packed - rd)) return -1;
      if (!literals(rd, gap)) return reshaped(at_d, rd, out);
      rd += gap;
    }
    const std::uint32_t u = src[at_d + kRunValue];
    const std::uint32_t v = map[u];
    const std::int32_t length = src[at_d + kRunLength];
    if (length < kMinRun || v == last) [[unlikely]] {
      // A run right after a full one of its value goes on that one's
      // stretch, which pf_pack cuts at kMaxRun from its start: both stay.
      // (`last` matches no value before the first run, so there is a
      // descriptor before this one.)
      if (length < kMinRun || at != out || src[at_d - kRunSize + kRunLength] != kMaxRun) {
        return reshaped(at_d, rd - (at - out), out);
      }
    }
    any |= hit[u];
    dst[at_d + kRunValue] = static_cast<std::uint8_t>(v);
    last = v;
    out = at + length;
  }
  const std::int32_t tail = packed - rd;
  if (out + tail > limit) return -1;
  if (tail > 0 && !literals(rd, tail)) return reshaped(first_literal, rd, out);
  *out_len = static_cast<std::int16_t>(packed);
  *matched = any != 0 ? 1 : 0;
  return out + tail;
}

// The mapped record built from pieces of equal bytes in record order (a run
// at a time, a literal byte at a time), going on from where map_in_place
// stopped: a piece that maps to the value of the stretch before it
// lengthens that stretch, any other closes it and begins the next. A closed
// stretch is cut into groups of at most kMaxRun bytes from its start, each a
// run when long enough and the count has room, as pf_pack cuts it.
// Descriptors go straight into dst, literal bytes into an area of their own
// until the run count, and so their place, is known.
//
// Up to `from` every piece was a stretch of its own, or one of the groups
// of kMaxRun that a stretch is cut into: each run before the last one there
// a closed group described by its descriptor, as dst holds it; each literal
// byte before from.rd part of a closed stretch too short for a run; the last
// run before from.r the open stretch (going on from a full group before it,
// if any, as the cut does). The checks of
// pf_unpack are made before each piece from there is read, so nothing past
// the form is read and no stretch reaches past `limit`, which bounds the
// literal area.
//
// The state is kept in plain locals: stores through dst (a byte pointer,
// which may alias anything addressable) would otherwise make the compiler
// reload it after every descriptor byte.
std::int32_t map_reshaped(const std::uint8_t* src, std::int32_t packed, std::int32_t limit, const std::uint8_t* map,
                          const std::uint8_t* hit, std::uint8_t* dst, std::int16_t* out_len, std::int16_t* matched,
                          WalkFrom from, std::uint8_t any) {
  // map_in_place checked each run before `from` but not the room. The
  // next piece's check would refuse such a form too; this one keeps the
  // stretches within the room from the start.
  if (from.out > limit) return -1;
  const std::int32_t runs_given = src[0];
  const std::int32_t first_literal = descriptor_offset(runs_given);
  std::array<std::uint8_t, kMaxRecord + 1> literals;  // not cleared: only bytes below nlit are read
  std::int32_t nlit = from.rd - first_literal;
  std::memcpy(literals.data(), dst + first_literal, static_cast<std::size_t>(nlit));
  std::int32_t runs = 0;
  // The open stretch: record offset, bytes so far, value. A first piece
  // equal to the initial value joins the empty stretch at 0, which is where
  // it starts anyway.
  std::int32_t pos = 0;
  std::int32_t count = 0;
  std::uint8_t value = 0;
  if (from.r > 0) {
    runs = from.r - 1;
    const std::uint8_t* d = dst + descriptor_offset(runs);
    value = d[kRunValue];
    count = d[kRunLength];
    pos = from.out - count;
  }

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
  auto add = [&](std::uint8_t v, std::int32_t at, std::int32_t n) {
    if (v == value) {
      count += n;
    } else {
      close();
      pos = at;
      value = v;
      count = n;
    }
  };
  auto add_literals = [&](std::int32_t rd, std::int32_t at, std::int32_t n) {
    for (std::int32_t i = 0; i < n; ++i) {
      const std::uint8_t u = src[rd + i];
      any |= hit[u];
      add(map[u], at + i, 1);
    }
  };

  std::int32_t rd = from.rd;
  std::int32_t out = from.out;
  for (std::int32_t r = from.r; r < runs_given; ++r) {
    const std::uint8_t* d = src + descriptor_offset(r);
    const std::int32_t at = get_le16(d + kRunPosition);
    const std::int32_t length = d[kRunLength];
    // rd never passes packed, so the literals before the run need checking
    // only when there are some.
    if (at < out || at + length > limit) return -1;
    if (at > out) {
      if (rd + (at - out) > packed) return -1;
      add_literals(rd, out, at - out);
      rd += at - out;
    }
    if (length > 0) {
      const std::uint8_t u = d[kRunValue];
      any |= hit[u];
      add(map[u], at, length);
    }
    out = at + length;
  }
  const std::int32_t tail = packed - rd;
  if (out + tail > limit) return -1;
  add_literals(rd, out, tail);
  close();

  const std::int32_t lit_at = descriptor_offset(runs);
  std::memcpy(dst + lit_at, literals.data(), static_cast<std::size_t>(nlit));
  dst[0] = static_cast<std::uint8_t>(runs);
  *out_len = static_cast<std::int16_t>(lit_at + nlit);
  *matched = any != 0 ? 1 : 0;
  return out + tail;
}

}  // namespace

// The form is mapped where it lies when no piece changes shape; otherwise
// from the first piece that does on, piece by piece.
std::int32_t pf_packmap(const std::uint8_t* src, std::int32_t packed, std::int32_t room, const std::uint8_t* map,
                        const std::uint8_t* hit, std::uint8_t* dst, std::int16_t* out_len, std::int16_t* matched) {
  // No record is longer than kMaxRecord, which also bounds the literal area.
  const std::int32_t limit = std::clamp<std::int32_t>(room, 0, kMaxRecord);
  WalkFrom from{};
  std::uint8_t any = 0;
  const std::int32_t size = map_in_place(src, packed, limit, map, hit, dst, out_len, matched, &from, &any);
  if (size != kReshaped) return size;
  return map_reshaped(src, packed, limit, map, hit, dst, out_len, matched, from, any);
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
