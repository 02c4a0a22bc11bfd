/*
 * Builds panel files byte by byte, opens them through the record manager, and runs whole programs
 * with bounded time and captured output. Stored records go into data blocks, and key entries into
 * linked index blocks; the blocks are then written under a fresh temporary name and opened with
 * pf_open. FileTest keeps one such file open and reads it back through the block cache, the key
 * search and the verifier. The buffer pool, the fault hook and the counter behind temporary names
 * outlive a single test, so the fixture resets the pool on both sides of a test and gives up its
 * own pins before closing the file. Starting a program has one body for Windows and one for POSIX,
 * and run_program sits on top of either.
 */
#include "recmgr/testing/testkit.h"

// The test kit starts programs: the one place of the tests' support where
// each platform has its own calls.
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "blockcache/bc.h"
#include "blockcache/bc_os.h"
#include "common/testing/scratch_dir.h"
#include "common/ut.h"
#include "recmgr/pf_internal.h"

namespace testkit {

Key key(const std::string& s) {
  Key k{};
  for (std::size_t i = 0; i < k.size() && i < s.size(); ++i) k[i] = static_cast<std::uint8_t>(s[i]);
  return k;
}

// The cut to 6 bytes takes digits from the end, so a long prefix makes keys collide: with "ABC",
// the numbers 10 to 19 all give "ABC001". Two letters leave room for four digits.
Key numbered(const std::string& prefix, int i) {
  std::string digits = std::to_string(i);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return key(prefix + digits);
}

Bytes literal(int n, int seed) {
  Bytes b(static_cast<std::size_t>(n));
  // Neighbouring bytes differ by 7 modulo 256, so no two in a row are equal. The pattern repeats
  // after 256 bytes.
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

Block index_block(const std::vector<Entry>& entries, std::int16_t prev, std::int16_t next,
                  std::int16_t block_count) {
  Block b;
  b.fill(0x20);
  b[0] = 'I';
  // The word at offset 1 is the end of the used part: 9 bytes of header and 10 for each entry (6
  // of key, 2 of block, 2 of slot). Two entries give 29. Nothing here checks the size, so the
  // caller must pass at most 203 entries, which end at 2039 of 2048.
  put_le16(&b[1], static_cast<std::int16_t>(9 + 10 * entries.size()));
  if (block_count >= 0) put_le16(&b[3], block_count);
  put_le16(&b[5], prev);
  put_le16(&b[7], next);
  int off = 9;
  for (const Entry& e : entries) {
    for (int i = 0; i < 6; ++i) b[off + i] = e.key[i];
    put_le16(&b[off + 6], e.block);
    put_le16(&b[off + 8], e.slot);
    off += 10;
  }
  return b;
}

std::vector<Block> index_chain(const std::vector<std::vector<Entry>>& blocks, std::int16_t block_count) {
  std::vector<Block> out;
  const auto n = static_cast<std::int16_t>(blocks.size());
  for (std::int16_t i = 0; i < n; ++i) {
    // The ends of the chain get -1 as link. Three blocks get the (prev, next) pairs (-1, 1), (0,
    // 2) and (1, -1), and only block 0 carries the count.
    out.push_back(index_block(blocks[static_cast<std::size_t>(i)], static_cast<std::int16_t>(i - 1),
                              static_cast<std::int16_t>(i + 1 < n ? i + 1 : -1),
                              static_cast<std::int16_t>(i == 0 ? block_count : -1)));
  }
  return out;
}

std::int16_t open_blocks(const std::vector<Block>& blocks, std::int16_t* handle) {
  const std::string path = temp_path("open.pnl");
  write_file(path, blocks);
  return pf_open(path.c_str(), 'N', 'U', handle, -1);
}

// Records grow upward from offset 3 while their offset words grow downward from the end of the
// block. The last word, at 2046, is the number of records; slot 1 lies at 2044, slot 2 at 2042.
Block data_block(const std::vector<Bytes>& stored) {
  Block b;
  b.fill(0x20);
  b[0] = 'T';
  int fill = 3;
  int s = 1;
  for (const Bytes& r : stored) {
    // The record must end at or before its own slot word, which is the lowest one so far. For the
    // first record the limit is 2044, so it can hold at most 2041 bytes, its length word included.
    if (fill + static_cast<int>(r.size()) > kBlock - 2 - 2 * s) throw std::length_error("data block overflow");
    for (std::size_t i = 0; i < r.size(); ++i) b[fill + i] = r[i];
    put_le16(&b[kBlock - 2 - 2 * s], static_cast<std::int16_t>(fill));
    fill += static_cast<int>(r.size());
    ++s;
  }
  put_le16(&b[1], static_cast<std::int16_t>(fill));
  put_le16(&b[kBlock - 2], static_cast<std::int16_t>(stored.size()));
  return b;
}

Bytes stored_packed(const Bytes& rec) {
  // Room for the length word and for one byte more than the record, the size that literal() data
  // packs to.
  Bytes out(rec.size() + 3);
  // Goes into pf_pack as the record's size and comes back as the packed size, which becomes the
  // length word and sets the final size of the result.
  auto len = static_cast<std::int16_t>(rec.size());
  pf_pack(rec.data(), out.data() + 2, &len);
  put_le16(out.data(), len);
  out.resize(static_cast<std::size_t>(len) + 2);
  return out;
}

Bytes stored_plain(const Bytes& rec) {
  Bytes out(rec.size() + 4);
  // A zero length word marks the record as not packed; the real byte count follows in the next
  // word. Three data bytes are stored as 00 00 03 00 and then the data.
  put_le16(out.data(), 0);
  put_le16(out.data() + 2, static_cast<std::int16_t>(rec.size()));
  for (std::size_t i = 0; i < rec.size(); ++i) out[4 + i] = rec[i];
  return out;
}

Bytes stored_table(std::uint8_t width, const std::vector<TableEntry>& entries) {
  // The entry count has a single byte, so no more than 255 entries can be told.
  Bytes out{0, 0, static_cast<std::uint8_t>(entries.size()), width};
  for (const TableEntry& e : entries) {
    // The id goes through an unsigned type so that negative ones split into bytes cleanly: -2 is
    // stored as FE FF.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(e.id) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(e.id) >> 8));
    Bytes d = e.data;
    // Entries must all take exactly the width, or those behind would shift: short data is filled
    // with zeros and long data is cut.
    d.resize(width, 0);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::string temp_path(const std::string& name) {
  // Makes repeated names differ, as in "1-open.pnl" and "2-open.pnl". It is a plain int, so paths
  // are to be asked for from one thread at a time.
  static int counter = 0;
  // With forward slashes on Windows too, which takes them: a backslash in a
  // name is a character that the TSV and JSON forms escape.
  return (vxtest::scratch_dir() / (std::to_string(++counter) + "-" + name)).generic_string();
}

void write_file(const std::string& path, const std::vector<Block>& blocks) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const Block& b : blocks) f.write(reinterpret_cast<const char*>(b.data()), b.size());
  // A failed open leaves the stream in a failed state and turns the writes into no-ops, so this
  // check covers the open too.
  if (!f) throw std::runtime_error("cannot write " + path);
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty, just like one that holds nothing.
Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes checkpoint(std::int16_t handle) {
  Bytes bytes;
  // Whatever a failed call may have put into the buffer is dropped, so callers see failure as an
  // empty result.
  if (pf_image(handle, &bytes) != 0) bytes.clear();
  return bytes;
}

namespace {
bc_fault fail_reads(bc_io_step step, long /*seq*/) {
  if (step == bc_io_step::image_read) return {bc_fault_action::fail, EIO};
  return {};
}
}  // namespace

FailImageReads::FailImageReads() { bc_set_fault_hook(fail_reads); }
// Clears the hook and does not put back one set earlier, so these objects are not to be nested or
// mixed with another hook.
FailImageReads::~FailImageReads() { bc_set_fault_hook(nullptr); }

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test must come first: with a longer tail the subtraction would wrap around and
  // compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool journal_exists(const std::string& path) {
  std::error_code ec;
  // The status of the name itself is taken, so a link that points nowhere still counts. An error
  // other than "not found" counts as existing too.
  return std::filesystem::symlink_status(path + "-journal", ec).type() != std::filesystem::file_type::not_found;
}

std::int16_t word(const Block& b, int off) { return get_le16(&b[off]); }
std::int16_t word(const std::uint8_t* p, int off) { return get_le16(p + off); }

RunResult run_program(const std::string& exe, const std::vector<std::string>& args) {
  const std::string out = temp_path("program.out");
  const std::string err = temp_path("program.err");
  const ProcessRun p = run_to_files(exe, args, {}, 600, "", out, err);
  // A program killed by a signal also has status -1, but its run took some time. Zero seconds
  // together with -1 means that run_to_files gave up early.
  if (p.status == -1 && !p.killed && p.seconds == 0) throw std::runtime_error("cannot start " + exe);
  RunResult r{p.status, {}};
  const Bytes bytes = read_bytes(out);
  r.out = printed_text(std::string(bytes.begin(), bytes.end()));
  // What it said on standard error goes where the test's own goes.
  const Bytes said = read_bytes(err);
  if (!said.empty()) std::fwrite(said.data(), 1, said.size(), stderr);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

std::string printed_text(std::string s) {
#ifdef _WIN32
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays, so "a\rb\r\n" becomes "a\rb\n".
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  }
  return out;
#else
  return s;
#endif
}

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& s) {
  // The conversion call treats a length of zero as an error, so empty text is answered here.
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as CommandLineToArgvW and the C runtime split it again.
std::wstring quoted(const std::wstring& a) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == a.size()) {
      q.append(slashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself: a\"b has one
      // and gets three. Before other characters they stand for themselves and are copied
      // unchanged.
      q.append(slashes * 2 + 1, L'\\');
    } else {
      q.append(slashes, L'\\');
    }
    q.push_back(a[i]);
  }
  q.push_back(L'"');
  return q;
}

HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessRun run_to_files(const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::pair<const char*, const char*>>& env, double bound_seconds,
                        const std::string& dir, const std::string& out, const std::string& err) {
  ProcessRun r;
  std::wstring line = quoted(wide(exe));
  for (const std::string& a : args) line += L" " + quoted(wide(a));
  const HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE o = inheritable(wide(out), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE e = inheritable(wide(err), GENERIC_WRITE, CREATE_ALWAYS);
  // The child inherits this process's environment: changed for the start,
  // then put back.
  std::vector<std::pair<std::wstring, std::wstring>> saved;
  for (const auto& [name, value] : env) {
    const std::wstring n = wide(name);
    std::wstring old(32768, L'\0');
    const DWORD len = ::GetEnvironmentVariableW(n.c_str(), old.data(), static_cast<DWORD>(old.size()));
    // A string of one NUL stands for "was not set", which keeps that case apart from a variable
    // set to an empty value; no real value can contain a NUL.
    saved.emplace_back(n, len == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::wstring(1, L'\0')
                                                                                : old.substr(0, len));
    ::SetEnvironmentVariableW(n.c_str(), value == nullptr ? nullptr : wide(value).c_str());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = o;
  si.hStdError = e;
  PROCESS_INFORMATION pi{};
  const std::wstring wdir = wide(dir);
  // Taken before the first attempt, so pauses between attempts count in the reported seconds,
  // though the bound only starts with the wait below.
  const auto start = std::chrono::steady_clock::now();
  // Under wine a start now and then fails for a moment under load: it is
  // tried again, and a start that keeps failing is said.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With no separate program name the system takes it from the start of the line, hence the
    // quoting of exe. The line is passed as writable memory because the call may change it.
    started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               dir.empty() ? nullptr : wdir.c_str(), &si, &pi);
    if (!started) std::fprintf(stderr, "cannot start %s: error %lu\n", exe.c_str(), ::GetLastError());
  }
  // Put back as soon as the start is decided, also when it failed, so this process does not wait
  // with the child's environment.
  for (const auto& [n, v] : saved) ::SetEnvironmentVariableW(n.c_str(), v == std::wstring(1, L'\0') ? nullptr : v.c_str());
  ::CloseHandle(in);
  ::CloseHandle(o);
  ::CloseHandle(e);
  if (!started) return r;
  const auto bound_ms = static_cast<DWORD>(bound_seconds * 1000);
  // Termination is not immediate: the second wait makes sure the process has gone before its times
  // and memory are read and its output files are used.
  if (::WaitForSingleObject(pi.hProcess, bound_ms) == WAIT_TIMEOUT) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    r.killed = true;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  PROCESS_MEMORY_COUNTERS mem{};
  if (::K32GetProcessMemoryInfo(pi.hProcess, &mem, sizeof mem)) r.peak_kib = static_cast<long>(mem.PeakWorkingSetSize / 1024);
  DWORD code = 0;
  // A killed process would report the 1 given to TerminateProcess, so its status is left at -1.
  if (!r.killed && ::GetExitCodeProcess(pi.hProcess, &code)) r.status = static_cast<int>(code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return r;
}

#else

ProcessRun run_to_files(const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::pair<const char*, const char*>>& env, double bound_seconds,
                        const std::string& dir, const std::string& out, const std::string& err) {
  ProcessRun r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // The child leaves only through execv or _exit: a plain exit would run the parent's exit
  // handlers and flush its copied output buffers a second time. Status 127 tells that the set-up
  // or the exec failed.
  if (pid == 0) {
    const int i = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, STDIN_FILENO) < 0 || ::dup2(o, STDOUT_FILENO) < 0 ||
        ::dup2(e, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    // Comes after the opens, so relative out and err paths are resolved from the caller's
    // directory, while a relative exe is resolved from dir.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    // Changed in the child alone, so there is nothing to put back in the parent.
    for (const auto& [name, value] : env) {
      if (value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value, 1);
      }
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0) return r;
  const auto until = start + std::chrono::duration<double>(bound_seconds);
  int st = 0;
  struct rusage ru {};
  // Polls every 2 ms instead of blocking so that the bound can be enforced. After the kill the
  // loop goes on until wait4 has collected the child, which leaves no zombie and fills in its
  // resource usage.
  for (;;) {
    const pid_t got = ::wait4(pid, &st, WNOHANG, &ru);
    if (got == pid) break;
    if (got < 0) return r;
    if (std::chrono::steady_clock::now() >= until && !r.killed) {
      ::kill(pid, SIGKILL);
      r.killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  // A child ended by a signal has no exit status and keeps the default -1.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

#endif

LockHolder::LockHolder(const std::string& path, bool exclusive) {
  int err = 0;
  fd_ = bcos::open_file(path, false, false, &err);
  // The lock is tried only on a file that opened. The constructor does not throw on failure, so a
  // test has to ask held() before relying on the lock.
  held_ = fd_ >= 0 && bcos::lock(fd_, exclusive, 0, path);
  bcos::take_notes();
}

LockHolder::~LockHolder() { bcos::close_quietly(fd_); }

std::string built(const std::string& rel) {
  // The variable is read at run time and wins over the directory compiled in, so the tests can be
  // pointed at programs elsewhere.
  const char* dir = std::getenv("VX_BIN_DIR");
  const std::string path = std::string(dir != nullptr ? dir : VX_BUILD_DIR) + "/" + rel;
#ifdef _WIN32
  // A program is named without its .exe, as on POSIX.
  if (!std::filesystem::exists(path) && std::filesystem::exists(path + ".exe")) return path + ".exe";
#endif
  return path;
}

std::string source(const std::string& rel) { return std::string(VX_SOURCE_DIR) + "/" + rel; }

void FileTest::SetUp() {
  // The allocator is put back first, so one installed by an earlier test does not serve this
  // test's pool.
  bc_set_allocator(nullptr, nullptr);
  bc_reset_pool();
  pf_init();
}

void FileTest::TearDown() {
  // Every pin a test or the record manager made or undid went through the
  // block cache, whose record of them replacement relies on.
  EXPECT_TRUE(bc_pins_in_step()) << "a pin flag was written past bc_pin/bc_unpin";
  // The pins refer to buffers by index, so they are undone while the pool they belong to still
  // exists, and before the file is closed.
  release_pool();
  if (h_ >= 0) pf_close(&h_, 'Y');
  EXPECT_TRUE(bc_pins_in_step()) << "a pin flag was written past bc_pin/bc_unpin";
  bc_reset_pool();
}

void FileTest::open(const std::vector<Block>& blocks, char mode) {
  if (h_ >= 0) pf_close(&h_, 'Y');
  path_ = temp_path("test.pnl");
  write_file(path_, blocks);
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // the failure itself.
  ASSERT_EQ(pf_open(path_.c_str(), 'N', mode, &h_, -1), kPfOk);
}

void FileTest::open_new() {
  if (h_ >= 0) pf_close(&h_, 'Y');
  path_ = temp_path("new.pnl");
  ASSERT_EQ(pf_create(path_.c_str()), kPfOk);
  ASSERT_EQ(pf_open(path_.c_str(), 'N', 'U', &h_, -1), kPfOk);
}

// The buffer is not pinned here, so the view is good only until the cache reuses it; take what is
// needed before further file operations.
BlockView FileTest::view(std::int16_t block) const {
  std::int16_t b = bc_lookup(h_, block);
  if (b < 0 && bc_fetch(h_, block, &b) != 0) return {nullptr, 0};
  return block_view(b);
}

std::pair<std::int16_t, std::int16_t> FileTest::where(const Key& k) const {
  std::int16_t ib = -1;
  std::int16_t off = -1;
  if (pf_search(h_, k.data(), &ib, &off) != kPfOk) return {-1, -1};
  // The search gives a buffer index and the entry's byte offset in that index block; the data
  // block and slot are read at fixed distances from there.
  const BlockView v = block_view(ib);
  return {v.word(static_cast<std::int16_t>(off + kEntryBlock)), v.word(static_cast<std::int16_t>(off + kEntrySlot))};
}

Bytes FileTest::read(const Key& k) const {
  Bytes out(kMaxRecord + 1);
  std::int16_t len = 0;
  // An empty result can also mean a failed read, not just a missing key.
  if (pf_read(h_, out.data(), &len, k.data()) != kPfOk) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

void FileTest::expect_sound() {
  // The checkpoint shows what the last flush left, so without this flush the verifier would judge
  // an older state.
  ASSERT_EQ(pf_flush(h_), kPfOk);
  std::vector<std::string> problems;
  const Bytes bytes = checkpoint(h_);
  EXPECT_EQ(pf_verify_image(bytes.data(), bytes.size(), &problems), 0) << (problems.empty() ? "" : problems.front());
}

// Counts over the whole pool, whichever file owns the buffers.
int FileTest::dirty_buffers() const {
  int n = 0;
  for (std::int16_t i = 0; i < bc_buffer_count(); ++i) n += buffer_header(i)->dirty == kYes;
  return n;
}

int FileTest::pinned_buffers() const {
  int n = 0;
  for (std::int16_t i = 0; i < bc_buffer_count(); ++i) n += buffer_header(i)->pin == kYes;
  return n;
}

void FileTest::exhaust_pool(int keep, bool own_too) {
  for (std::int16_t i = 0; i < bc_buffer_count(); ++i) {
    bc_header* b = buffer_header(i);
    // Buffers passed over here do not use up keep. With keep 2 and ten buffers, of which 0 is
    // dirty and 3 already pinned, 1 and 2 stay free and 4 to 9 get pinned. Skipping pinned ones
    // also keeps an index from entering the list twice.
    if (b->pin != kNo || b->dirty != kNo || (!own_too && b->owner == h_)) continue;
    if (keep > 0) {
      --keep;
      continue;
    }
    bc_pin(i);
    pinned_.push_back(i);
  }
}

void FileTest::release_pool() {
  for (std::int16_t i : pinned_) bc_unpin(i);
  // Emptying the list makes a second call harmless, as when a test releases the pool itself and
  // TearDown does so again.
  pinned_.clear();
}

}  // namespace testkit
