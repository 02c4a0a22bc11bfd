// Byte routines shared by the record manager and the block cache, and the
// one place where 16-bit fields (and 48-bit keys) are read and written in
// either byte order.
//
// Every count is a signed 16-bit value as the on-disk structures carry it; a
// count of zero or less does nothing. The routines never allocate and never
// look past the count they are given: bounds are the caller's business.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Sets `count` bytes at `dst` to `value`. Returns 0.
std::int16_t ut_fill(std::uint8_t* dst, std::int16_t count, std::uint8_t value);

// Copies `count` bytes from `src` to `dst`; the areas may overlap. Returns 0.
std::int16_t ut_move(std::int16_t count, const std::uint8_t* src, std::uint8_t* dst);

// Copies `count` bytes from `src` to `dst`; the areas must not overlap. Returns 0.
std::int16_t ut_copy(std::int16_t count, const std::uint8_t* src, std::uint8_t* dst);

// Copies `n` bytes (a block, or what there is of one) from `src` to `dst`;
// the areas must not overlap. Always the C library's copy: where the size is
// known the compiler would otherwise spell a block's copy out in hundreds of
// instructions at every use.
void ut_copy_block(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

// True when each of the `count` bytes at `p` is `value` (so also when count <= 0).
inline bool all_bytes(const std::uint8_t* p, std::int16_t count, std::uint8_t value) {
  for (std::int16_t i = 0; i < count; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

// The 32-bit signed product of two signed 16-bit values (block positions).
std::int32_t ut_mul32(std::int16_t a, std::int16_t b);

// Little-endian 16-bit fields (block fields) and big-endian ones (numbers
// inside keys, so that they sort as they count). These are the only
// functions that know the byte order of the file format.
inline std::int16_t get_le16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}
inline std::uint16_t get_le16u(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void put_le16(std::uint8_t* p, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u & 0xFF);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}

inline std::uint16_t get_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}
// Six bytes as one 48-bit number, the first most significant: numbers
// compare as the bytes compare one by one (record keys). Read as a 4- and a
// 2-byte word, byte-swapped on a little-endian host.
inline std::uint64_t get_be48(const std::uint8_t* p) {
  std::uint32_t hi;
  std::uint16_t lo;
  std::memcpy(&hi, p, sizeof hi);
  std::memcpy(&lo, p + 4, sizeof lo);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap32(hi);
    lo = __builtin_bswap16(lo);
  }
  return (static_cast<std::uint64_t>(hi) << 16) | lo;
}

// Little-endian 32- and 64-bit fields, for the journal's header.
inline std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t get_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get_le32(p)) | (static_cast<std::uint64_t>(get_le32(p + 4)) << 32);
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
  put_le32(p, static_cast<std::uint32_t>(v));
  put_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
