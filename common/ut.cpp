#include "common/ut.h"

#include <cstring>

std::int16_t ut_fill(std::uint8_t* dst, std::int16_t count, std::uint8_t value) {
  if (count > 0) std::memset(dst, value, static_cast<std::size_t>(count));
  return 0;
}

std::int16_t ut_move(std::int16_t count, const std::uint8_t* src, std::uint8_t* dst) {
  if (count > 0) std::memmove(dst, src, static_cast<std::size_t>(count));
  return 0;
}

std::int16_t ut_copy(std::int16_t count, const std::uint8_t* src, std::uint8_t* dst) {
  if (count > 0) std::memcpy(dst, src, static_cast<std::size_t>(count));
  return 0;
}

// Out of reach of inlining and of constant propagation, so that the size
// stays unknown to the compiler and the copy stays a call.
#if defined(__GNUC__)
__attribute__((noipa))
#endif
void ut_copy_block(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::memcpy(dst, src, n);
}

std::int32_t ut_mul32(std::int16_t a, std::int16_t b) {
  return static_cast<std::int32_t>(a) * static_cast<std::int32_t>(b);
}
