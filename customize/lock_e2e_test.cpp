// The built programs side by side on one panel file: runs that overlap wait
// for each other, a reader never sees a run half done, a killed run is undone
// by the next opening, and failures of the world around the file (a full
// standard output, a directory where no journal can be made) are never
// reported as success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "customize/driver.h"
#include "customize/testing/panel_fixture.h"
#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"

#ifdef _WIN32
namespace {
// Each of these runs the programs from a POSIX shell script (flock, kill,
// /dev/full, setpriv, pipes); the Windows tests of locks and interrupted
// runs are the operating-system layer's own and CommitFaults'.
constexpr const char* kWhy = "it drives the programs from a POSIX shell script";
VX_POSIX_ONLY(Locking, OverlappingRunsTakeTurnsAndGiveWhatTheyGiveOneAfterTheOther, kWhy)
VX_POSIX_ONLY(Locking, ARunRacingALoadOntoTheFileGivesOneOrderOrTheOther, kWhy)
VX_POSIX_ONLY(Locking, AReaderNeverSeesARunHalfDone, kWhy)
VX_POSIX_ONLY(Locking, ARunKilledAtAnyMomentIsUndoneByTheNextOpening, kWhy)
VX_POSIX_ONLY(Failures, AFullStandardOutputIsExit1, kWhy)
VX_POSIX_ONLY(Failures, ADirectoryWhereNoJournalCanBeMadeLeavesTheFileAsItWas, kWhy)
VX_POSIX_ONLY(Failures, AReaderGoneAwayIsExit1AndTheFileKeepsTheRunsChanges, kWhy)
VX_POSIX_ONLY(Failures, AFileWithTwoNamesIsNotChangedInPlace, kWhy)
}  // namespace
#else
namespace {

using testkit::ends_with;
using testkit::journal_exists;

using panelfix::Bytes;
using panelfix::Panel;
using panelfix::record;

// Rules whose order matters: white→red then red→green makes white green.
const std::vector<std::string> kA = {"w***", "r***"};
const std::vector<std::string> kB = {"r***", "g***"};

// 400 panels, every other one with records to recolour: a run long enough to
// be caught in the middle.
Bytes make_fixture(const std::string& path) {
  const Bytes ctl = record(panelfix::kControlSize, 0x07, {{9, 0xFF}, {181, 0}, {182, 0}, {201, 0x47}});
  const Bytes attr = {0x07, 0x00, 0x47, 0x12, 0x07, 0x04, 0x04, 0x07, 0x07, 0x80};
  std::vector<Panel> panels;
  for (int i = 0; i < 400; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "L%03d", i);
    if (i % 2 == 0) {
      panels.push_back({name, {'p'}, ctl, {{'a', attr}}, {{0, record(40, 0x04, {{20, 0xFF}})}}, {}});
    } else {
      panels.push_back({name, {'x', 1}, {}, {}, {}, {}});
    }
  }
  panelfix::make_file(path, panels);
  return testkit::read_bytes(path);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string command(const std::string& path, const std::vector<std::string>& rules) {
  std::string c = quoted(testkit::built("customize/vxcustom")) + " " + quoted(path);
  for (const std::string& r : rules) c += " " + quoted(r);
  return c;
}

testkit::RunResult shell(const std::string& script) { return testkit::run_program("/bin/sh", {"-c", script}); }

// The bytes of `start` after the runs of `rule_lists`, one after the other.
Bytes applied(const Bytes& start, const std::vector<std::vector<std::string>>& rule_lists) {
  const std::string path = testkit::temp_path("sequential.pnl");
  testkit::write_bytes(path, start);
  for (const auto& rules : rule_lists) {
    const auto r = shell(command(path, rules) + " >/dev/null");
    EXPECT_EQ(r.status, 0);
  }
  return testkit::read_bytes(path);
}

// Starts commands `first` and `second` on `path` while a reader holds the
// file, so that both wait for it and then race; gives their exit statuses
// ("0 0" when both completed) after anything they wrote to standard error.
std::string race(const std::string& path, const std::string& first, const std::string& second) {
  const std::string script = "flock -s " + quoted(path) + " sleep 0.2 & sleep 0.05; " + first +
                             " 2>&1 >/dev/null & a=$!; " + second +
                             " 2>&1 >/dev/null & b=$!; wait $a; ra=$?; wait $b; rb=$?; echo $ra $rb";
  return shell(script).out;
}

TEST(Locking, OverlappingRunsTakeTurnsAndGiveWhatTheyGiveOneAfterTheOther) {
  const std::string path = testkit::temp_path("overlap.pnl");
  const Bytes before = make_fixture(path);
  const Bytes ab = applied(before, {kA, kB});
  const Bytes ba = applied(before, {kB, kA});
  ASSERT_NE(ab, ba);
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    testkit::write_bytes(path, before);
    const std::string out = race(path, command(path, kA), command(path, kB));
    EXPECT_TRUE(ends_with(out, "0 0\n")) << out;
    const Bytes after = testkit::read_bytes(path);
    EXPECT_TRUE(after == ab || after == ba);
    EXPECT_FALSE(journal_exists(path));
  }
}

TEST(Locking, ARunRacingALoadOntoTheFileGivesOneOrderOrTheOther) {
  const std::string path = testkit::temp_path("race-load.pnl");
  const Bytes before = make_fixture(path);
  // The text to load is another file's: the fixture recoloured once.
  const Bytes other = applied(before, {kB});
  const std::string other_path = testkit::temp_path("race-other.pnl");
  testkit::write_bytes(other_path, other);
  const std::string text = testkit::temp_path("race-other.txt");
  const std::string vxpanel = quoted(testkit::built("tools/vxpanel"));
  ASSERT_EQ(shell(vxpanel + " dump " + quoted(other_path) + " >" + quoted(text)).status, 0);
  // A load lays the records out afresh: what it gives on its own.
  const std::string fresh = testkit::temp_path("race-fresh.pnl");
  ASSERT_EQ(shell(vxpanel + " load " + quoted(text) + " " + quoted(fresh)).status, 0);
  const Bytes loaded = testkit::read_bytes(fresh);
  const Bytes loaded_then_run = applied(loaded, {kA});
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    testkit::write_bytes(path, before);
    const std::string out = race(path, vxpanel + " load " + quoted(text) + " " + quoted(path), command(path, kA));
    EXPECT_TRUE(ends_with(out, "0 0\n")) << out;
    const Bytes after = testkit::read_bytes(path);
    // Loaded, then recoloured; or recoloured, then replaced by the load.
    EXPECT_TRUE(after == loaded_then_run || after == loaded);
    EXPECT_FALSE(journal_exists(path));
  }
}

TEST(Locking, AReaderNeverSeesARunHalfDone) {
  const std::string path = testkit::temp_path("reader.pnl");
  make_fixture(path);
  // Runs back to back, and checks of the file among them.
  const std::string checker = quoted(testkit::built("tools/vxpanel")) + " check " + quoted(path);
  const std::string script = "( i=0; while [ $i -lt 12 ]; do " + command(path, kA) + " >/dev/null; " +
                             command(path, kB) + " >/dev/null; i=$((i+1)); done ) & w=$!; bad=0; n=0; " +
                             "while kill -0 $w 2>/dev/null; do " + checker +
                             " >/dev/null 2>&1 || bad=$((bad+1)); n=$((n+1)); done; wait $w; echo $bad $n";
  const auto r = shell(script);
  int bad = -1;
  int checks = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d", &bad, &checks), 2) << r.out;
  EXPECT_EQ(bad, 0) << "of " << checks << " checks";
  EXPECT_GT(checks, 0);
}

TEST(Locking, ARunKilledAtAnyMomentIsUndoneByTheNextOpening) {
  const std::string path = testkit::temp_path("killed.pnl");
  const Bytes before = make_fixture(path);
  const Bytes after = applied(before, {kA});
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    testkit::write_bytes(path, before);
    const std::string delay = "0.00" + std::to_string(trial % 10);
    shell("{ " + command(path, kA) + " >/dev/null & p=$!; sleep " + delay + "; kill -KILL $p; wait $p; } 2>/dev/null");
    pf_init();
    Bytes found;
    ASSERT_EQ(pf_load_image(path.c_str(), &found), 0);
    pf_take_notes();
    EXPECT_TRUE(found == before || found == after);
    EXPECT_FALSE(journal_exists(path));
  }
}

TEST(Failures, AFullStandardOutputIsExit1) {
  const std::string path = testkit::temp_path("full.pnl");
  const Bytes before = make_fixture(path);
  const auto r = shell(command(path, kA) + " >/dev/full 2>/dev/null; echo $?");
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(testkit::read_bytes(path), applied(before, {kA}));  // the file as the run left it
}

TEST(Failures, ADirectoryWhereNoJournalCanBeMadeLeavesTheFileAsItWas) {
  const std::string dir = testkit::temp_path("locked-dir");
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/screens.pnl";
  const Bytes before = make_fixture(path);
  std::filesystem::permissions(path, std::filesystem::perms(0666));
  std::filesystem::permissions(dir, std::filesystem::perms(0555));
  // The superuser may write any directory: run as an ordinary user then.
  const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const auto r = shell(as_user + command(path, kA) + " 2>&1; echo status $?");
  std::filesystem::permissions(dir, std::filesystem::perms(0755));
  EXPECT_NE(r.out.find("Error writing panel file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vxcustom: " + path + "-journal: Permission denied"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::read_bytes(path), before);
  EXPECT_FALSE(journal_exists(path));
}


TEST(Failures, AReaderGoneAwayIsExit1AndTheFileKeepsTheRunsChanges) {
  const std::string path = testkit::temp_path("pipe.pnl");
  const Bytes before = make_fixture(path);
  // The reader has gone before the run writes its output: the failed write is
  // said, never a death by SIGPIPE with the changes already in the file.
  const auto says = shell("exec 4>&1; { " + command(path, kA) + " 2>&4; echo status $? >&4; } | true");
  EXPECT_NE(says.out.find("vxcustom: standard output: Broken pipe"), std::string::npos) << says.out;
  EXPECT_NE(says.out.find("status 1\n"), std::string::npos) << says.out;
  EXPECT_EQ(testkit::read_bytes(path), applied(before, {kA}));  // the file as the run left it
  EXPECT_FALSE(journal_exists(path));
}

TEST(Failures, AFileWithTwoNamesIsNotChangedInPlace) {
  const std::string path = testkit::temp_path("named-twice.pnl");
  const Bytes before = make_fixture(path);
  std::filesystem::create_hard_link(path, path + ".backup");
  const auto r = shell(command(path, kA) + " 2>&1; echo status $?");
  EXPECT_NE(r.out.find("Failed to open panel file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vxcustom: " + path + ": has 2 names (hard links)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(testkit::read_bytes(path), before);
  EXPECT_EQ(testkit::read_bytes(path + ".backup"), before);
}

}  // namespace
#endif
