// Recovery as an unlucky or hostile world tries it: a journal damaged beside
// a half-written file, a file changed, replaced or copied after a stop, a
// journal of another user's, an old release's journal, a new file stopped
// before it was named, a file with two names. After every opening the file
// is as it was before the run (or as the finished run made it) with no
// journal left, or it is refused with both kept byte for byte.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "blockcache/bc_journal.h"
#include "blockcache/bc_os.h"
#include "common/testing/posix_only.h"
#include "common/testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::size_t bs() { return static_cast<std::size_t>(bc_block_size()); }

Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string fresh_dir(const std::string& name) {
  static int n = 0;
  const fs::path d = vxtest::scratch_dir() / (std::to_string(++n) + "-" + name);
  fs::create_directories(d);
  return d.string();
}

// A file of 40 blocks, and what a run makes of it: three runs of changed
// blocks (so that a stop after the first write leaves the others old) and a
// block added at the end.
struct Files {
  Bytes before;
  Bytes after;
};
const std::vector<std::size_t> kChanged = {3, 4, 5, 17, 30, 39, 40};
Files make_files() {
  std::mt19937 rng(7);
  Files f;
  f.before.resize(40 * bs());
  for (auto& b : f.before) b = static_cast<std::uint8_t>(rng());
  f.after = f.before;
  f.after.resize(41 * bs());
  for (const std::size_t blk : kChanged) {
    for (std::size_t i = 0; i < bs(); ++i) f.after[blk * bs() + i] = static_cast<std::uint8_t>(rng());
  }
  return f;
}

// Every step proceeds but the first write of the file, which is torn (half
// of it written) or stopped (none of it).
bc_fault_action g_first_write = bc_fault_action::tear;
bc_fault at_first_write(bc_io_step step, long) {
  if (step == bc_io_step::file_write) return {g_first_write, 0};
  return {};
}

// Opens `path` for update, makes its image `to` and commits with `hook`
// in force, then ends the "process". False when the open failed.
bool run_commit(const std::string& path, const Bytes& to, bc_fault_fn hook) {
  std::int16_t h = -1;
  if (bc_store_open(path.c_str(), kStoreUpdate, &h) != kStoreOk) return false;
  bc_store_set_image(h, to.data(), to.size());
  bc_set_fault_hook(hook);
  bc_store_commit(h);
  bc_store_close_all();
  bc_set_fault_hook(nullptr);
  return true;
}

// What the next program to open `path` finds: the file's bytes, or refused.
struct Opened {
  bool ok = false;
  Bytes bytes;
  std::vector<std::string> notes;
};
Opened open_read(const std::string& path) {
  Opened o;
  std::int16_t h = -1;
  o.ok = bc_store_open(path.c_str(), kStoreRead, &h) == kStoreOk;
  if (o.ok) {
    o.bytes.assign(bc_store_bytes(h), bc_store_bytes(h) + bc_store_length(h));
    bc_store_close(h);
  }
  o.notes = bc_store_take_notes();
  return o;
}

bool said(const Opened& o, const std::string& text) {
  return std::any_of(o.notes.begin(), o.notes.end(), [&](const std::string& n) { return n.find(text) != std::string::npos; });
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_set_sync_skip(true);
    files_ = make_files();
    dir_ = fresh_dir("recovery");
    path_ = dir_ + "/f.pnl";
    journal_ = path_ + "-journal";
  }
  void TearDown() override {
    bc_set_sync_skip(false);
    bc_store_take_notes();
  }
  // The file and journal a stop at the first write leaves: torn, the file
  // half-written; stopped, the file untouched. With `version_` 2 the journal
  // is the one the previous release would have written for the same run.
  void crash(bc_fault_action first_write) {
    fs::remove(journal_);
    write_bytes(path_, files_.before);
    g_first_write = first_write;
    ASSERT_TRUE(run_commit(path_, files_.after, at_first_write));
    ASSERT_TRUE(fs::exists(journal_));
    hot_ = read_bytes(journal_);
    ASSERT_GE(hot_.size(), 12u);
    ASSERT_EQ(hot_[8], 3);
    if (version_ == 2) {
      bcos::FileInfo info;
      int err = 0;
      ASSERT_TRUE(bcos::info_path(path_, true, &info, &err));
      hot_ = bcjr::version2(files_.before.data(), files_.before.size(), files_.after.data(), files_.after.size(),
                            kChanged, info);
      write_bytes(journal_, hot_);
    }
    left_ = read_bytes(path_);
    bc_store_take_notes();  // the stopped run's own
  }
  // The outcome allowed after any opening: as before the run and no
  // journal, or refused with the file and journal exactly as they were.
  void expect_safe(const Opened& o, const Bytes& file_then, const Bytes& journal_then) {
    if (o.ok) {
      EXPECT_EQ(o.bytes, files_.before);
      EXPECT_EQ(read_bytes(path_), files_.before);
      EXPECT_FALSE(fs::exists(journal_));
    } else {
      EXPECT_EQ(read_bytes(path_), file_then);
      ASSERT_TRUE(fs::exists(journal_));
      EXPECT_EQ(read_bytes(journal_), journal_then);
      EXPECT_TRUE(said(o, "refused: " + journal_)) << (o.notes.empty() ? "" : o.notes[0]);
      EXPECT_TRUE(said(o, "both are kept")) << (o.notes.empty() ? "" : o.notes[0]);
    }
  }

  Files files_;
  std::string dir_, path_, journal_;
  Bytes hot_, left_;
  int version_ = 3;  // of the journal crash() leaves
};

// The journal versions this release recovers in the layout it writes.
constexpr int kVersions[] = {3, 2};

// The damage done to a journal.
struct Damage {
  const char* what;
  Bytes (*make)(Bytes j);
};
Bytes flip(Bytes j, std::size_t at) {
  j.at(at) ^= 0x40;
  return j;
}
const std::vector<Damage>& damages() {
  static const std::vector<Damage> d = {
      {"magic", [](Bytes j) { return flip(j, 0); }},
      {"version", [](Bytes j) { return flip(j, 8); }},
      {"the other version's number", [](Bytes j) {
         j.at(8) = j.at(8) == 3 ? 2 : 3;
         return j;
       }},
      {"block size", [](Bytes j) { return flip(j, 13); }},
      {"sector size", [](Bytes j) { return flip(j, 17); }},
      {"entry count", [](Bytes j) { return flip(j, 20); }},
      {"old length", [](Bytes j) { return flip(j, 25); }},
      {"new length", [](Bytes j) { return flip(j, 33); }},
      {"device", [](Bytes j) { return flip(j, 40); }},
      {"inode", [](Bytes j) { return flip(j, 48); }},
      {"checksum", [](Bytes j) { return flip(j, 60); }},
      {"header padding", [](Bytes j) { return flip(j, 1000); }},
      {"first block number", [](Bytes j) { return flip(j, 4096); }},
      {"first new-content checksum", [](Bytes j) { return flip(j, 4096 + 9); }},
      {"first old contents", [](Bytes j) { return flip(j, 4096 + 40 + 100); }},
      {"last byte", [](Bytes j) { return flip(j, j.size() - 1); }},
      {"header zeroed", [](Bytes j) {
         std::fill(j.begin(), j.begin() + 64, 0);
         return j;
       }},
      {"first page zeroed", [](Bytes j) {
         std::fill(j.begin(), j.begin() + 4096, 0);
         return j;
       }},
      {"second page zeroed", [](Bytes j) {
         std::fill(j.begin() + 4096, j.begin() + 8192, 0);
         return j;
       }},
      {"cut to half", [](Bytes j) {
         j.resize(j.size() / 2);
         return j;
       }},
      {"cut by a byte", [](Bytes j) {
         j.pop_back();
         return j;
       }},
      {"cut after its first entry", [](Bytes j) {
         j.resize(4096 + 8 + 8 * (bs() / 512) + bs());
         return j;
       }},
      {"a byte appended", [](Bytes j) {
         j.push_back(0);
         return j;
       }},
      {"all zeros", [](Bytes j) { return Bytes(j.size(), 0); }},
      {"empty", [](Bytes) { return Bytes{}; }},
      // Files of the user's that happen to bear the journal's name.
      {"a single V", [](Bytes) { return Bytes{'V'}; }},
      {"56 zeros, then notes", [](Bytes) {
         Bytes b(56, 0);
         for (const char c : std::string("my notes\n")) b.push_back(static_cast<std::uint8_t>(c));
         return b;
       }},
  };
  return d;
}

TEST_F(Recovery, AWholeJournalBesideAHalfWrittenFileRollsItBack) {
  for (const int v : kVersions) {
    SCOPED_TRACE("version " + std::to_string(v));
    version_ = v;
    crash(bc_fault_action::tear);
    ASSERT_NE(left_, files_.before);
    const Opened o = open_read(path_);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.bytes, files_.before);
    EXPECT_FALSE(fs::exists(journal_));
    ASSERT_EQ(o.notes.size(), 1u);
    EXPECT_TRUE(said(o, "undid an interrupted run")) << o.notes[0];
  }
}

// The previous release's journal of the same run differs from this one's
// only in its version and its checksums: the layout is the same.
TEST_F(Recovery, TheVersion2JournalOfARunHasThisReleasesLayout) {
  crash(bc_fault_action::tear);
  const Bytes v3 = hot_;
  version_ = 2;
  crash(bc_fault_action::tear);
  const Bytes& v2 = hot_;
  ASSERT_EQ(v2.size(), v3.size());
  const std::size_t head = 8 + 8 * (bs() / 512);
  std::vector<bool> differs_may(v3.size(), false);
  differs_may[8] = true;                                        // the version
  for (std::size_t i = 56; i < 64; ++i) differs_may[i] = true;  // the checksum
  for (std::size_t e = 4096; e < v3.size(); e += head + bs()) { // the new-content checksums
    for (std::size_t i = e + 8; i < e + head; ++i) differs_may[i] = true;
  }
  std::size_t sums_differ = 0;
  for (std::size_t i = 0; i < v3.size(); ++i) {
    if (!differs_may[i]) {
      ASSERT_EQ(v2[i], v3[i]) << "at byte " << i;
    } else if (v2[i] != v3[i]) {
      ++sums_differ;
    }
  }
  EXPECT_EQ(v2[8], 2);
  EXPECT_GT(sums_differ, kChanged.size() * (bs() / 512));  // the checksums are computed differently
}

// Half-written in the order of the blocks (the first write torn), or out of
// it: the file's blocks go out in one write, and a power cut may leave any
// part of it on the disk, here every changed block new but the first.
TEST_F(Recovery, ADamagedJournalBesideAHalfWrittenFileIsNeverRemovedUnapplied) {
  for (const int v : kVersions) {
    version_ = v;
    for (const bool in_order : {true, false}) {
      for (const Damage& d : damages()) {
        SCOPED_TRACE(std::string(d.what) + ", version " + std::to_string(v) + (in_order ? "" : ", out of order"));
        crash(bc_fault_action::tear);
        if (!in_order) {
          left_ = files_.before;
          for (std::size_t i = 1; i < kChanged.size() && kChanged[i] * bs() < left_.size(); ++i) {
            std::copy_n(files_.after.begin() + static_cast<std::ptrdiff_t>(kChanged[i] * bs()), bs(),
                        left_.begin() + static_cast<std::ptrdiff_t>(kChanged[i] * bs()));
          }
          write_bytes(path_, left_);
        }
        const Bytes damaged = d.make(hot_);
        write_bytes(journal_, damaged);
        const Opened o = open_read(path_);
        expect_safe(o, left_, damaged);
        // The file holds part of the run: only a rollback can make it sound, and
        // only a journal that checks out may do it.
        EXPECT_FALSE(o.ok && said(o, "removed")) << o.notes[0];
      }
    }
  }
}

// Damage can make an entry's old contents read as the block's new ones (a
// one-bit change of a block, and the one bit flipped in the journal): the
// file's written blocks then "hold their old contents", and only the new
// contents' checksums show that the write began.
bc_fault stop_at_second_write(bc_io_step step, long) {
  static int writes = 0;
  if (step == bc_io_step::journal_create) writes = 0;
  if (step == bc_io_step::file_write && ++writes == 2) return {bc_fault_action::stop, 0};
  return {};
}
TEST_F(Recovery, ADamagedJournalWhoseOldContentsAreTheNewOnesIsNotTakenAsProof) {
  fs::remove(journal_);
  write_bytes(path_, files_.before);
  ASSERT_TRUE(run_commit(path_, files_.after, stop_at_second_write));
  ASSERT_TRUE(fs::exists(journal_));
  const Bytes left = read_bytes(path_);
  ASSERT_NE(left, files_.before);  // the first run of blocks (3, 4, 5) is written, the rest is not
  bc_store_take_notes();
  Bytes damaged = read_bytes(journal_);
  const std::size_t head = 8 + 8 * (bs() / 512);
  for (std::size_t e = 0; e < 3; ++e) {
    std::copy_n(files_.after.begin() + static_cast<std::ptrdiff_t>(kChanged[e] * bs()), bs(),
                damaged.begin() + static_cast<std::ptrdiff_t>(4096 + e * (head + bs()) + head));
  }
  write_bytes(journal_, damaged);
  const Opened o = open_read(path_);
  EXPECT_FALSE(o.ok) << (o.notes.empty() ? "" : o.notes[0]);
  expect_safe(o, left, damaged);
}

TEST_F(Recovery, ADamagedJournalBesideAnUntouchedFileIsRemovedOnlyOnProofAndSaysSo) {
  struct Case {
    const char* what;
    bool removed;
  };
  // Removed when its header gives the number of entries, every one of them
  // is there and finds its old bytes in the file; kept when an entry or the
  // header is lost, since nothing then shows what the lost entries' blocks
  // hold.
  const std::vector<Case> cases = {
      {"checksum", true},           {"first new-content checksum", true}, {"last byte", false},
      {"cut by a byte", false},     {"cut to half", false},       {"cut after its first entry", false},
      {"first page zeroed", false},
      {"header zeroed", false},     {"second page zeroed", false}, {"first old contents", false},
      {"first block number", false}, {"all zeros", false},         {"empty", false},
      {"magic", false},             {"a single V", false},        {"56 zeros, then notes", false},
  };
  for (const int v : kVersions) {
    version_ = v;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(v));
      crash(bc_fault_action::stop);
      ASSERT_EQ(left_, files_.before);
      const auto d = std::find_if(damages().begin(), damages().end(),
                                  [&](const Damage& x) { return std::string(x.what) == c.what; });
      ASSERT_NE(d, damages().end());
      const Bytes damaged = d->make(hot_);
      write_bytes(journal_, damaged);
      const Opened o = open_read(path_);
      expect_safe(o, left_, damaged);
      EXPECT_EQ(o.ok, c.removed);
      if (c.removed) {
        ASSERT_EQ(o.notes.size(), 1u);
        EXPECT_EQ(o.notes[0].rfind(path_ + ": removed " + journal_ + ": ", 0), 0u) << o.notes[0];
      }
    }
  }
}

// The old contents of a block the run added lie past the old length, so
// they are zeros: a journal may end in a page of them, which is not a page
// that never reached the disk.
TEST_F(Recovery, AJournalEndingInThePaddingOfAnAddedBlockIsWhole) {
  for (const int added : {1, 3}) {
    SCOPED_TRACE(std::to_string(added) + " blocks added");
    files_.after = files_.before;
    files_.after.resize((40 + static_cast<std::size_t>(added)) * bs(), 0);
    files_.after[3 * bs() + 10] ^= 0xFF;
    crash(bc_fault_action::stop);
    ASSERT_EQ(left_, files_.before);
    // The journal's last, partial page holds only padding.
    ASSERT_NE(hot_.size() % 4096, 0u);
    ASSERT_TRUE(std::all_of(hot_.end() - static_cast<std::ptrdiff_t>(hot_.size() % 4096), hot_.end(),
                            [](std::uint8_t v) { return v == 0; }));
    Bytes damaged = hot_;
    damaged[56] ^= 0x40;  // the checksum only
    write_bytes(journal_, damaged);
    const Opened o = open_read(path_);
    expect_safe(o, left_, damaged);
    EXPECT_TRUE(o.ok) << (o.notes.empty() ? "" : o.notes[0]);
  }
}

TEST_F(Recovery, AFileChangedAfterAStopIsJudgedByItsContentsNotItsInode) {
  struct Change {
    const char* what;
    void (*act)(const std::string& path, const Files& f);
    enum { refused, untouched, rolled_back, finished } outcome;
  };
  const std::vector<Change> changes = {
      {"another file's bytes over the same inode",
       [](const std::string& p, const Files& f) {
         Bytes other = f.before;
         std::reverse(other.begin(), other.end());
         write_bytes(p, other);
       },
       Change::refused},
      {"emptied", [](const std::string& p, const Files&) { write_bytes(p, {}); }, Change::refused},
      {"removed and replaced by another file",
       [](const std::string& p, const Files& f) {
         fs::remove(p);
         Bytes other(f.before.size(), 0x20);
         write_bytes(p, other);
       },
       Change::refused},
      {"the backup copied back", [](const std::string& p, const Files& f) { write_bytes(p, f.before); },
       Change::untouched},
      {"the run's own result copied in", [](const std::string& p, const Files& f) { write_bytes(p, f.after); },
       Change::finished},
      {"left as the stop left it", [](const std::string&, const Files&) {}, Change::rolled_back},
  };
  for (const int v : kVersions) {
    version_ = v;
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(v));
      crash(bc_fault_action::tear);
      c.act(path_, files_);
      const Bytes file_then = read_bytes(path_);
      const Opened o = open_read(path_);
      switch (c.outcome) {
        case Change::refused:
          EXPECT_FALSE(o.ok);
          EXPECT_EQ(read_bytes(path_), file_then);
          EXPECT_EQ(read_bytes(journal_), hot_);
          EXPECT_TRUE(said(o, "no longer matches it")) << (o.notes.empty() ? "" : o.notes[0]);
          EXPECT_FALSE(said(o, "move it away"));  // a journal that checks out is never to be thrown away
          break;
        case Change::untouched:
        case Change::rolled_back:
          ASSERT_TRUE(o.ok);
          EXPECT_EQ(o.bytes, files_.before);
          EXPECT_FALSE(fs::exists(journal_));
          EXPECT_TRUE(said(o, c.outcome == Change::untouched ? "removed" : "undid an interrupted run"));
          break;
        case Change::finished:
          ASSERT_TRUE(o.ok);
          EXPECT_EQ(o.bytes, files_.after);
          EXPECT_FALSE(fs::exists(journal_));
          EXPECT_TRUE(said(o, "had finished"));
          break;
      }
      fs::remove(journal_);
    }
  }
}

TEST_F(Recovery, AFileAndItsJournalCopiedElsewhereAreStillRecovered) {
  crash(bc_fault_action::tear);
  const std::string other = fresh_dir("copied") + "/f.pnl";
  fs::copy_file(path_, other);
  fs::copy_file(journal_, other + "-journal");
  const Opened o = open_read(other);
  ASSERT_TRUE(o.ok) << (o.notes.empty() ? "" : o.notes[0]);
  EXPECT_EQ(o.bytes, files_.before);
  EXPECT_FALSE(fs::exists(other + "-journal"));
}

TEST_F(Recovery, AJournalOfThePreviousReleaseIsStillRecovered) {
  crash(bc_fault_action::tear);
  bcos::FileInfo info;
  int err = 0;
  ASSERT_TRUE(bcos::info_path(path_, true, &info, &err));
  const std::vector<std::size_t> blocks = {3, 4, 5, 17, 30, 39, 40};
  write_bytes(journal_, bcjr::version1(files_.before.data(), files_.before.size(), blocks, info));
  const Opened o = open_read(path_);
  ASSERT_TRUE(o.ok) << (o.notes.empty() ? "" : o.notes[0]);
  EXPECT_EQ(o.bytes, files_.before);
  EXPECT_FALSE(fs::exists(journal_));
  // Under the old rules a journal of another inode is not this file's.
  crash(bc_fault_action::tear);
  info.ino += 1;
  const Bytes foreign = bcjr::version1(files_.before.data(), files_.before.size(), blocks, info);
  write_bytes(journal_, foreign);
  expect_safe(open_read(path_), left_, foreign);

  // That release wrote its journal under its name as it went, so a stop
  // left one cut short beside a file not yet written: removed when its first
  // entry finds the old contents, kept when the file's first block is new.
  Bytes cut = bcjr::version1(files_.before.data(), files_.before.size(), blocks, info);
  cut.resize(56 + (4 + bs()) + 100);
  for (const bc_fault_action first_write : {bc_fault_action::stop, bc_fault_action::tear}) {
    const bool untouched = first_write == bc_fault_action::stop;
    SCOPED_TRACE(untouched ? "cut short, the file untouched" : "cut short, the file half written");
    crash(first_write);
    write_bytes(journal_, cut);
    const Opened c = open_read(path_);
    expect_safe(c, left_, cut);
    EXPECT_EQ(c.ok, untouched) << (c.notes.empty() ? "" : c.notes[0]);
  }
}

#ifdef _WIN32
VX_POSIX_ONLY_F(Recovery, AJournalIsAppliedOnlyWhenItsOwnerCouldHaveWrittenTheFile, "it gives files to other users (chown); Windows has ACLs instead")
#else
TEST_F(Recovery, AJournalIsAppliedOnlyWhenItsOwnerCouldHaveWrittenTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to give files to other users";
  // Planted by another user, or writable where the file is not.
  for (const bool planted : {true, false}) {
    SCOPED_TRACE(planted ? "another user's journal" : "a journal others may write");
    crash(bc_fault_action::tear);
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    if (planted) {
      ASSERT_EQ(::chown(journal_.c_str(), 4321, 4321), 0);
    } else {
      ASSERT_EQ(::chmod(journal_.c_str(), 0666), 0);
    }
    const Opened o = open_read(path_);
    expect_safe(o, left_, hot_);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(said(o, planted ? "written by another user" : "lets others write it")) << o.notes[0];
  }
}
#endif

#ifdef _WIN32
VX_POSIX_ONLY_F(Recovery, TheSuperusersStoppedRunOnAnotherUsersFileIsRecoveredByThatUser, "it forks and changes user (setuid)")
#else
TEST_F(Recovery, TheSuperusersStoppedRunOnAnotherUsersFileIsRecoveredByThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser";
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::chown(dir_.c_str(), kUser, kUser), 0);
  write_bytes(path_, files_.before);
  ASSERT_EQ(::chown(path_.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  g_first_write = bc_fault_action::tear;
  ASSERT_TRUE(run_commit(path_, files_.after, at_first_write));
  struct stat j{};
  ASSERT_EQ(::stat(journal_.c_str(), &j), 0);
  EXPECT_EQ(j.st_uid, kUser);
  EXPECT_EQ(j.st_gid, kUser);
  EXPECT_EQ(j.st_mode & 07777, 0600u);
  // The owner opens it: a child that has become the owner.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(3);
    std::int16_t h = -1;
    ::_exit(bc_store_open(path_.c_str(), kStoreRead, &h) == kStoreOk ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_bytes(path_), files_.before);
  EXPECT_FALSE(fs::exists(journal_));
}
#endif

TEST_F(Recovery, ANewFileIsNamedOnlyWhenWholeAndNothingIsLeftOtherwise) {
  struct Case {
    const char* what;
    bc_io_step step;
    bc_fault_action action;
  };
  const std::vector<Case> cases = {
      {"a write fails", bc_io_step::file_write, bc_fault_action::fail},
      {"a write is torn", bc_io_step::file_write, bc_fault_action::tear},
      {"the sync fails", bc_io_step::file_sync, bc_fault_action::fail},
      {"stopped before it is named", bc_io_step::file_link, bc_fault_action::stop},
  };
  static Case current;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir("new");
    const std::string path = dir + "/new.pnl";
    std::int16_t h = -1;
    ASSERT_EQ(bc_store_open(path.c_str(), kStoreCreate, &h), kStoreOk);
    EXPECT_FALSE(fs::exists(path));
    bc_store_set_image(h, files_.before.data(), files_.before.size());
    current = c;
    bc_set_fault_hook([](bc_io_step step, long) -> bc_fault {
      return step == current.step ? bc_fault{current.action, EIO} : bc_fault{};
    });
    EXPECT_NE(bc_store_commit(h), kStoreOk);
    bc_store_close_all();
    bc_set_fault_hook(nullptr);
    EXPECT_TRUE(fs::is_empty(dir));  // no file, under its name or another
  }
  const std::string path = fresh_dir("made") + "/new.pnl";
  std::int16_t h = -1;
  ASSERT_EQ(bc_store_open(path.c_str(), kStoreCreate, &h), kStoreOk);
  bc_store_set_image(h, files_.before.data(), files_.before.size());
  EXPECT_EQ(bc_store_commit(h), kStoreOk);
  EXPECT_EQ(bc_store_close(h), kStoreOk);
  EXPECT_EQ(read_bytes(path), files_.before);
#ifndef _WIN32  // a new file there takes its directory's ACL
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666 & ~mask));
#endif
}

// A journal of version v for the run that turns `a` into `b` (changing
// `blocks`), as that release wrote it beside the file at `path`.
Bytes journal_of(int v, const std::string& path, const Bytes& a, const Bytes& b, const std::vector<std::size_t>& blocks) {
  bcos::FileInfo info;
  int err = 0;
  bcos::info_path(path, true, &info, &err);
  if (v == 1) return bcjr::version1(a.data(), a.size(), blocks, info);
  if (v == 2) return bcjr::version2(a.data(), a.size(), b.data(), b.size(), blocks, info);
  bcjr::Plan plan;
  bcjr::plan(a.data(), a.size(), b.data(), b.size(), blocks, info, &plan);
  Bytes j;
  for (const bcos::Piece& piece : plan.pieces) j.insert(j.end(), piece.p, piece.p + piece.n);
  return j;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// Damage that leaves each remaining entry finding its old bytes, beside a
// file that holds part of the run: an entry's block number moved past the
// end of the file (where a block of zeros "holds" zeros), and a whole
// version-1 journal with a page lost. Kept, and the file refused.
TEST_F(Recovery, DamageThatOnlyLooksLikeProofKeepsTheJournal) {
  struct Case {
    const char* what;
    int version;
    Bytes before, after, left;
    std::vector<std::size_t> blocks;
    std::size_t at;           // the byte changed, or the first of a page zeroed
    bool page;
  };
  std::vector<Case> cases;
  {
    Bytes a = random_bytes(12 * bs(), 1);
    std::fill(a.begin() + static_cast<std::ptrdiff_t>(5 * bs()), a.begin() + static_cast<std::ptrdiff_t>(6 * bs()), 0);
    Bytes b = a;
    for (std::size_t i = 0; i < bs(); ++i) b[5 * bs() + i] = static_cast<std::uint8_t>(i * 7 + 1);
    b[2 * bs() + 7] ^= 1;
    Bytes left = a;  // block 5 written, block 2 not
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(5 * bs()), bs(), left.begin() + static_cast<std::ptrdiff_t>(5 * bs()));
    const std::size_t head = 8 + 8 * (bs() / 512);
    for (const int v : {3, 2, 1}) {
      const std::size_t second = v == 1 ? 56 + 4 + bs() : 4096 + head + bs();
      cases.push_back({"a block of zeros, its number moved past the end", v, a, b, left, {2, 5}, second, false});
    }
  }
  {
    Bytes a = random_bytes(12 * bs(), 3);
    Bytes b = a;
    for (const std::size_t k : {2, 3, 7, 11}) {
      for (std::size_t i = 0; i < bs(); ++i) b[k * bs() + i] ^= 0x5A;
    }
    Bytes left = a;  // written out of block order: block 3 alone
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(3 * bs()), bs(), left.begin() + static_cast<std::ptrdiff_t>(3 * bs()));
    cases.push_back({"a whole version-1 journal, a page zeroed", 1, a, b, left, {2, 3, 7, 11}, 4096, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", version " + std::to_string(c.version));
    write_bytes(path_, c.left);
    Bytes j = journal_of(c.version, path_, c.before, c.after, c.blocks);
    if (c.page) {
      std::fill(j.begin() + static_cast<std::ptrdiff_t>(c.at), j.begin() + static_cast<std::ptrdiff_t>(c.at + 4096), 0);
    } else {
      j[c.at] ^= 0x08;  // block 5 becomes 13
    }
    write_bytes(journal_, j);
    const Opened o = open_read(path_);
    EXPECT_FALSE(o.ok) << (o.notes.empty() ? "" : o.notes[0]);
    EXPECT_EQ(read_bytes(path_), c.left);
    EXPECT_EQ(read_bytes(journal_), j);
    fs::remove(journal_);
  }
}

// A block at the old end of a file grown by zeros reads the same before and
// after: its entry is there for the length, and it "holds its new contents"
// in an untouched file too. A journal damaged only in its checksum is
// removed beside that file.
TEST_F(Recovery, AFileGrownByZerosIsNotTakenForOneWritten) {
  Bytes a = random_bytes(10 * bs() + 300, 4);
  Bytes b = a;
  b.resize(12 * bs() + 100, 0);
  b[4 * bs() + 5] ^= 0x11;
  for (const int v : {3, 2}) {
    SCOPED_TRACE("version " + std::to_string(v));
    write_bytes(path_, a);
    Bytes j = journal_of(v, path_, a, b, {4, 10, 11, 12});
    j[56] ^= 0x40;
    write_bytes(journal_, j);
    const Opened o = open_read(path_);
    EXPECT_TRUE(o.ok) << (o.notes.empty() ? "" : o.notes[0]);
    EXPECT_EQ(read_bytes(path_), a);
    EXPECT_FALSE(fs::exists(journal_));
  }
}

#ifdef _WIN32
VX_POSIX_ONLY_F(Recovery, WhatAnOpenForUpdateRefusesIsFoundWithoutIt, "it uses a file without a name and chattr")
#else
// bc_update_refusal agrees with an open for update on a file with no name
// left (it has no journal) and on an append-only one (access() passes it).
TEST_F(Recovery, WhatAnOpenForUpdateRefusesIsFoundWithoutIt) {
  write_bytes(path_, files_.before);
  {
    const int fd = ::open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(bc_update_refusal(unnamed.c_str()), "");
    std::int16_t h = -1;
    EXPECT_EQ(bc_store_open(unnamed.c_str(), kStoreUpdate, &h), kStoreOk);
    if (h >= 0) bc_store_close(h);
    ::close(fd);
  }
  write_bytes(path_, files_.before);
  EXPECT_EQ(bc_update_refusal(path_.c_str()), "");
  if (std::system(("chattr +a '" + path_ + "' 2>/dev/null").c_str()) != 0) {
    bc_store_take_notes();
    GTEST_SKIP() << "chattr +a is not available here";
  }
  std::int16_t h = -1;
  EXPECT_EQ(bc_store_open(path_.c_str(), kStoreUpdate, &h), kStoreCannotOpen);
  EXPECT_EQ(bc_update_refusal(path_.c_str()), "Operation not permitted");
  EXPECT_EQ(std::system(("chattr -a '" + path_ + "'").c_str()), 0);
  bc_store_take_notes();
}
#endif

TEST_F(Recovery, AFileWithTwoNamesIsNotChangedInPlaceButIsStillReadAndRecovered) {
  crash(bc_fault_action::tear);
  const std::string other = dir_ + "/other-name.pnl";
  fs::create_hard_link(path_, other);
  std::int16_t h = -1;
  EXPECT_EQ(bc_store_open(path_.c_str(), kStoreUpdate, &h), kStoreCannotOpen);
  const std::vector<std::string> notes = bc_store_take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("has 2 names (hard links)"), std::string::npos) << notes[0];
  EXPECT_EQ(read_bytes(path_), left_);
  // Putting the old bytes back is right for every name.
  const Opened o = open_read(path_);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.bytes, files_.before);
  EXPECT_EQ(read_bytes(other), files_.before);
}

}  // namespace

// The sector checksums a journal records: this release's in each body the
// processor has, and the previous release's, which its journals still need.
struct SectorSum {
  std::string what;
  std::uint64_t (*sum)(const std::uint8_t*);
};
std::vector<SectorSum> sector_sums() {
  std::vector<SectorSum> v = {{"version 2", bcjr::sector_checksum_v2},
                              {"version 3, as used", [](const std::uint8_t* p) { return bcjr::sector_checksum(p); }},
                              {"version 3, portable", [](const std::uint8_t* p) {
                                 return bcjr::sector_checksum(p, bcjr::SumBody::portable);
                               }}};
  if (bcjr::has_body(bcjr::SumBody::sse2)) {
    v.push_back({"version 3, SSE2", [](const std::uint8_t* p) {
                   return bcjr::sector_checksum(p, bcjr::SumBody::sse2);
                 }});
  }
  if (bcjr::has_body(bcjr::SumBody::avx2)) {
    v.push_back({"version 3, AVX2", [](const std::uint8_t* p) {
                   return bcjr::sector_checksum(p, bcjr::SumBody::avx2);
                 }});
  }
  return v;
}

// The new-content checksum of a sector must tell it from the contents a
// damaged or stale sector would hold: every one-bit change, the top bit (or
// the lowest) changed in any two words, two words swapped, and one word made
// larger by as much as another is made smaller. Every variant of each sector
// must have a checksum of its own, in every body.
TEST(SectorChecksum, EveryNearNeighbourOfAStructuredSectorHasAChecksumOfItsOwn) {
  using Sector = std::array<std::uint8_t, 512>;
  std::vector<std::pair<const char*, Sector>> sectors(4);
  sectors[0].first = "zeros";
  sectors[1].first = "one attribute byte";
  sectors[1].second.fill(0x07);
  sectors[2].first = "text and attributes";
  for (std::size_t i = 0; i < 512; ++i) sectors[2].second[i] = i % 2 == 0 ? static_cast<std::uint8_t>('A' + i % 26) : 0x1F;
  sectors[3].first = "all ones";
  sectors[3].second.fill(0xFF);
  const auto word_add = [](Sector* s, std::size_t w, std::uint64_t d) {
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < 8; ++b) v |= std::uint64_t{(*s)[8 * w + b]} << (8 * b);
    v += d;
    for (std::size_t b = 0; b < 8; ++b) (*s)[8 * w + b] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  for (const auto& [name, original] : sectors) {
    std::vector<Sector> variants{original};
    for (std::size_t bit = 0; bit < 512 * 8; ++bit) {
      Sector s = original;
      s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      variants.push_back(s);
    }
    for (std::size_t i = 0; i < 64; ++i) {
      for (std::size_t j = i + 1; j < 64; ++j) {
        for (const std::size_t byte : {7u, 0u}) {  // the top bit, the lowest bit
          Sector s = original;
          s[8 * i + byte] ^= byte == 7 ? 0x80 : 0x01;
          s[8 * j + byte] ^= byte == 7 ? 0x80 : 0x01;
          variants.push_back(s);
        }
        Sector moved = original;
        word_add(&moved, i, 1);
        word_add(&moved, j, ~std::uint64_t{0});
        variants.push_back(moved);
      }
    }
    for (std::size_t i = 0; i + 1 < 64; ++i) {
      Sector s = original;
      std::swap_ranges(s.begin() + 8 * i, s.begin() + 8 * i + 8, s.begin() + 8 * i + 8);
      if (s != original) variants.push_back(s);
    }
    std::sort(variants.begin(), variants.end());
    variants.erase(std::unique(variants.begin(), variants.end()), variants.end());
    for (const SectorSum& f : sector_sums()) {
      std::vector<std::uint64_t> sums;
      for (const Sector& s : variants) sums.push_back(f.sum(s.data()));
      std::sort(sums.begin(), sums.end());
      EXPECT_EQ(std::adjacent_find(sums.begin(), sums.end()), sums.end())
          << name << ", " << f.what << ": two contents share a checksum";
    }
  }
}

// Every body of this release's checksums gives the portable body's value, on
// random sectors and on structured ones (each byte value throughout, one bit
// set or clear at many positions, a ramp of bytes, ramps of 32- and 64-bit
// words, a word of ones at every position), and on spans made of them.
TEST(SectorChecksum, EveryBodyGivesThePortableValue) {
  using Sector = std::array<std::uint8_t, 512>;
  std::vector<Sector> sectors;
  std::mt19937_64 rng(19);
  for (int n = 0; n < 2000; ++n) {
    Sector s;
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    sectors.push_back(s);
  }
  for (int v = 0; v < 256; ++v) {
    Sector s;
    s.fill(static_cast<std::uint8_t>(v));
    sectors.push_back(s);
  }
  for (std::size_t bit = 0; bit < 512 * 8; bit += 7) {
    Sector s{};
    s[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    sectors.push_back(s);
    s.fill(0xFF);
    s[bit / 8] = static_cast<std::uint8_t>(~(1u << (bit % 8)));
    sectors.push_back(s);
  }
  Sector ramp;
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i);
  sectors.push_back(ramp);
  for (const std::size_t width : {4u, 8u}) {
    Sector words{};
    for (std::size_t i = 0; i < 512 / width; ++i) {
      for (std::size_t b = 0; b < width; ++b) {
        words[i * width + b] = static_cast<std::uint8_t>((i * 0x01010101u) >> (8 * (b % 4)));
      }
    }
    sectors.push_back(words);
  }
  for (std::size_t w = 0; w < 64; ++w) {
    Sector s{};
    for (std::size_t b = 0; b < 8; ++b) s[8 * w + b] = 0xFF;
    sectors.push_back(s);
  }
  const std::vector<SectorSum> sums = sector_sums();
  for (std::size_t i = 0; i < sectors.size(); ++i) {
    const std::uint64_t want = bcjr::sector_checksum(sectors[i].data(), bcjr::SumBody::portable);
    for (const SectorSum& f : sums) {
      if (f.what == "version 2") continue;
      ASSERT_EQ(f.sum(sectors[i].data()), want) << f.what << ", sector " << i;
    }
  }
  // The whole-journal checksum's 2048-byte spans: four of the sectors above
  // side by side, each in every place.
  for (const bcjr::SumBody body : {bcjr::SumBody::sse2, bcjr::SumBody::avx2}) {
    if (!bcjr::has_body(body)) continue;
    for (std::size_t i = 0; i + 3 < sectors.size(); ++i) {
      std::array<std::uint8_t, 2048> span;
      for (std::size_t k = 0; k < 4; ++k) {
        std::copy(sectors[i + k].begin(), sectors[i + k].end(), span.begin() + static_cast<std::ptrdiff_t>(512 * k));
      }
      ASSERT_EQ(bcjr::span_checksum(span.data(), body), bcjr::span_checksum(span.data(), bcjr::SumBody::portable))
          << (body == bcjr::SumBody::avx2 ? "AVX2" : "SSE2") << ", span " << i;
    }
  }
}

// The checksums of each version are pinned to the values its journals were
// written with: the previous release's (version 2) as that release computed
// them, this release's as its journals now hold them. A change to either
// would leave journals already on a disk unrecognised.
TEST(JournalFormat, EachVersionsChecksumsAreTheOnesItsJournalsWereWrittenWith) {
  std::array<std::uint8_t, 512> zeros{}, ramp{};
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i);
  struct Known {
    const char* what;
    std::uint64_t got;
    std::uint64_t want;
  };
  // A run on a file of six blocks that changes blocks 1 and 4 and adds block 6.
  const std::size_t b = bs();
  Bytes before(6 * b), after;
  std::uint32_t x = 12345;
  for (auto& v : before) v = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  after = before;
  after.resize(7 * b);
  const std::vector<std::size_t> blocks = {1, 4, 6};
  std::uint32_t y = 999;
  for (const std::size_t blk : blocks) {
    for (std::size_t i = 0; i < b; ++i) {
      after[blk * b + i] = static_cast<std::uint8_t>((y = y * 1103515245u + 12345u) >> 16);
    }
  }
  const bcos::FileInfo info{};
  const Bytes v2 = bcjr::version2(before.data(), before.size(), after.data(), after.size(), blocks, info);
  bcjr::Plan plan;
  bcjr::plan(before.data(), before.size(), after.data(), after.size(), blocks, info, &plan);
  Bytes v3;
  for (const bcos::Piece& p : plan.pieces) v3.insert(v3.end(), p.p, p.p + p.n);
  const auto checksum_field = [](const Bytes& j) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{j.at(56 + i)} << (8 * i);
    return v;
  };
  const std::vector<Known> known = {
      {"version 2, a sector of zeros", bcjr::sector_checksum_v2(zeros.data()), 0x35963F55EF8E1599ULL},
      {"version 2, a ramp", bcjr::sector_checksum_v2(ramp.data()), 0xCF4561EA17E4C74AULL},
      {"version 2, the journal", checksum_field(v2), 0xA2B1A65815C47C06ULL},
      {"version 3, a sector of zeros", bcjr::sector_checksum(zeros.data()), 0xEC56A52E2C2678E2ULL},
      {"version 3, a ramp", bcjr::sector_checksum(ramp.data()), 0x1DB02A796CF6CF3EULL},
      {"version 3, the journal", checksum_field(v3), 0x48EEE365AE39A6A9ULL},
  };
  for (const Known& k : known) EXPECT_EQ(k.got, k.want) << k.what << std::hex << ": 0x" << k.got;
}

namespace {

// A file's bytes: `blocks` whole blocks and `tail` bytes more, from `seed`.
Bytes random_file(std::size_t blocks, std::size_t tail, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(blocks * bs() + tail);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// The blocks whose bytes differ between two file images, zeros past the
// end of either but a block past one end always differing.
std::vector<std::size_t> differing(const Bytes& a, const Bytes& b) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k * bs() < std::max(a.size(), b.size()); ++k) {
    const auto part = [k](const Bytes& x) { return x.size() > k * bs() ? std::min(bs(), x.size() - k * bs()) : 0; };
    if (part(a) != part(b) || !std::equal(a.begin() + static_cast<std::ptrdiff_t>(k * bs()),
                                          a.begin() + static_cast<std::ptrdiff_t>(k * bs() + part(a)),
                                          b.begin() + static_cast<std::ptrdiff_t>(k * bs()))) {
      out.push_back(k);
    }
  }
  return out;
}

}  // namespace

// A commit's journal is written from the old contents read back from the
// file, a few blocks at a time, keeping only the candidates that differ: it
// must hold byte for byte what the plan of those blocks holds, whatever the
// lengths and however the candidates fall across the reads. Undoing from it
// puts the old file back, but only from the journal that was written.
TEST(JournalWrite, TheJournalReadFromTheFileIsThePlanOfTheBlocksThatDiffer) {
  struct Case {
    const char* what;
    Bytes before;
    Bytes after;
    std::vector<std::size_t> candidates;
  };
  std::vector<Case> cases;
  {
    Case c{"grown past a short last block", random_file(40, 100, 1), {}, {}};
    c.after = c.before;
    c.after.resize(42 * bs());
    for (const std::size_t k : {3u, 4u, 5u, 17u}) c.after[k * bs() + 9] ^= 0x5A;
    c.candidates = {2, 3, 4, 5, 17, 39, 40, 41};  // 2 and 39 written as they were
    cases.push_back(c);
  }
  {
    Case c{"shortened to a short last block", random_file(60, 0, 2), {}, {}};
    c.after = c.before;
    c.after.resize(50 * bs() + 7);
    c.after[bs() * 12] ^= 1;
    c.candidates = {12, 13};
    for (std::size_t k = 50; k < 60; ++k) c.candidates.push_back(k);
    cases.push_back(c);
  }
  {
    Case c{"every third of 200 blocks, all written", random_file(200, 0, 3), {}, {}};
    c.after = c.before;
    for (std::size_t k = 0; k < 200; ++k) {
      c.candidates.push_back(k);
      if (k % 3 == 0) c.after[k * bs() + bs() - 1] ^= 0x80;
    }
    cases.push_back(c);
  }
  {
    Case c{"written but nothing differs", random_file(5, 0, 4), {}, {0, 1, 2, 3, 4}};
    c.after = c.before;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir("stream");
    const std::string path = dir + "/f.pnl";
    const std::string jpath = path + "-journal";
    write_bytes(path, c.before);
    int err = 0;
    const int fd = bcos::open_file(path, true, false, &err);
    ASSERT_GE(fd, 0);
    bcos::FileInfo info;
    ASSERT_TRUE(bcos::info_fd(fd, &info, &err));
    std::vector<std::size_t> changed;
    bcos::FileInfo journal;
    ASSERT_TRUE(bcjr::write_changed(fd, c.before.size(), c.after.data(), c.after.size(), c.candidates, jpath, info,
                                    &changed, &journal));
    const std::vector<std::size_t> want = differing(c.before, c.after);
    EXPECT_EQ(changed, want);
    if (want.empty()) {
      EXPECT_FALSE(fs::exists(jpath));
      bcos::close_quietly(fd);
      continue;
    }
    bcjr::Plan plan;
    bcjr::plan(c.before.data(), c.before.size(), c.after.data(), c.after.size(), want, info, &plan);
    Bytes planned;
    for (const bcos::Piece& p : plan.pieces) planned.insert(planned.end(), p.p, p.p + p.n);
    const Bytes written = read_bytes(jpath);
    EXPECT_TRUE(written == planned) << written.size() << " bytes written, " << planned.size() << " planned";

    // The same journal when the old contents are read into places lent one
    // block each, apart and out of address order: a full pass of them, fewer
    // (smaller passes), and too few (a buffer of its own instead).
    for (const std::size_t lent_count :
         {bcjr::kStreamBlocks, bcjr::kStreamBlocks - 1, bcjr::kStreamBlocks / 2 - 1}) {
      SCOPED_TRACE(lent_count);
      std::vector<Bytes> places(lent_count, Bytes(bs() + 3, 0xEE));
      std::vector<std::uint8_t*> lent;
      for (std::size_t k = lent_count; k-- > 0;) lent.push_back(places[k].data() + 1);
      const std::string other = fresh_dir("stream-lent") + "/f.pnl-journal";
      std::vector<std::size_t> lent_changed;
      bcos::FileInfo lent_journal;
      ASSERT_TRUE(bcjr::write_changed(fd, c.before.size(), c.after.data(), c.after.size(), c.candidates, other, info,
                                      &lent_changed, &lent_journal, lent.data(), lent.size()));
      EXPECT_EQ(lent_changed, want);
      EXPECT_TRUE(read_bytes(other) == planned);
      // Nothing is read outside the places; the first is used when enough
      // were lent for a pass of these candidates.
      for (const Bytes& place : places) EXPECT_TRUE(place.front() == 0xEE && place[bs() + 1] == 0xEE);
      const std::size_t pass = std::min(bcjr::kStreamBlocks, c.candidates.size());
      const Bytes untouched(bs(), 0xEE);
      EXPECT_EQ(2 * lent_count >= pass, !std::equal(untouched.begin(), untouched.end(), places.back().begin() + 1));
    }

    // The file half written as a failed commit leaves it.
    write_bytes(path, c.after);
    // A journal put in its place is not applied...
    const Bytes kept = read_bytes(jpath);
    fs::rename(jpath, jpath + ".kept");
    write_bytes(jpath, kept);
    EXPECT_FALSE(bcjr::undo(jpath, journal, fd, &err));
    EXPECT_TRUE(read_bytes(path) == c.after);
    // ... the one written is.
    fs::rename(jpath + ".kept", jpath);
    EXPECT_TRUE(bcjr::undo(jpath, journal, fd, &err)) << bcos::reason(err);
    EXPECT_TRUE(read_bytes(path) == c.before);
    bcos::close_quietly(fd);
  }
}

namespace {

bc_fault refuse_every_step(bc_io_step, long) { return {bc_fault_action::fail, ENOSPC}; }

}  // namespace

// A run of the file read into places apart: byte for byte the run, however
// many places (more than one system call takes) and wherever it starts; a
// run past the end of the file fails, and a step the seam refuses reads
// nothing.
TEST(SpreadRead, EachPlaceGetsItsPartOfTheRunOrTheReadFails) {
  const std::string path = fresh_dir("spread") + "/f.bin";
  const Bytes file = random_file(100, 17, 9);  // 100 blocks and 17 bytes
  write_bytes(path, file);
  int err = 0;
  const int fd = bcos::open_file(path, false, false, &err);
  ASSERT_GE(fd, 0);
  struct Case {
    std::size_t count, each, at;
    bool ok;
  };
  const Case cases[] = {
      {1, 2048, 0, true},
      {150, 1000, 3, true},              // more places than one call takes
      {100, 2048, 17, true},             // ends at the last byte
      {100, 2048, 18, false},            // one byte past it
      {3, 7, file.size() - 21, true},
      {2, 7, file.size() - 7, false},    // the second place lies past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.each) + " at " + std::to_string(c.at));
    std::vector<Bytes> places(c.count, Bytes(c.each + 2, 0xEE));
    std::vector<std::uint8_t*> to;
    for (std::size_t k = c.count; k-- > 0;) to.push_back(places[k].data() + 1);
    err = 0;
    ASSERT_EQ(bcos::read_spread_step(bc_io_step::file_read, fd, to.data(), to.size(), c.each, c.at, &err), c.ok);
    if (!c.ok) {
      EXPECT_NE(err, 0);
      continue;
    }
    for (std::size_t k = 0; k < c.count; ++k) {
      const std::uint8_t* want = file.data() + c.at + k * c.each;
      ASSERT_TRUE(std::equal(want, want + c.each, to[k])) << "place " << k;
      const Bytes& place = places[c.count - 1 - k];
      ASSERT_TRUE(place.front() == 0xEE && place.back() == 0xEE) << "outside place " << k;
    }
  }
  std::vector<Bytes> places(2, Bytes(16, 0xEE));
  std::uint8_t* to[] = {places[0].data(), places[1].data()};
  bc_set_fault_hook(refuse_every_step);
  EXPECT_FALSE(bcos::read_spread_step(bc_io_step::file_read, fd, to, 2, 16, 0, &err));
  bc_set_fault_hook(nullptr);
  EXPECT_EQ(err, ENOSPC);
  EXPECT_TRUE(places[0] == Bytes(16, 0xEE) && places[1] == Bytes(16, 0xEE));
  bcos::close_quietly(fd);
}

namespace {

// Every step from the second write of the file on fails: the first write
// reaches the file, and the rollback cannot put it back.
int g_file_writes = 0;
bc_fault after_first_write(bc_io_step step, long) {
  if (step == bc_io_step::file_write && ++g_file_writes == 1) return {};
  if (g_file_writes >= 1 && step != bc_io_step::image_read) return {bc_fault_action::fail, EIO};
  return {};
}

}  // namespace

// A commit whose rollback failed leaves its journal for the next opening;
// the store it failed in then writes nothing more, since the file no longer
// holds the old contents a second journal would be made from.
TEST_F(Recovery, AStoreWhoseRollbackFailedCommitsNothingMore) {
  write_bytes(path_, files_.before);
  std::int16_t h = -1;
  ASSERT_EQ(bc_store_open(path_.c_str(), kStoreUpdate, &h), kStoreOk);
  bc_store_set_image(h, files_.after.data(), files_.after.size());
  g_file_writes = 0;
  bc_set_fault_hook(after_first_write);
  EXPECT_EQ(bc_store_commit(h), kStoreWriteFailed);
  bc_set_fault_hook(nullptr);
  ASSERT_TRUE(fs::exists(journal_));
  const Bytes half = read_bytes(path_);
  EXPECT_FALSE(half == files_.before);
  bc_store_take_notes();
  EXPECT_EQ(bc_store_commit(h), kStoreWriteFailed);
  const std::vector<std::string> notes = bc_store_take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("an earlier commit could not be undone"), std::string::npos) << notes[0];
  EXPECT_TRUE(read_bytes(path_) == half);
  bc_store_close_all();
  const Opened o = open_read(path_);
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.bytes == files_.before);
  EXPECT_TRUE(said(o, "undid an interrupted run"));
  EXPECT_FALSE(fs::exists(journal_));
}
