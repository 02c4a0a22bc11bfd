// Fuzz target: recovery on an arbitrary journal beside a fixed sound file.
//
// The input is written as the journal of a fixed file, which is then opened
// for reading as every program opens a file. Required: the open refuses the
// file and keeps the file and the journal byte for byte; or it removes the
// journal, says so, and the file is untouched; or the journal checked out as
// the record of an interrupted run and was applied (said as an undone run).
// Nothing is read or written outside a buffer (the sanitizers), and no
// descriptor is left open.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string g_path;
std::string g_journal;
Bytes g_file;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_recover: %s\n", what.c_str());
  std::abort();
}

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const std::string& path, const std::uint8_t* p, std::size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool said(const std::vector<std::string>& notes, const std::string& text) {
  return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.find(text) != std::string::npos; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vx_fuzz_recover." +
           std::to_string(::getpid()) + ".pnl";
  g_journal = g_path + "-journal";
  // Six blocks of a fixed pattern: what the file is does not matter to
  // recovery, only that it stays what it is unless a journal proves otherwise.
  g_file.resize(6 * static_cast<std::size_t>(bc_block_size()));
  std::uint32_t x = 12345;
  for (auto& b : g_file) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_bytes(g_path, g_file.data(), g_file.size());
  write_bytes(g_journal, data, size);
  std::int16_t h = -1;
  const bool opened = bc_store_open(g_path.c_str(), kStoreRead, &h) == kStoreOk;
  if (opened) bc_store_close(h);
  const std::vector<std::string> notes = bc_store_take_notes();
  const Bytes now = read_bytes(g_path);
  if (!opened) {
    if (now != g_file) fail("a refused file was changed");
    if (!exists(g_journal) || read_bytes(g_journal) != Bytes(data, data + size)) fail("a refused journal was not kept");
    if (notes.empty()) fail("a refusal without a message");
  } else if (!said(notes, "undid an interrupted run")) {
    if (now != g_file) fail("the file changed without a journal applied");
    if (exists(g_journal)) fail("an open succeeded with the journal still there");
    if (!said(notes, "removed " + g_journal)) fail("a journal was removed without a word");
  } else if (exists(g_journal)) {
    fail("a journal applied was not removed");
  }
  ::unlink(g_journal.c_str());
  if (file_left_open(g_path)) fail("a descriptor on the file was left open");
  // Written afresh for every input, so none is left behind when the run ends.
  ::unlink(g_path.c_str());
  return 0;
}
