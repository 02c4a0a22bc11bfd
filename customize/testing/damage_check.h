// Test support for runs of the command on damaged panel files, shared by the
// corruption sweep and the walk fuzz target.
//
//  - discard_open_file: a run that ends at a failed panel leaves its file
//    open (no flush, no close); this gives it up, so that no descriptor,
//    open-file table entry or map slot outlives the run.
//  - new_problems: what the integrity verifier finds in one image and not in
//    another, compared by block and kind (numbers other than block numbers
//    are masked and parenthesised context dropped, since offsets, fills and
//    neighbours move when records are rewritten; a gap of unused bytes is one
//    kind wherever it lies).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "recmgr/pf_internal.h"

namespace damage {

// Gives up every open file registered under `path`, and the pins of pf_access.
inline void discard_open_file(const std::string& path) {
  for (int i = 0; i < kOpenFiles; ++i) {
    std::string p = path;
    std::int16_t h = -1;
    if (bc_filetab(&p, &h, "get") != 0 || pf_discard(h) != 0) break;
  }
  pf_release();
}

// A verifier sentence as block and kind: the parts in parentheses (the keys
// and neighbours it names as context) dropped, and every number masked as
// '#' except the number after "block ".
inline std::string problem_kind(const std::string& s) {
  static const std::string kBlock = "block ";
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '(') {
      const std::size_t close = s.find(')', i);
      if (close != std::string::npos) {
        if (!out.empty() && out.back() == ' ') out.pop_back();
        i = close + 1;
        continue;
      }
    }
    if (s.compare(i, kBlock.size(), kBlock) == 0) {
      out += kBlock;
      i += kBlock.size();
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) != 0 || s[i] == '-')) out += s[i++];
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(s[i])) != 0) {
      out += '#';
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) ++i;
      continue;
    }
    out += s[i++];
  }
  // Unused bytes at the end of a block's record area become unused bytes
  // before a record once one is added after them: the same gap. In a block
  // with no slot in use, the whole record area is that gap.
  static const std::string kTrailingGap = "the last record ends at # but the fill is #";
  static const std::string kEmptyGap = "no slot is in use but the fill is #, not #";
  static const std::string kGap = "# unused bytes at offset # before the record of slot #";
  static const std::string kGap1 = "# unused byte at offset # before the record of slot #";
  for (const std::string* g : {&kTrailingGap, &kEmptyGap, &kGap, &kGap1}) {
    const std::size_t at = out.find(*g);
    if (at != std::string::npos) out.replace(at, g->size(), "unused bytes in the record area");
  }
  return out;
}

// The problem kinds of `after` beyond those of `before` (as multisets).
inline std::vector<std::string> new_problems(const std::vector<std::uint8_t>& before,
                                             const std::vector<std::uint8_t>& after) {
  std::vector<std::string> pb;
  std::vector<std::string> pa;
  pf_verify_image(before.data(), before.size(), &pb);
  pf_verify_image(after.data(), after.size(), &pa);
  std::vector<std::string> kb;
  std::vector<std::string> ka;
  for (const std::string& s : pb) kb.push_back(problem_kind(s));
  for (const std::string& s : pa) ka.push_back(problem_kind(s));
  std::sort(kb.begin(), kb.end());
  std::sort(ka.begin(), ka.end());
  std::vector<std::string> extra;
  std::set_difference(ka.begin(), ka.end(), kb.begin(), kb.end(), std::back_inserter(extra));
  return extra;
}

}  // namespace damage
