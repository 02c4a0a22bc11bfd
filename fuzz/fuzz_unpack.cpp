// Fuzz target: pf_unpack on arbitrary bytes taken as a packed form, and the
// pack/unpack round trip on the same bytes taken as a record.
//
// Every buffer is allocated at exactly the size the operation may use, so
// that AddressSanitizer reports any read past the form or write past the
// room. A refused form must leave the destination and the length untouched;
// an accepted one must fit its room, and must unpack again, into a room of
// exactly its length, to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "recmgr/pf.h"
#include "recmgr/pf_format.h"

namespace {

constexpr std::uint8_t kUntouched = 0xA5;  // fill of a destination before unpacking

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_unpack: %s\n", what);
  std::abort();
}

// Unpacks `size` bytes (copied into a heap area of exactly that size) into a
// heap area of exactly `room` bytes. *out gets the result bytes when it
// succeeds; returns the result code and sets *len.
std::int16_t unpack_exact(const std::uint8_t* data, std::size_t size, std::int16_t room, std::int16_t* len,
                          std::unique_ptr<std::uint8_t[]>* out) {
  std::unique_ptr<std::uint8_t[]> src(new std::uint8_t[size]);
  if (size > 0) std::memcpy(src.get(), data, size);
  std::unique_ptr<std::uint8_t[]> dst(new std::uint8_t[static_cast<std::size_t>(room)]);
  std::memset(dst.get(), kUntouched, static_cast<std::size_t>(room));
  *len = static_cast<std::int16_t>(size);
  const std::int16_t rc = pf_unpack(src.get(), dst.get(), len, room);
  if (rc != kPfOk) {
    if (rc != kPfBadPacked) fail("pf_unpack returned neither 0 nor kPfBadPacked");
    if (*len != static_cast<std::int16_t>(size)) fail("a refused form changed the length");
    for (std::int16_t i = 0; i < room; ++i) {
      if (dst[static_cast<std::size_t>(i)] != kUntouched) fail("a refused form wrote into the destination");
    }
  } else if (*len < 0 || *len > room) {
    fail("an accepted form reports a length outside its room");
  }
  *out = std::move(dst);
  return rc;
}

void check_unpack(const std::uint8_t* data, std::size_t size) {
  std::int16_t len = 0;
  std::unique_ptr<std::uint8_t[]> rec;
  if (unpack_exact(data, size, kMaxRecord, &len, &rec) != kPfOk) return;
  // The same form in a room of exactly its unpacked length gives the same
  // bytes; one byte less of room is refused.
  std::int16_t len2 = 0;
  std::unique_ptr<std::uint8_t[]> rec2;
  if (unpack_exact(data, size, len, &len2, &rec2) != kPfOk) fail("the form does not fit a room of its own length");
  if (len2 != len || std::memcmp(rec.get(), rec2.get(), static_cast<std::size_t>(len)) != 0) {
    fail("the form unpacks differently in a smaller room");
  }
  if (len > 0) {
    std::int16_t len3 = 0;
    std::unique_ptr<std::uint8_t[]> rec3;
    if (unpack_exact(data, size, static_cast<std::int16_t>(len - 1), &len3, &rec3) == kPfOk) {
      fail("the form was accepted in a room one byte short of its length");
    }
  }
}

void check_round_trip(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(kMaxRecord)) return;
  const auto n = static_cast<std::int16_t>(size);
  std::unique_ptr<std::uint8_t[]> rec(new std::uint8_t[size]);
  if (size > 0) std::memcpy(rec.get(), data, size);
  std::unique_ptr<std::uint8_t[]> packed(new std::uint8_t[size + 1]);
  std::int16_t plen = n;
  if (pf_pack(rec.get(), packed.get(), &plen) != kPfOk) fail("pf_pack failed");
  if (plen < 1 || plen > n + 1) fail("the packed length is outside 1 .. length + 1");
  std::int16_t len = 0;
  std::unique_ptr<std::uint8_t[]> back;
  if (unpack_exact(packed.get(), static_cast<std::size_t>(plen), n, &len, &back) != kPfOk) {
    fail("a packed record does not unpack into a room of its own length");
  }
  if (len != n || (n > 0 && std::memcmp(back.get(), rec.get(), size) != 0)) {
    fail("pack then unpack does not give the record back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(INT16_MAX)) return 0;  // lengths are 16-bit
  check_unpack(data, size);
  check_round_trip(data, size);
  return 0;
}
