#include "recmgr/testing/testkit.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "blockcache/bc.h"
#include "common/ut.h"
#include "recmgr/pf_internal.h"

extern char** environ;

namespace testkit {

Key key(const std::string& s) {
  Key k{};
  for (std::size_t i = 0; i < k.size() && i < s.size(); ++i) k[i] = static_cast<std::uint8_t>(s[i]);
  return k;
}

Key numbered(const std::string& prefix, int i) {
  std::string digits = std::to_string(i);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return key(prefix + digits);
}

Bytes literal(int n, int seed) {
  Bytes b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

Block index_block(const std::vector<Entry>& entries, std::int16_t prev, std::int16_t next,
                  std::int16_t block_count) {
  Block b;
  b.fill(0x20);
  b[0] = 'I';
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

Block data_block(const std::vector<Bytes>& stored) {
  Block b;
  b.fill(0x20);
  b[0] = 'T';
  int fill = 3;
  int s = 1;
  for (const Bytes& r : stored) {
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
  Bytes out(rec.size() + 3);
  auto len = static_cast<std::int16_t>(rec.size());
  pf_pack(rec.data(), out.data() + 2, &len);
  put_le16(out.data(), len);
  out.resize(static_cast<std::size_t>(len) + 2);
  return out;
}

Bytes stored_plain(const Bytes& rec) {
  Bytes out(rec.size() + 4);
  put_le16(out.data(), 0);
  put_le16(out.data() + 2, static_cast<std::int16_t>(rec.size()));
  for (std::size_t i = 0; i < rec.size(); ++i) out[4 + i] = rec[i];
  return out;
}

Bytes stored_table(std::uint8_t width, const std::vector<TableEntry>& entries) {
  Bytes out{0, 0, static_cast<std::uint8_t>(entries.size()), width};
  for (const TableEntry& e : entries) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(e.id) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(e.id) >> 8));
    Bytes d = e.data;
    d.resize(width, 0);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::string temp_path(const std::string& name) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("vxtest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  static int counter = 0;
  return (dir / (std::to_string(++counter) + "-" + name)).string();
}

void write_file(const std::string& path, const std::vector<Block>& blocks) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const Block& b : blocks) f.write(reinterpret_cast<const char*>(b.data()), b.size());
  if (!f) throw std::runtime_error("cannot write " + path);
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes checkpoint(std::int16_t handle) {
  Bytes bytes;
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
FailImageReads::~FailImageReads() { bc_set_fault_hook(nullptr); }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool journal_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path + "-journal", ec).type() != std::filesystem::file_type::not_found;
}

std::int16_t word(const Block& b, int off) { return get_le16(&b[off]); }
std::int16_t word(const std::uint8_t* p, int off) { return get_le16(p + off); }

RunResult run_program(const std::string& exe, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + exe);
  }
  RunResult r{-1, {}};
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

std::string built(const std::string& rel) {
  const char* dir = std::getenv("VX_BIN_DIR");
  return std::string(dir != nullptr ? dir : VX_BUILD_DIR) + "/" + rel;
}

std::string source(const std::string& rel) { return std::string(VX_SOURCE_DIR) + "/" + rel; }

void FileTest::SetUp() {
  bc_set_allocator(nullptr, nullptr);
  bc_reset_pool();
  pf_init();
}

void FileTest::TearDown() {
  release_pool();
  if (h_ >= 0) pf_close(&h_, 'Y');
  bc_reset_pool();
}

void FileTest::open(const std::vector<Block>& blocks, char mode) {
  if (h_ >= 0) pf_close(&h_, 'Y');
  path_ = temp_path("test.pnl");
  write_file(path_, blocks);
  ASSERT_EQ(pf_open(path_.c_str(), 'N', mode, &h_, -1), kPfOk);
}

void FileTest::open_new() {
  if (h_ >= 0) pf_close(&h_, 'Y');
  path_ = temp_path("new.pnl");
  ASSERT_EQ(pf_create(path_.c_str()), kPfOk);
  ASSERT_EQ(pf_open(path_.c_str(), 'N', 'U', &h_, -1), kPfOk);
}

BlockView FileTest::view(std::int16_t block) const {
  std::int16_t b = bc_lookup(h_, block);
  if (b < 0 && bc_fetch(h_, block, &b) != 0) return {nullptr, 0};
  return block_view(b);
}

std::pair<std::int16_t, std::int16_t> FileTest::where(const Key& k) const {
  std::int16_t ib = -1;
  std::int16_t off = -1;
  if (pf_search(h_, k.data(), &ib, &off) != kPfOk) return {-1, -1};
  const BlockView v = block_view(ib);
  return {v.word(static_cast<std::int16_t>(off + kEntryBlock)), v.word(static_cast<std::int16_t>(off + kEntrySlot))};
}

Bytes FileTest::read(const Key& k) const {
  Bytes out(kMaxRecord + 1);
  std::int16_t len = 0;
  if (pf_read(h_, out.data(), &len, k.data()) != kPfOk) return {};
  out.resize(static_cast<std::size_t>(len));
  return out;
}

void FileTest::expect_sound() {
  ASSERT_EQ(pf_flush(h_), kPfOk);
  std::vector<std::string> problems;
  const Bytes bytes = checkpoint(h_);
  EXPECT_EQ(pf_verify_image(bytes.data(), bytes.size(), &problems), 0) << (problems.empty() ? "" : problems.front());
}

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
    if (b->pin != kNo || b->dirty != kNo || (!own_too && b->owner == h_)) continue;
    if (keep > 0) {
      --keep;
      continue;
    }
    b->pin = kYes;
    pinned_.push_back(i);
  }
}

void FileTest::release_pool() {
  for (std::int16_t i : pinned_) buffer_header(i)->pin = kNo;
  pinned_.clear();
}

}  // namespace testkit
