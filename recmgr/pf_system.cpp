// The operating system's calls for the tools, passed on to the block cache.
#include "recmgr/pf.h"

pf_path_info pf_path_of(const char* path) { return bc_path_of(path); }
std::string pf_update_refusal(const char* path) { return bc_update_refusal(path); }

// The result and whatever is written to err come straight from bc_text_open; this layer neither
// tests err for null nor keeps the result.
int pf_text_open(const char* path, int* err) { return bc_text_open(path, err); }

long long pf_text_read(int fd, std::uint8_t* p, std::size_t n, int* err) { return bc_text_read(fd, p, n, err); }

pf_path_info pf_text_info(int fd) { return bc_text_info(fd); }

void pf_text_close(int fd) { bc_text_close(fd); }

std::string pf_reason(int err) { return bc_reason(err); }
int pf_stream_errno() { return bc_stream_errno(); }

void pf_start_program(int* argc, char*** argv) { bc_start_program(argc, argv); }

bool pf_stdout_terminal(bool* says_colour) { return bc_stdout_terminal(says_colour); }

int pf_terminal_columns() { return bc_terminal_columns(); }

// The bytes go down by reference, so this layer makes no copy of them.
int pf_private_copy(const std::vector<std::uint8_t>& bytes, std::string* path, int* err) {
  return bc_private_copy(bytes, path, err);
}

void pf_private_drop(int fd, const std::string& path) { bc_private_drop(fd, path); }

// saved and cap are pointers here and plain values in pf_capture_end. Nothing is remembered
// between the two calls, so the caller has to hold both.
bool pf_capture_begin(int stream, int* saved, int* cap) { return bc_capture_begin(stream, saved, cap); }

void pf_capture_end(int stream, int saved, int cap, std::string* printed) {
  bc_capture_end(stream, saved, cap, printed);
}
