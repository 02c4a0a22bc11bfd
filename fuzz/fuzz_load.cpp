// Fuzz target: the vxpanel text loader on arbitrary text, then a dump of
// what it built.
//
// The first byte of the input chooses the size of the pieces in which the
// streaming reader (pt_load_file, as `vxpanel load` runs it) takes the rest,
// which is the text. Required: the loader either refuses the text with a
// message, leaving no file behind, or builds a file that dumps without
// damage; the whole-text loader (pt_load) decides alike and builds the same
// file; the dump, loaded again, dumps to the same text; no descriptor is left
// open.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "blockcache/bc.h"
#include "tools/panel_text.h"

namespace {

std::string g_path;
std::string g_text;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_load: %s\n", what.c_str());
  std::abort();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vx_fuzz_load." +
           std::to_string(::getpid()) + ".pnl";
  g_text = g_path + ".txt";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (FILE* f = std::fopen(g_text.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  } else {
    fail("the text cannot be written");
  }
  // The whole-text loader, for comparison.
  pf_init();
  ::unlink(g_path.c_str());
  std::string whole_error;
  const std::int16_t whole_rc = pt_load(text, g_text, g_path.c_str(), &whole_error);
  std::string whole_dump;
  if (whole_rc == kPtOk && pt_dump(g_path.c_str(), &whole_dump, &whole_error) != kPtOk) {
    fail("a loaded file does not dump: " + whole_error);
  }
  pf_init();
  ::unlink(g_path.c_str());
  std::string error;
  pt_load_how how;
  how.piece = piece;
  const std::int16_t rc = pt_load_file(g_text.c_str(), g_path.c_str(), how, &error);
  if ((rc == kPtOk) != (whole_rc == kPtOk)) fail("the streaming and whole-text loaders decide differently: " + error + whole_error);
  if (rc != kPtOk) {
    if (error.empty()) fail("a refusal without a message");
    if (exists(g_path)) fail("a refused text left a file behind");
  } else {
    std::string dumped;
    if (pt_dump(g_path.c_str(), &dumped, &error) != kPtOk) fail("a loaded file does not dump: " + error);
    if (dumped != whole_dump) fail("the streaming and whole-text loaders build different files");
    pf_init();
    if (pt_load(dumped, "dump", g_path.c_str(), &error) != kPtOk) fail("a dump does not load: " + error);
    std::string again;
    if (pt_dump(g_path.c_str(), &again, &error) != kPtOk) fail("a reloaded dump does not dump: " + error);
    if (again != dumped) fail("a dump loaded again dumps differently");
  }
  ::unlink(g_path.c_str());
  ::unlink(g_text.c_str());
  if (file_left_open(g_path)) fail("a descriptor on the file was left open");
  return 0;
}
