// The operating-system layer's calls that the tools make through the
// record manager: each passes on to bc_os.h.
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "blockcache/bc_os.h"

namespace {
// Both information calls end here. On failure only error is set: f is not read, and the other
// fields keep the defaults of bc_path_info. On success err is ignored and error keeps its default,
// so a caller can tell the two apart by exists.
bc_path_info described(bool ok, const bcos::FileInfo& f, int err) {
  bc_path_info out;
  if (!ok) {
    out.error = err;
    return out;
  }
  out.exists = true;
  out.regular = f.regular;
  out.kind = bcos::kind_of(f.mode);
  out.size = f.size;
  out.dev = f.dev;
  out.ino = f.ino;
  return out;
}
}  // namespace

bc_path_info bc_path_of(const char* path) {
  bcos::FileInfo f;
  int err = 0;
  const bool ok = bcos::info_path(path, true, &f, &err);
  return described(ok, f, err);
}

int bc_text_open(const char* path, int* err) { return bcos::open_text(path, err); }

long long bc_text_read(int fd, std::uint8_t* p, std::size_t n, int* err) { return bcos::read_some(fd, p, n, err); }

bc_path_info bc_text_info(int fd) {
  bcos::FileInfo f;
  int err = 0;
  const bool ok = bcos::info_fd(fd, &f, &err);
  return described(ok, f, err);
}

void bc_text_close(int fd) { bcos::close_quietly(fd); }

void bc_start_program(int* argc, char*** argv) { bcos::start_program(argc, argv); }

std::string bc_reason(int err) { return bcos::reason(err); }

int bc_stream_errno() { return bcos::stream_errno(); }

bool bc_stdout_terminal(bool* says_colour) { return bcos::stdout_terminal(says_colour); }

int bc_terminal_columns() { return bcos::terminal_columns(); }

int bc_private_copy(const std::vector<std::uint8_t>& bytes, std::string* path, int* err) {
  return bcos::make_private(bytes, path, err);
}

void bc_private_drop(int fd, const std::string& path) { bcos::drop_private(fd, path); }

bool bc_capture_begin(int stream, int* saved, int* cap) { return bcos::capture_begin(stream, saved, cap); }

// The caller holds the state of a capture: saved and cap are the values bc_capture_begin gave out
// through its pointers, and nothing is remembered here between the two calls.
void bc_capture_end(int stream, int saved, int cap, std::string* printed) {
  bcos::capture_end(stream, saved, cap, printed);
}

// The error number from the release stays in the local err and is dropped, so a caller learns only
// that it failed: whatever the cause, the answer is kIoCannotOpen.
std::int16_t bc_file_close(std::int16_t handle) {
  int err = 0;
  return bcos::release(handle, &err) ? kBcOk : kIoCannotOpen;
}
