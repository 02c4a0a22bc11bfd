// Fuzz target: the vxpanel text loader on arbitrary text, then a dump of
// what it built.
//
// Required: the loader either refuses the text with a message, leaving no
// file behind, or builds a file that dumps without damage; the dump, loaded
// again, dumps to the same text; no descriptor is left open.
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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  pf_init();
  ::unlink(g_path.c_str());
  std::string error;
  const std::int16_t rc = pt_load(text, "fuzz", g_path.c_str(), &error);
  if (rc != kPtOk) {
    if (error.empty()) fail("a refusal without a message");
    if (exists(g_path)) fail("a refused text left a file behind");
  } else {
    std::string dumped;
    if (pt_dump(g_path.c_str(), &dumped, &error) != kPtOk) fail("a loaded file does not dump: " + error);
    pf_init();
    if (pt_load(dumped, "dump", g_path.c_str(), &error) != kPtOk) fail("a dump does not load: " + error);
    std::string again;
    if (pt_dump(g_path.c_str(), &again, &error) != kPtOk) fail("a reloaded dump does not dump: " + error);
    if (again != dumped) fail("a dump loaded again dumps differently");
  }
  ::unlink(g_path.c_str());
  if (file_left_open(g_path)) fail("a descriptor on the file was left open");
  return 0;
}
