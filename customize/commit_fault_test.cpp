// A run that is stopped, torn or refused by the operating system at any step
// of writing the panel file leaves it as it was before the run, or (once the
// journal is gone) as the finished run made it; never anything in between,
// and never a journal behind. The runs are made in this process through the
// store's fault hook, which sees every journal and file step; fsync itself is
// skipped (the hook still sees it) to keep the sweeps fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "customize/driver.h"
#include "customize/testing/panel_fixture.h"
#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::ends_with;
using testkit::journal_exists;

using panelfix::Bytes;
using panelfix::Panel;
using panelfix::record;

constexpr const char kWriteError[] = "Error writing panel file\n";

// 600 panels over many blocks. Every fourth has a control record whose
// attribute bytes break its runs when recoloured, so it grows and moves, and
// the file gains a block; every fortieth has two field-table groups as well.
Bytes make_fixture(const std::string& path, std::vector<std::string>* changed = nullptr) {
  const Bytes ctl_in = record(panelfix::kControlSize, 0x07, {{9, 0xFF}, {181, 0}, {182, 0}, {201, 0xF7}});
  const Bytes attr_in = {0x07, 0x00, 0x17, 0x12, 0x07, 0x07, 0x07, 0x07, 0x07, 0x80};
  std::vector<Panel> panels;
  for (int i = 0; i < 600; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "P%03d", i);
    if (i % 4 == 0) {
      Panel p{name, {'p'}, ctl_in, {{'a', attr_in}}, {{0, record(40, 0x07, {{20, 0xFF}})}}, {}};
      if (i % 40 == 0) {
        p.groups = {panelfix::full_group(panelfix::kFirstGroup, 1, 0x07),
                    panelfix::full_group(panelfix::kFirstGroup + 1, 1, 0x17)};
      }
      panels.push_back(p);
      if (changed != nullptr) changed->push_back(name);
    } else {
      panels.push_back({name, {'x', 1, 2, 3}, {}, {}, {}, {}});
    }
  }
  panelfix::make_file(path, panels);
  return testkit::read_bytes(path);
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// vxcustom on `path` with `rules`, in this process, its output captured.
Outcome run(const std::string& path, const std::vector<std::string>& rules) {
  std::vector<std::string> words{"vxcustom", path};
  words.insert(words.end(), rules.begin(), rules.end());
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = vxcustom_run(static_cast<int>(argv.size()), argv.data(), -1, nullptr);
  Outcome o{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return o;
}

// The file as the next program to open it finds it: an interrupted run
// undone. Also gives the notes that opening made.
Bytes reopened(const std::string& path, std::vector<std::string>* notes = nullptr) {
  pf_init();
  Bytes bytes;
  EXPECT_EQ(pf_load_image(path.c_str(), &bytes), 0);
  const std::vector<std::string> n = pf_take_notes();
  if (notes != nullptr) *notes = n;
  return bytes;
}

// ---- The fault hook ----

// The plan of one run: which step (counting journal and file steps only,
// from 1) gets which fault, and what the run's steps were.
struct Plan {
  long at = 0;  // 0: none
  bc_fault fault{};
  bool from_then_on = false;  // the fault repeats at every later step too
  std::vector<bc_io_step> seen;
};
Plan g_plan;

bc_fault planned(bc_io_step step, long /*seq*/) {
  if (step == bc_io_step::image_read) return {};
  g_plan.seen.push_back(step);
  const long n = static_cast<long>(g_plan.seen.size());
  if (n == g_plan.at || (g_plan.from_then_on && g_plan.at != 0 && n > g_plan.at)) return g_plan.fault;
  return {};
}

class CommitFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testkit::temp_path("faults.pnl");
    before_ = make_fixture(path_, &changed_);
    bc_set_sync_skip(true);
    // The finished run, and the steps it takes.
    g_plan = Plan{};
    bc_set_fault_hook(planned);
    const Outcome o = run(path_, rules_);
    bc_set_fault_hook(nullptr);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    steps_ = g_plan.seen;
    after_ = testkit::read_bytes(path_);
    ASSERT_GT(after_.size(), before_.size());  // a block was added
    ASSERT_FALSE(journal_exists(path_));
  }
  void TearDown() override {
    bc_set_fault_hook(nullptr);
    bc_set_sync_skip(false);
    pf_init();
  }
  // Runs with the plan, then ends the "process" as a crash would: every
  // descriptor closed with the hook still in force, so nothing more reaches
  // the file.
  Outcome run_with(const Plan& plan) {
    testkit::write_bytes(path_, before_);
    g_plan = plan;
    bc_set_fault_hook(planned);
    const Outcome o = run(path_, rules_);
    pf_init();
    bc_set_fault_hook(nullptr);
    return o;
  }
  // The number of the first step of kind s.
  long first(bc_io_step s) const {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i] == s) return static_cast<long>(i + 1);
    }
    return 0;
  }
  // The journal's removal is the commit point.
  long commit_point() const { return first(bc_io_step::journal_remove); }
  long first_write() const { return first(bc_io_step::file_write); }

  std::string path_;
  Bytes before_;
  Bytes after_;
  std::vector<std::string> changed_;
  std::vector<bc_io_step> steps_;
  const std::vector<std::string> rules_{"w***", "r***"};
};

TEST_F(CommitFaults, TheRunJournalsWritesAndCommitsInThatOrder) {
  const long commit = commit_point();
  ASSERT_GT(commit, 0);
  // Before the journal is made the file's old contents are only read.
  const long made = first(bc_io_step::journal_create);
  ASSERT_GT(made, 1);
  for (long k = 1; k < made; ++k) EXPECT_EQ(steps_[static_cast<std::size_t>(k - 1)], bc_io_step::file_read) << k;
  EXPECT_LT(made, first(bc_io_step::journal_write));
  // The journal is named only once it is whole and synced, and its name is
  // made durable before the file is touched.
  EXPECT_LT(first(bc_io_step::journal_sync), first(bc_io_step::journal_link));
  EXPECT_LT(first(bc_io_step::journal_link), first(bc_io_step::dir_sync));
  EXPECT_LT(first(bc_io_step::dir_sync), first(bc_io_step::file_write));
  EXPECT_LT(first(bc_io_step::file_sync), commit);
  // The removal needs no sync of its own: a journal that comes back finds the
  // file finished.
  EXPECT_EQ(std::count(steps_.begin(), steps_.end(), bc_io_step::dir_sync), 1);
  EXPECT_EQ(steps_.at(static_cast<std::size_t>(commit)), bc_io_step::file_close);
  EXPECT_EQ(steps_.back(), bc_io_step::file_close);
}

TEST_F(CommitFaults, AStopOrATornWriteAtAnyStepLeavesTheFileBeforeOrAfterTheRun) {
  const long named = first(bc_io_step::journal_link);
  const long last_change = first(bc_io_step::file_sync) - 1;  // the last write or length change
  for (long k = 1; k <= static_cast<long>(steps_.size()); ++k) {
    const bc_io_step step = steps_[static_cast<std::size_t>(k - 1)];
    std::vector<bc_fault_action> actions{bc_fault_action::stop};
    if (step == bc_io_step::journal_write || step == bc_io_step::file_write) actions.push_back(bc_fault_action::tear);
    for (const bc_fault_action a : actions) {
      SCOPED_TRACE("step " + std::to_string(k) + (a == bc_fault_action::tear ? " torn" : " stopped"));
      Plan plan;
      plan.at = k;
      plan.fault = {a, 0};
      run_with(plan);
      const Bytes left = testkit::read_bytes(path_);
      std::vector<std::string> notes;
      const Bytes found = reopened(path_, &notes);
      // Nothing written yet: as before. Everything written: the next opening
      // finds the run finished and keeps it. Between: rolled back.
      if (k <= first_write()) {
        EXPECT_EQ(found, before_);
      } else if (k > last_change) {
        EXPECT_EQ(found, after_);
      } else {
        EXPECT_TRUE(found == before_ || found == after_);
      }
      EXPECT_FALSE(journal_exists(path_));
      // A journal that was named is dealt with, and that is said; one that
      // never got its name left nothing to say.
      if (k > named && k <= commit_point()) {
        ASSERT_EQ(notes.size(), 1u);
        const bool rolled_back = left != found;
        EXPECT_NE(notes[0].find(rolled_back ? "undid an interrupted run" : "removed " + path_ + "-journal"),
                  std::string::npos)
            << notes[0];
      } else {
        EXPECT_TRUE(notes.empty()) << notes[0];
      }
    }
  }
}

TEST_F(CommitFaults, EveryFailedStepGivesExit1AndTheFileAsBeforeOrAfterTheCommit) {
  const long commit = commit_point();
  for (long k = 1; k <= static_cast<long>(steps_.size()); ++k) {
    for (const int error : {EIO, ENOSPC}) {
      SCOPED_TRACE("step " + std::to_string(k) + " fails with " + std::to_string(error));
      Plan plan;
      plan.at = k;
      plan.fault = {bc_fault_action::fail, error};
      const Outcome o = run_with(plan);
      EXPECT_EQ(o.status, kExitFailed);
      // One line on standard error names the file and the reason, and says
      // truly whether the changes were made.
      EXPECT_NE(o.err.find("vxcustom: " + path_ + ": "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find(std::strerror(error)), std::string::npos) << o.err;
      if (k > commit) {
        EXPECT_EQ(o.out.find(kWriteError), std::string::npos) << o.out;
        EXPECT_NE(o.err.find("the changes are in the file"), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("nothing was changed"), std::string::npos) << o.err;
      } else {
        EXPECT_TRUE(ends_with(o.out, kWriteError)) << o.out;
        EXPECT_NE(o.err.find("nothing was changed"), std::string::npos) << o.err;
      }
      EXPECT_EQ(testkit::read_bytes(path_), k > commit ? after_ : before_);
      EXPECT_FALSE(journal_exists(path_));
    }
  }
}

TEST_F(CommitFaults, ARollbackThatFailsTooLeavesTheJournalAndTheNextOpenRepairs) {
  // The first write of the file goes through; from the second step on every
  // step fails, the rollback's too.
  Plan plan;
  plan.at = first_write() + 1;
  plan.fault = {bc_fault_action::fail, EIO};
  plan.from_then_on = true;
  const Outcome o = run_with(plan);
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_TRUE(ends_with(o.out, kWriteError)) << o.out;
  EXPECT_NE(o.err.find(path_ + "-journal"), std::string::npos) << o.err;  // says where the undo waits
  ASSERT_TRUE(journal_exists(path_));
  std::vector<std::string> notes;
  EXPECT_EQ(reopened(path_, &notes), before_);
  EXPECT_FALSE(journal_exists(path_));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], path_ + ": undid an interrupted run: its old contents were put back from " + path_ +
                          "-journal, which was removed");
}

TEST_F(CommitFaults, ReadErrorsNeverEndInSuccess) {
  // Every block read that the run makes from the file's image fails in turn.
  struct Reads {
    long at = 0;
    long seen = 0;
  };
  static Reads reads;
  auto fail_kth = [](bc_io_step step, long /*seq*/) -> bc_fault {
    if (step != bc_io_step::image_read) return {};
    return ++reads.seen == reads.at ? bc_fault{bc_fault_action::fail, EIO} : bc_fault{};
  };
  reads = Reads{};
  testkit::write_bytes(path_, before_);
  bc_set_fault_hook(fail_kth);
  run(path_, rules_);
  bc_set_fault_hook(nullptr);
  const long total = reads.seen;
  ASSERT_GT(total, 10);
  int field_table_failures = 0;
  for (long k = 1; k <= total; ++k) {
    SCOPED_TRACE("read " + std::to_string(k));
    testkit::write_bytes(path_, before_);
    reads = Reads{k, 0};
    bc_set_fault_hook(fail_kth);
    const Outcome o = run(path_, rules_);
    bc_set_fault_hook(nullptr);
    pf_init();
    EXPECT_EQ(o.status, kExitFailed) << o.out;
    field_table_failures += o.out.find("Error reading field table record\n") != std::string::npos;
    EXPECT_FALSE(journal_exists(path_));
    // What was committed is the panels finished before the failure: sound.
    std::vector<std::string> problems;
    EXPECT_EQ(pf_verify(path_.c_str(), &problems), 0) << (problems.empty() ? "" : problems.front());
  }
  EXPECT_GT(field_table_failures, 0);
}

#ifdef _WIN32
VX_POSIX_ONLY_F(CommitFaults, AStopSignalDuringTheRunRollsBackAndExits128PlusTheSignal, "it raises POSIX signals in the process; Windows has console events instead")
#else
TEST_F(CommitFaults, AStopSignalDuringTheRunRollsBackAndExits128PlusTheSignal) {
  // The signal comes while the file is being written, or between two panels.
  for (const bc_io_step when : {bc_io_step::file_write, bc_io_step::image_read}) {
    SCOPED_TRACE(static_cast<int>(when));
    static bc_io_step raise_at;
    static bool raised;
    raise_at = when;
    raised = false;
    auto raise_once = [](bc_io_step step, long /*seq*/) -> bc_fault {
      if (step == raise_at && !raised) {
        raised = true;
        std::raise(SIGTERM);
      }
      return {};
    };
    testkit::write_bytes(path_, before_);
    pf_catch_signals();
    bc_set_fault_hook(raise_once);
    const Outcome o = run(path_, rules_);
    bc_set_fault_hook(nullptr);
    pf_init();
    EXPECT_EQ(o.status, kExitSignalBase + SIGTERM) << o.out << o.err;
    EXPECT_EQ(testkit::read_bytes(path_), before_);
    EXPECT_FALSE(journal_exists(path_));
  }
  pf_catch_signals();  // forgets the last signal
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
}
#endif

#ifdef _WIN32
VX_POSIX_ONLY_F(CommitFaults, AStopSignalAfterTheCommitPointLetsTheRunEndAsItWould, "it raises POSIX signals in the process; Windows has console events instead")
#else
TEST_F(CommitFaults, AStopSignalAfterTheCommitPointLetsTheRunEndAsItWould) {
  // A whole run, and one whose sixth panel fails (its first five committed).
  for (const int max_panels : {-1, 5}) {
    SCOPED_TRACE(max_panels);
    static bool raised;
    raised = false;
    testkit::write_bytes(path_, before_);
    pf_catch_signals();
    bc_set_fault_hook([](bc_io_step step, long) -> bc_fault {
      if (step == bc_io_step::file_close && !raised) {  // the journal is gone: committed
        raised = true;
        std::raise(SIGTERM);
      }
      return {};
    });
    std::vector<const char*> argv{"vxcustom", path_.c_str(), "w***", "r***"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = vxcustom_run(static_cast<int>(argv.size()), argv.data(), max_panels, nullptr);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    bc_set_fault_hook(nullptr);
    pf_init();
    EXPECT_TRUE(raised);
    EXPECT_EQ(status, max_panels < 0 ? kExitOk : kExitFailed) << err;
    EXPECT_EQ(err.find("nothing was changed"), std::string::npos) << err;
    if (max_panels < 0) {
      EXPECT_EQ(testkit::read_bytes(path_), after_);
    }
    EXPECT_NE(testkit::read_bytes(path_), before_);
  }
  pf_catch_signals();  // forgets the signal
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
}
#endif

// ---- What lies under the journal's name ----

// A hot journal, as a crash at the file's first write leaves it: before the
// write, or (torn) in the middle of it.
[[maybe_unused]] Bytes crash_after_first_write(const std::string& path, const Bytes& before, bool torn = false) {
  testkit::write_bytes(path, before);
  g_plan = Plan{};
  static bool tear;
  tear = torn;
  bc_set_fault_hook([](bc_io_step step, long) -> bc_fault {
    if (step == bc_io_step::file_write) return {tear ? bc_fault_action::tear : bc_fault_action::stop, 0};
    return {};
  });
  run(path, {"w***", "r***"});
  pf_init();
  bc_set_fault_hook(nullptr);
  return testkit::read_bytes(path + "-journal");
}

TEST_F(CommitFaults, AFileChangedByAnotherProgramDuringTheRunIsNotWrittenOver) {
  // The other program ignores the lock. It acts at a step of the run: a block
  // read before the commit, the commit's reading of the old contents, and
  // the syncs of the journal and its directory, the slow part of a commit,
  // after which the file is written.
  struct Change {
    const char* what;
    void (*act)(const std::string& path);
  };
  static std::string target;
  static void (*action)(const std::string&);
  static bc_io_step when;
  const std::vector<Change> changes = {
      {"shortened", [](const std::string& p) { std::filesystem::resize_file(p, 2048); }},
      {"lengthened", [](const std::string& p) { std::filesystem::resize_file(p, 64 * 2048); }},
#ifndef _WIN32  // a file open there cannot be renamed over
      {"replaced", [](const std::string& p) {
         const std::string other = p + ".new";
         testkit::write_bytes(other, Bytes(2048, ' '));
         std::filesystem::rename(other, p);
       }},
#endif
  };
  const std::pair<bc_io_step, const char*> steps[] = {{bc_io_step::image_read, "a block read"},
                                                      {bc_io_step::file_read, "the old contents' read"},
                                                      {bc_io_step::journal_sync, "the journal's sync"},
                                                      {bc_io_step::dir_sync, "the directory's sync"}};
  for (const auto& [step, step_name] : steps) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(c.what) + " at " + step_name);
      // What the other program leaves, as the file must then hold it.
      testkit::write_bytes(path_, before_);
      c.act(path_);
      const Bytes left = testkit::read_bytes(path_);

      testkit::write_bytes(path_, before_);
      target = path_;
      action = c.act;
      when = step;
      static bool done;
      done = false;
      bc_set_fault_hook([](bc_io_step at, long) -> bc_fault {
        if (at == when && !done) {
          done = true;
          action(target);
        }
        return {};
      });
      const Outcome o = run(path_, rules_);
      bc_set_fault_hook(nullptr);
      pf_init();
      EXPECT_TRUE(done);
      EXPECT_EQ(o.status, kExitFailed);
      EXPECT_TRUE(ends_with(o.out, kWriteError)) << o.out;
      EXPECT_NE(o.err.find("changed by another program"), std::string::npos) << o.err;
      // Neither blamed on the disk nor called unchanged.
      EXPECT_EQ(o.err.find("Input/output error"), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("nothing was changed"), std::string::npos) << o.err;
      EXPECT_EQ(testkit::read_bytes(path_), left);
      EXPECT_FALSE(journal_exists(path_));
    }
  }
}

// An undo that put the old contents back but could not remove the journal
// (a folder the user may not write) says that it undid the run: a reader
// goes on with the file as it was, a writer stops, and the next opening that
// can remove the journal does.
TEST_F(CommitFaults, AnUndoWhoseJournalCannotBeRemovedSaysTheRunWasUndone) {
  auto no_removal = [](bc_io_step step, long) -> bc_fault {
    return step == bc_io_step::journal_remove ? bc_fault{bc_fault_action::fail, EACCES} : bc_fault{};
  };
  auto undone_but_kept = [&](const std::string& err) {
    EXPECT_NE(err.find("undid an interrupted run"), std::string::npos) << err;
    EXPECT_NE(err.find("which cannot be removed: " + std::string(std::strerror(EACCES))), std::string::npos) << err;
    EXPECT_EQ(err.find("that failed"), std::string::npos) << err;
    EXPECT_EQ(testkit::read_bytes(path_), before_);
    EXPECT_TRUE(journal_exists(path_));
  };

  crash_after_first_write(path_, before_, true);
  ASSERT_NE(testkit::read_bytes(path_), before_);
  bc_set_fault_hook(no_removal);
  std::vector<std::string> notes;
  EXPECT_EQ(reopened(path_, &notes), before_);  // a reader
  bc_set_fault_hook(nullptr);
  std::string said;
  for (const std::string& n : notes) said += n + "\n";
  undone_but_kept(said);

  crash_after_first_write(path_, before_, true);
  bc_set_fault_hook(no_removal);
  const Outcome o = run(path_, rules_);  // a writer
  bc_set_fault_hook(nullptr);
  pf_init();
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_TRUE(ends_with(o.out, "Failed to open panel file\n")) << o.out;
  undone_but_kept(o.err);

  EXPECT_EQ(reopened(path_), before_);
  EXPECT_FALSE(journal_exists(path_));
}

TEST_F(CommitFaults, AFileInUseIsWaitedForWithinTheBoundThenRefused) {
  Outcome o;
  {
    const testkit::LockHolder reader(path_, false);  // a reader holds it
    ASSERT_TRUE(reader.held());
    bc_set_lock_wait(200);
    o = run(path_, rules_);
    bc_set_lock_wait(5000);
  }
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_TRUE(ends_with(o.out, "Failed to open panel file\n")) << o.out;
  EXPECT_NE(o.err.find("in use"), std::string::npos) << o.err;
  EXPECT_EQ(testkit::read_bytes(path_), after_);  // as the set-up's run left it
}

}  // namespace

namespace {

#ifdef _WIN32
VX_POSIX_ONLY(JournalName, TooLongForTheFileSystemRefusesUpdateButNotReading,
              "wine passes names to a Linux file system and reports its name limit as other errors")
#else
TEST(JournalName, TooLongForTheFileSystemRefusesUpdateButNotReading) {
  // A name of 250 bytes is allowed; with "-journal" it is not.
  const std::string dir = testkit::temp_path("long-names");
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/" + std::string(250, 'n');
  const std::string made = dir + "/short.pnl";  // neither can a file be made there
  const Bytes before = make_fixture(made);
  std::filesystem::rename(made, path);
  const Outcome o = run(path, {"w***", "r***"});
  pf_init();
  EXPECT_EQ(o.status, kExitFailed);
  EXPECT_TRUE(ends_with(o.out, "Failed to open panel file\n")) << o.out;
  EXPECT_NE(o.err.find("journal"), std::string::npos) << o.err;
  EXPECT_EQ(testkit::read_bytes(path), before);
  Bytes read;
  EXPECT_EQ(pf_load_image(path.c_str(), &read), 0);
  EXPECT_EQ(read, before);
  pf_take_notes();
}
#endif

}  // namespace

namespace {

#ifdef _WIN32
VX_POSIX_ONLY_F(CommitFaults, AHotJournalThatCannotBeRolledBackRefusesTheFileForReadersToo, "it runs the reader as another user through setpriv and a shell")
#else
TEST_F(CommitFaults, AHotJournalThatCannotBeRolledBackRefusesTheFileForReadersToo) {
  crash_after_first_write(path_, before_, true);
  const Bytes half_done = testkit::read_bytes(path_);
  ASSERT_NE(half_done, before_);
  // A user who may read the file but not write it: the superuser runs the
  // reader as an ordinary user, anyone else takes the write permission away.
  const std::string dir = std::filesystem::path(path_).parent_path();
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  std::filesystem::permissions(path_, std::filesystem::perms(0644));
  std::filesystem::permissions(path_ + "-journal", std::filesystem::perms(0644));
  if (::geteuid() != 0) std::filesystem::permissions(path_, std::filesystem::perms(0444));
  const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const auto r = testkit::run_program(
      "/bin/sh", {"-c", as_user + "\"$0\" check \"$1\" 2>&1; echo status $?", testkit::built("tools/vxpanel"), path_});
  std::filesystem::permissions(path_, std::filesystem::perms(0644));
  EXPECT_NE(r.out.find(path_ + "-journal"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::read_bytes(path_), half_done);  // never read as if it were sound, never changed
  ASSERT_TRUE(journal_exists(path_));
  // Whoever may write it undoes the run.
  std::vector<std::string> notes;
  EXPECT_EQ(reopened(path_, &notes), before_);
  EXPECT_FALSE(journal_exists(path_));
}
#endif

}  // namespace
