// The Windows implementation of the operating-system layer: locks on the
// byte past the data, identity by volume and file index, the bounded wait
// for a journal another program holds, and paths past the classic length
// limit or outside ASCII.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "blockcache/bc.h"
#include "blockcache/bc_os.h"
#include "common/testing/scratch_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A fresh folder of the temporary directory, as a UTF-8 path.
std::string fresh_dir(const std::string& name) {
  static int n = 0;
  const std::wstring dir = (vxtest::scratch_dir() / (std::to_wstring(++n) + L"-" + wide(name))).wstring();
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const int u = ::WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(u), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, dir.data(), static_cast<int>(dir.size()), out.data(), u, nullptr, nullptr);
  return out;
}

// The "\\?\" form of a path, which the wide calls take at any length.
std::wstring long_form(const std::string& path) {
  std::wstring w = wide(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  return L"\\\\?\\" + w;
}

void write_file(const std::string& path, const Bytes& bytes) {
  const HANDLE h = ::CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
  ::CloseHandle(h);
}

Bytes read_file(const std::string& path) {
  const HANDLE h = ::CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  Bytes out(1 << 20);
  DWORD got = 0;
  ::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
  ::CloseHandle(h);
  out.resize(got);
  return out;
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Bytes blocks(int n, std::uint8_t seed) {
  Bytes b(static_cast<std::size_t>(n) * 2048);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

int open_rw(const std::string& path) {
  int err = 0;
  const int fd = bcos::open_file(path, true, false, &err);
  EXPECT_GE(fd, 0) << path << ": " << bcos::reason(err);
  return fd;
}

TEST(Win32Os, LocksAreHeldOnAByteBeyondTheDataSoTheDataStaysReachable) {
  const std::string path = fresh_dir("lock") + "/f.pnl";
  const Bytes data = blocks(2, 1);
  write_file(path, data);
  const int a = open_rw(path);
  const int b = open_rw(path);
  ASSERT_TRUE(bcos::lock(a, true, 0, path));
  EXPECT_FALSE(bcos::lock(b, false, 50, path)) << "a second handle is refused while the first holds it";
  const std::vector<std::string> notes = bcos::take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("in use by another program"), std::string::npos) << notes[0];
  // Windows locks are mandatory: the data itself must stay readable and
  // writable through the other handle, as the store's recovery uses one.
  Bytes got(2048);
  int err = 0;
  EXPECT_TRUE(bcos::read_all(b, got.data(), got.size(), 2048, &err)) << bcos::reason(err);
  EXPECT_EQ(got, Bytes(data.begin() + 2048, data.end()));
  EXPECT_TRUE(bcos::write_all(bc_io_step::file_write, b, got.data(), got.size(), 0, &err)) << bcos::reason(err);

  // Shared with shared; shared made exclusive only once the other is gone.
  ASSERT_TRUE(bcos::lock(a, false, 0, path));
  EXPECT_TRUE(bcos::lock(b, false, 0, path));
  EXPECT_FALSE(bcos::lock(a, true, 50, path));
  bcos::take_notes();
  bcos::close_quietly(b);
  EXPECT_TRUE(bcos::lock(a, true, 1000, path)) << "closing a handle lets its lock go";
  bcos::close_quietly(a);
}

TEST(Win32Os, AFileIsKnownByItsVolumeAndIndexThroughEveryHandleAndName) {
  const std::string dir = fresh_dir("identity");
  const std::string path = dir + "/f.pnl";
  const std::string other = dir + "/g.pnl";
  const std::string link = dir + "/h.pnl";
  write_file(path, blocks(1, 2));
  write_file(other, blocks(1, 2));
  ASSERT_TRUE(::CreateHardLinkW(long_form(link).c_str(), long_form(path).c_str(), nullptr));
  bcos::FileInfo by_name, by_handle, by_link, of_other;
  int err = 0;
  ASSERT_TRUE(bcos::info_path(path, true, &by_name, &err)) << bcos::reason(err);
  const int fd = open_rw(path);
  ASSERT_TRUE(bcos::info_fd(fd, &by_handle, &err));
  ASSERT_TRUE(bcos::info_path(link, false, &by_link, &err));
  ASSERT_TRUE(bcos::info_path(other, true, &of_other, &err));
  bcos::close_quietly(fd);
  EXPECT_NE(by_name.ino, 0u) << "the C runtime's st_ino is always 0; the file index is not";
  EXPECT_EQ(by_handle.dev, by_name.dev);
  EXPECT_EQ(by_handle.ino, by_name.ino);
  EXPECT_EQ(by_link.ino, by_name.ino);
  EXPECT_EQ(by_name.links, 2u);
  EXPECT_TRUE(by_name.regular);
  EXPECT_EQ(by_name.size, 2048u);
  EXPECT_EQ(of_other.dev, by_name.dev);
  EXPECT_NE(of_other.ino, by_name.ino) << "the same bytes, another file";
  bcos::FileInfo folder;
  ASSERT_TRUE(bcos::info_path(dir, true, &folder, &err));
  EXPECT_FALSE(folder.regular);
  EXPECT_STREQ(bcos::kind_of(folder.mode), "a directory");
}

// Another program (an indexer, a virus scanner) holds the file open without
// sharing its deletion, for `ms`.
void hold(const std::string& path, int ms, bool* opened) {
  const HANDLE h = ::CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  *opened = h != INVALID_HANDLE_VALUE;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (*opened) ::CloseHandle(h);
}

TEST(Win32Os, AJournalHeldByAnotherProgramIsRemovedOnceItLetsGoWithinTheBound) {
  const std::string path = fresh_dir("held") + "/f.pnl-journal";
  write_file(path, blocks(1, 3));
  bool opened = false;
  std::thread holder(hold, path, 400, &opened);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  int err = 0;
  const bool removed = bcos::remove(path, &err);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  holder.join();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(removed) << bcos::reason(err);
  EXPECT_FALSE(exists(path));
  EXPECT_GT(waited, 0.2) << "the removal waited for the holder";
  EXPECT_LT(waited, 3.0);
}

TEST(Win32Os, AJournalHeldPastTheBoundIsReportedAndKept) {
  const std::string path = fresh_dir("kept") + "/f.pnl-journal";
  write_file(path, blocks(1, 4));
  bool opened = false;
  std::thread holder(hold, path, 6500, &opened);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int err = 0;
  const bool removed = bcos::remove(path, &err);
  const bool still_there = exists(path);
  holder.join();
  ASSERT_TRUE(opened);
  if (removed) GTEST_SKIP() << "this system lets a file be deleted while it is open unshared (wine)";
  EXPECT_EQ(err, EBUSY) << bcos::reason(err);
  EXPECT_TRUE(still_there);
}

// Windows opens "x.pnl." and "x.pnl " as x.pnl; their journal must be the
// one an opening under the plain name looks for.
bc_fault stop_at_file_write(bc_io_step step, long) {
  if (step == bc_io_step::file_write) return {bc_fault_action::stop, 0};
  return {};
}

TEST(Win32Os, AFileNamedInAnotherSpellingHasTheJournalOfItsOwnName) {
  const std::string dir = fresh_dir("spellings");
  const std::string path = dir + "/x.pnl";
  const Bytes before = blocks(2, 1);
  write_file(path, before);
  for (const char* spelling : {"x.pnl.", "x.pnl ", "x.pnl. .", "x.pnl"}) {
    SCOPED_TRACE(std::string("'") + spelling + "'");
    EXPECT_EQ(bcos::stored_name(dir + "/" + spelling), path);
    // A run through that spelling, stopped as it begins to write the file.
    std::int16_t h = -1;
    ASSERT_EQ(bc_store_open((dir + "/" + spelling).c_str(), kStoreUpdate, &h), kStoreOk);
    const Bytes after = blocks(2, 9);
    bc_store_set_image(h, after.data(), after.size());
    bc_set_fault_hook(stop_at_file_write);
    bc_store_commit(h);
    bc_store_close_all();
    bc_set_fault_hook(nullptr);
    bc_store_take_notes();
    EXPECT_TRUE(exists(path + "-journal"));
    // The plain name finds it, and settles it.
    ASSERT_EQ(bc_store_open(path.c_str(), kStoreRead, &h), kStoreOk);
    bc_store_close(h);
    const std::vector<std::string> notes = bc_store_take_notes();
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_FALSE(exists(path + "-journal"));
    EXPECT_EQ(read_file(path), before);
  }
}

// A pipe whose reader has gone: the C runtime says EINVAL, the programs
// say "Broken pipe", as on Linux.
TEST(Win32Os, AWriteToAPipeWithoutAReaderIsABrokenPipe) {
  int fds[2];
  ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
  ::_close(fds[0]);
  FILE* out = ::_fdopen(fds[1], "wb");
  ASSERT_NE(out, nullptr);
  const std::string text(100, 'x');
  const bool failed = std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0;
  const int err = bcos::stream_errno();
  std::fclose(out);
  ASSERT_TRUE(failed);
  EXPECT_EQ(err, EPIPE) << bcos::reason(err);
}

TEST(Win32Os, LongAndNonAsciiPathsWorkForTheStoreAndItsJournal) {
  // Folders nested past 260 characters, and names in three scripts.
  std::string dir = fresh_dir("Ünïcødé");
  for (int i = 0; i < 6; ++i) {
    dir += "/" + std::string(50, static_cast<char>('a' + i));
    ASSERT_TRUE(::CreateDirectoryW(long_form(dir).c_str(), nullptr)) << ::GetLastError();
  }
  ASSERT_GT(dir.size(), 300u);
  const std::string path = dir + "/écrans-画面-экраны.pnl";
  const Bytes first = blocks(3, 5);
  std::int16_t h = -1;
  ASSERT_EQ(bc_store_open(path.c_str(), kStoreCreate, &h), kStoreOk);
  bc_store_set_image(h, first.data(), first.size());
  ASSERT_EQ(bc_store_commit(h), kStoreOk) << (bc_store_take_notes().empty() ? "" : "see notes");
  ASSERT_EQ(bc_store_close(h), kStoreOk);
  EXPECT_EQ(read_file(path), first);

  // The name in the folder is the one given, character for character.
  WIN32_FIND_DATAW found{};
  const HANDLE f = ::FindFirstFileW(long_form(dir + "/*.pnl").c_str(), &found);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ::FindClose(f);
  EXPECT_EQ(std::wstring(found.cFileName), L"\u00e9crans-\u753b\u9762-\u044d\u043a\u0440\u0430\u043d\u044b.pnl");

  // An update goes through the journal beside it, which is gone after.
  Bytes second = first;
  std::memset(second.data() + 2048, 0x55, 2048);
  ASSERT_EQ(bc_store_open(path.c_str(), kStoreUpdate, &h), kStoreOk);
  bc_store_set_image(h, second.data(), second.size());
  ASSERT_EQ(bc_store_commit(h), kStoreOk);
  ASSERT_EQ(bc_store_close(h), kStoreOk);
  EXPECT_EQ(read_file(path), second);
  EXPECT_FALSE(exists(path + "-journal"));
  bc_store_take_notes();

  // The folders past 260 characters go by the long form, which the removal
  // of the test's folder at exit does not use.
  ::DeleteFileW(long_form(path).c_str());
  for (int i = 0; i < 6; ++i) {
    ::RemoveDirectoryW(long_form(dir).c_str());
    dir.resize(dir.rfind('/'));
  }
}

}  // namespace
