// vxpanel: a panel file as text, and a panel file from text.
//
//   vxpanel dump FILE         prints FILE's records in key order (read-only)
//   vxpanel load TEXT FILE    builds FILE from TEXT through the record manager
//
// Exit status 0 done, 1 failure (message on stderr, no file left behind by
// load), 2 bad usage.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "blockcache/bc.h"
#include "tools/panel_text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::fputs(
      "usage: vxpanel dump FILE          print a panel file as text\n"
      "       vxpanel load TEXT FILE     build a panel file from text\n",
      stderr);
  return kExitUsage;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "vxpanel: %s\n", message.c_str());
  return kExitFailed;
}

int dump(const char* path) {
  std::string text;
  std::string error;
  if (pt_dump(path, &text, &error) != kPtOk) return failed(error);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return failed("cannot write the text");
  }
  return kExitOk;
}

int load(const char* text_path, const char* path) {
  std::ifstream in(text_path, std::ios::binary);
  if (!in) return failed(std::string(text_path) + ": cannot read the file");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return failed(std::string(text_path) + ": cannot read the file");
  std::string error;
  if (pt_load(buf.str(), text_path, path, &error) != kPtOk) return failed(error);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "dump") == 0 && argc == 3) {
    pf_init();
    return dump(argv[2]);
  }
  if (std::strcmp(cmd, "load") == 0 && argc == 4) {
    pf_init();
    return load(argv[2], argv[3]);
  }
  return usage();
}
