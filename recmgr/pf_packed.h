// Inside the record manager: packed forms made ahead of a write or an add,
// and the checks and mapping that work on a packed form without unpacking it.
#pragma once

#include <cstdint>

// A packed form already made for a record (by pf_pack or pf_packmap): what
// pf_pack would make of the record, so that a write or add can take it
// instead of packing the record again.
struct PackedForm {
  const std::uint8_t* bytes;
  std::int16_t len;
};

// The unpacked length of the `packed` bytes at src when they are a sound
// packed form that unpacks within `room` bytes (pf_unpack's checks); -1 when
// pf_unpack would refuse them.
std::int32_t pf_packed_size(const std::uint8_t* src, std::int32_t packed, std::int32_t room);

// Makes in dst exactly what pf_pack makes of the record that the packed form
// at src (`packed` bytes) unpacks to, with every byte v of it replaced by
// map[v], without unpacking: runs are mapped whole, neighbours that map to
// one value are joined, and stretches are cut and described as pf_pack cuts
// and describes them. dst has room for kMaxRecord + 1 bytes (the longest
// packed form of a record) and is not src. Returns the record's length and sets *out_len (the new packed
// length) and *matched (1 when hit[v] is non-zero for some byte v of the
// record, else 0); or, for a form pf_packed_size refuses with this room,
// returns -1 and sets neither (dst may then hold part of a form). Nothing
// past the form is read. A room above kMaxRecord counts as kMaxRecord: no
// record is longer.
std::int32_t pf_packmap(const std::uint8_t* src, std::int32_t packed, std::int32_t room, const std::uint8_t* map,
                        const std::uint8_t* hit, std::uint8_t* dst, std::int16_t* out_len, std::int16_t* matched);

// pf_update and pf_add with the packed form given: when `form` is not null
// the record (rec may then be null) is not packed again and form's bytes are
// stored from where they lie, so no scratch buffer is taken (kPfNoScratch
// cannot come back). Those bytes must stay unchanged through the call: the
// caller's memory, or a pinned buffer. Every other check and result is as
// with the record.
std::int16_t pf_update_form(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                            char mode, const PackedForm* form);
// The part of pf_update_form after its search and look-up, for a caller that
// has just made them itself: (ibuf, ioff) is the index entry pf_search gives
// for key, and (dbuf, r) the record pf_resolve gives for it, with nothing
// changed since. The same checks, changes and results as pf_update_form.
std::int16_t pf_update_found(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                             char mode, const PackedForm* form, std::int16_t ibuf, std::int16_t ioff,
                             std::int16_t dbuf, std::int16_t r);
std::int16_t pf_add_form(std::int16_t handle, const std::uint8_t* rec, std::int16_t len, const std::uint8_t* key,
                         char mode, const PackedForm* form);
