// vxpanel on whatever a path names, on several files at once, and with the
// command-line conventions users expect: a path that is no panel file is
// refused at once, in bounded time and memory, and left as it was; load
// never replaces a file with a text cut short, and writes in place, keeping
// the file's mode and owner, never through one of several names; each of
// several files is done and named.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/ut.h"
#include "recmgr/testing/testkit.h"
#include "tools/testing/testrun.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using toolrun::Outcome;
using toolrun::vxpanel;
using Words = std::vector<std::string>;

std::string sample() { return testkit::built("examples/sample.pnl"); }

std::string fresh_dir(const std::string& name) {
  const std::string d = testkit::temp_path(name);
  fs::create_directories(d);
  return d;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t lines_of(const std::string& s) {
  std::size_t n = 0;
  for (const char c : s) n += c == '\n';
  return n;
}

// What a path names, as far as a run could change it: kind, size, inode,
// modification time (devices: kind and device number only, since others
// write to them).
std::string what_is(const std::string& path) {
#ifdef _WIN32
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return "absent";
  std::string s = std::to_string(static_cast<int>(st.type()));
  if (st.type() != fs::file_type::regular) return s;
  return s + " " + std::to_string(fs::file_size(path)) + " " +
         std::to_string(fs::last_write_time(path).time_since_epoch().count());
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_rdev);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return s;
  return s + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
#endif
}

// The dump of the sample, as text load takes.
std::string sample_text() {
  const Outcome d = vxpanel({"dump", sample()});
  EXPECT_EQ(d.status, 0) << d.err;
  return d.out;
}

// ---- Any path ----

// The most memory a refusal may take beyond what checking the small sample
// takes: nothing of the refused path is held.
constexpr long kRefusalSlackKib = 16 * 1024;
constexpr double kRefusalSeconds = 2.0;

// Whether a run's peak memory was read. On POSIX it always is, and a peak
// of 0 there fails the test. Under wine on a busy machine the peak of a
// process that has just ended is now and then lost (read as 0), and such a
// run's memory is not compared.
bool weighed(const Outcome& r) {
#ifdef _WIN32
  return r.peak_kib > 0;
#else
  EXPECT_GT(r.peak_kib, 0);
  return true;
#endif
}

// The yardstick of a refusal's memory: vxpanel check on the sample, run
// again (a few times at most) when its peak was lost.
Outcome sample_check() {
  Outcome r = vxpanel({"check", sample()});
  for (int again = 0; again < 4 && !weighed(r); ++again) r = vxpanel({"check", sample()});
  return r;
}

TEST(VxpanelPaths, WhatIsNoPanelFileIsRefusedAtOnceByEveryCommandAndLeftAlone) {
  const std::string dir = fresh_dir("kinds");
  const std::string text = dir + "/sample.txt";
  write_text(text, sample_text());
  struct Kind {
    const char* what;
    std::string path;
    const char* panel_reason;  // the reason given for it as a panel file
    const char* text_reason;   // and as the text of a load; nullptr: a text it may be
  };
  std::vector<Kind> kinds{
      {"a directory", dir + "/folder", "is a directory", "is a directory, not a text to load"},
      {"a file over 250 blocks", dir + "/long.pnl", "is longer than 250 blocks",
       "the line is longer than any record needs"},
      {"a sparse 1 GiB file", dir + "/sparse.pnl", "is longer than 250 blocks",
       "the line is longer than any record needs"},
#ifndef _WIN32  // FIFOs and these devices are POSIX's; links there need a privilege
      {"a FIFO", dir + "/fifo", "is a FIFO", nullptr},
      {"/dev/null", "/dev/null", "is a device", "the text is empty"},
      {"/dev/zero", "/dev/zero", "is a device", "the line is longer than any record needs"},
      {"a link to a directory", dir + "/link", "is a directory", "is a directory, not a text to load"},
#endif
  };
  fs::create_directory(kinds[0].path);
  testkit::write_bytes(kinds[1].path, Bytes(250 * 2048 + 1, 0x20));
  write_text(kinds[2].path, "");
  fs::resize_file(kinds[2].path, std::uintmax_t{1} << 30);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(kinds[3].path.c_str(), 0600), 0);
  fs::create_directory_symlink(kinds[0].path, kinds[6].path);
#endif

  const Outcome base = sample_check();
  ASSERT_EQ(base.status, 0);
  const std::string out = dir + "/out.pnl";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    const std::vector<std::pair<Words, const char*>> runs{
        {{"check", k.path}, k.panel_reason},
        {{"list", k.path}, k.panel_reason},
        {{"palette", k.path}, k.panel_reason},
        {{"preview", k.path, "wnnb", "rnnb"}, k.panel_reason},
        {{"dump", k.path}, k.panel_reason},
        {{"load", text, k.path}, k.panel_reason},  // as the file to build
        {{"load", k.path, out}, k.text_reason},    // as the text
    };
    for (const auto& [args, reason] : runs) {
      if (reason == nullptr) continue;
      SCOPED_TRACE(args[0] + " " + args[1]);
      const std::string before = what_is(k.path);
      const std::set<std::string> names = entries(dir);
      const Outcome r = vxpanel(args, {}, 10);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(has(r.err, "vxpanel: " + k.path + ":") && has(r.err, reason)) << r.err;
      EXPECT_EQ(lines_of(r.err), 1U) << r.err;
      EXPECT_LT(r.seconds, kRefusalSeconds);
      if (weighed(base) && weighed(r)) {
        EXPECT_LT(r.peak_kib, base.peak_kib + kRefusalSlackKib) << "base " << base.peak_kib;
      }
      EXPECT_EQ(what_is(k.path), before);
      EXPECT_EQ(entries(dir), names);  // no journal, no file built
    }
  }
  fs::remove(kinds[2].path);
}

#ifdef _WIN32
VX_POSIX_ONLY(VxpanelPaths, ALinkToASoundFileWorksAsTheFile, "making a symbolic link needs a privilege on Windows")
#else
TEST(VxpanelPaths, ALinkToASoundFileWorksAsTheFile) {
  const std::string dir = fresh_dir("link");
  const std::string file = dir + "/sample.pnl";
  const std::string link = dir + "/link.pnl";
  fs::copy_file(sample(), file);
  fs::create_symlink(file, link);
  for (const Words& args : {Words{"check"}, Words{"list"}, Words{"palette"}, Words{"dump"}, Words{"preview"}}) {
    SCOPED_TRACE(args[0]);
    auto with = [&](const std::string& path) {
      Words w = args;
      w.push_back(path);
      if (args[0] == "preview") w.insert(w.end(), {"wnnb", "rnnb"});
      return w;
    };
    const Outcome a = vxpanel(with(file));
    Outcome b = vxpanel(with(link));
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    for (std::size_t at; (at = b.out.find(link)) != std::string::npos;) b.out.replace(at, link.size(), file);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, "");
  }
}
#endif

// ---- load ----

TEST(VxpanelLoad, ATextCutShortOrEmptyNeverReplacesTheFile) {
  const std::string dir = fresh_dir("cut");
  const std::string target = dir + "/screens.pnl";
  fs::copy_file(sample(), target);
  const Bytes before = testkit::read_bytes(target);
  const std::string whole = sample_text();
  const std::size_t end_line = whole.rfind("\nend ");
  ASSERT_NE(end_line, std::string::npos);
  // The earlier dump's form: no closing line, the count in the first line.
  const std::string old_form = whole.substr(0, end_line + 1);
  const std::size_t third = whole.find("\nrecord ", whole.find("\nrecord ", whole.find("\nrecord ") + 1) + 1);

  struct Case {
    const char* what;
    std::string text;
    Words flags;
    const char* says;
  } const cases[] = {
      {"empty", "", {}, "the text is empty"},
      {"only blank lines and comments", "\n# nothing\n\n", {}, "the text is empty"},
      {"without its closing line", old_form, {}, "without its closing line \"end N records\""},
      {"cut at a record boundary", whole.substr(0, third + 1), {}, "it may have been cut short"},
      {"cut inside a record", whole.substr(0, third + 20), {}, ""},
      {"a closing line with another count", old_form + "end 21 records\n", {},
       "the closing line gives 21 records, but the text holds 22"},
      {"text after the closing line", whole + "record \"ABCDEF\" packed 1\n  00\n", {}, "text after the closing line"},
      {"cut, loaded as partial", whole.substr(0, third + 1), {"--partial"}, "but its first line gives 22"},
      {"empty, loaded as partial", "", {"--partial"}, "the text holds no record"},
      {"cut, loaded as partial, without the count line", whole.substr(whole.find('\n') + 1, third - whole.find('\n')),
       {"--partial"}, "its first line does not give the number of records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = dir + "/in.txt";
    write_text(text, c.text);
    Words args{"load"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {text, target});
    const Outcome r = vxpanel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "vxpanel: " + text)) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_EQ(testkit::read_bytes(target), before);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"in.txt", "screens.pnl"}));
  }
  // The earlier dump's whole text loads when asked for.
  const std::string text = dir + "/in.txt";
  write_text(text, old_form);
  const Outcome p = vxpanel({"load", "--partial", text, target});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(vxpanel({"dump", target}).out, whole);
  // So does the earlier dump of an empty file: its first line alone.
  write_text(text, "# panel file: 0 records\n");
  const Outcome empty = vxpanel({"load", "--partial", text, target});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(has(vxpanel({"check", target}).out, "0 records")) << vxpanel({"check", target}).out;
}

// What load refuses to replace, and what it takes: one case a line, each
// run from a shell in a fresh folder holding the sample as screens.pnl, its
// text as in.txt and notes.txt, a file that is no panel file.
#ifdef _WIN32
VX_POSIX_ONLY(VxpanelLoad, ItRefusesToOverwriteWhatItShouldNot, "each case is a POSIX shell script (ln -s, mkfifo, pipes, head)")
#else
TEST(VxpanelLoad, ItRefusesToOverwriteWhatItShouldNot) {
  const std::string vx = testkit::built("tools/vxpanel");
  const std::string text = sample_text();
  struct Case {
    const char* what;
    std::string script;  // run by sh in the folder; $VX is vxpanel
    int status;
    const char* says;        // a part of standard error ("" for none)
    const char* changed;     // the file that then differs from the start, or ""
  } const cases[] = {
      {"the text as its own target", "$VX load in.txt in.txt", 1, "in.txt and in.txt are the same file", ""},
      {"the target through a link", "ln -s in.txt link && $VX load in.txt link", 1, "are the same file", ""},
      {"the target as standard input", "$VX load - in.txt < in.txt", 1,
       "standard input and in.txt are the same file", ""},
      {"a file that is no panel file", "$VX load in.txt notes.txt", 1,
       "notes.txt: not replaced: it exists and is not a panel file (", ""},
      {"the same, with --force", "$VX load --force in.txt notes.txt", 0, "", "notes.txt"},
      {"an empty file", ": > empty.pnl && $VX load in.txt empty.pnl", 0, "", "empty.pnl"},
      {"a panel file", "$VX load in.txt screens.pnl", 0, "", "screens.pnl"},
      {"a folder that is not there", "$VX load in.txt no/such.pnl", 1,
       "vxpanel: no/such.pnl: could not be created: No such file or directory\n", ""},
      {"a pipe", "$VX dump screens.pnl | sed 's/^# .*//' | $VX load - new.pnl && $VX dump new.pnl | cmp - in.txt", 0, "",
       "new.pnl"},
      {"a FIFO", "mkfifo f && ($VX dump screens.pnl > f &) && $VX load f new.pnl && $VX dump new.pnl | cmp - in.txt", 0, "",
       "new.pnl"},
      {"a pipe cut short", "head -c 3000 in.txt | $VX load - screens.pnl", 1,
       "standard input:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir("refuse");
    fs::copy_file(sample(), dir + "/screens.pnl");
    write_text(dir + "/in.txt", text);
    write_text(dir + "/notes.txt", "my notes\n");
    const Bytes pnl = testkit::read_bytes(dir + "/screens.pnl");
    const std::string changed = c.changed;
    const Outcome r = toolrun::run("/bin/sh", {"-c", c.script}, {{"VX", vx.c_str()}}, 30, dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(lines_of(r.err), 1U) << r.err;
    }
    EXPECT_EQ(testkit::read_bytes(dir + "/screens.pnl") == pnl, changed != "screens.pnl");
    EXPECT_EQ(toolrun::slurp(dir + "/in.txt"), text);
    EXPECT_EQ(toolrun::slurp(dir + "/notes.txt") == "my notes\n", changed != "notes.txt");
    if (!changed.empty()) {
      EXPECT_EQ(vxpanel({"dump", dir + "/" + changed}).out, text);  // what was built holds the text
    }
  }
}
#endif

TEST(VxpanelLoad, DumpLoadDumpGivesTheSameText) {
  const std::string dir = fresh_dir("trip");
  const std::string text = dir + "/sample.txt";
  const std::string built = dir + "/again.pnl";
  const std::string first = sample_text();
  write_text(text, first);
  const Outcome l = vxpanel({"load", text, built});
  ASSERT_EQ(l.status, 0) << l.err;
  const Outcome d = vxpanel({"dump", built});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out, first);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"again.pnl", "sample.txt"}));

  // The largest file: 250 blocks, 36 index blocks, more than the block cache
  // holds at once while the copy is built.
  const std::string largest = dir + "/largest.pnl";
  ASSERT_EQ(toolrun::run(testkit::built("bench/vxgen"), {"--max", largest}).status, 0);
  const Outcome big = vxpanel({"dump", largest});
  ASSERT_EQ(big.status, 0) << big.err;
  write_text(text, big.out);
  const Outcome lb = vxpanel({"load", text, built});
  ASSERT_EQ(lb.status, 0) << lb.err;
  EXPECT_EQ(vxpanel({"dump", built}).out, big.out);
  EXPECT_EQ(vxpanel({"check", built}).status, 0);
}

#ifdef _WIN32
VX_POSIX_ONLY(VxpanelLoad, TheFileIsRewrittenInPlaceKeepingItsModeAndOwnerButNeverThroughASecondName, "it checks the POSIX mode, owner and a symbolic link")
#else
TEST(VxpanelLoad, TheFileIsRewrittenInPlaceKeepingItsModeAndOwnerButNeverThroughASecondName) {
  const std::string dir = fresh_dir("inplace");
  const std::string target = dir + "/screens.pnl";
  const std::string hard = dir + "/hard.pnl";
  const std::string soft = dir + "/soft.pnl";
  const std::string text = dir + "/in.txt";
  fs::copy_file(sample(), target);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink("screens.pnl", soft);
  // Owned by someone else, where the test may give it away.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4321), 0);
  }
  struct stat was {};
  ASSERT_EQ(::stat(target.c_str(), &was), 0);

  const std::string one = "record \"iiMAIN\" packed 3\n  70 01 00\n\nend 1 record\n";
  write_text(text, one);
  const Outcome r = vxpanel({"load", text, soft});
  ASSERT_EQ(r.status, 0) << r.err;

  struct stat now {};
  ASSERT_EQ(::stat(target.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0640U);
  EXPECT_EQ(now.st_uid, was.st_uid);
  EXPECT_EQ(now.st_gid, was.st_gid);
  if (root) {
    EXPECT_EQ(now.st_uid, 4321U);
  }
  EXPECT_TRUE(fs::is_symlink(soft));
  EXPECT_EQ(fs::read_symlink(soft), "screens.pnl");
  const Bytes loaded = testkit::read_bytes(target);

  // With a second name the change would reach both names, and a run stopped
  // through one would go unseen through the other: refused, and said why.
  fs::create_hard_link(target, hard);
  write_text(text, sample_text());
  const Outcome twice = vxpanel({"load", text, target});
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(has(twice.err, "has 2 names (hard links)")) << twice.err;
  EXPECT_EQ(testkit::read_bytes(target), loaded);
  const Outcome d = vxpanel({"dump", hard});  // reading through either name works
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "# panel file: 1 record\n\n# MAIN: index record, kind p\n" + one);
  EXPECT_EQ(vxpanel({"check", target}).status, 0);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"hard.pnl", "in.txt", "screens.pnl", "soft.pnl"}));
}
#endif

// A stop (SIGTERM) while a load commits over an existing file: the load
// puts the file back and exits 128 + 15, as vxcustom does, instead of dying
// with its journal left and the file half new. The syncs after the
// journal's own are slowed (strace) so that the signal comes inside the commit.
#ifdef _WIN32
VX_POSIX_ONLY(VxpanelLoad, AStopDuringTheCommitPutsTheFileBack, "it sends POSIX signals")
#else
TEST(VxpanelLoad, AStopDuringTheCommitPutsTheFileBack) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dir = fresh_dir("loadstop");
  const std::string target = dir + "/t.pnl";
  const std::string text = dir + "/other.txt";
  fs::copy_file(sample(), target);
  const Bytes before = testkit::read_bytes(target);
  // Other contents: the sample with one attribute byte changed.
  std::string dumped = vxpanel({"dump", sample()}).out;
  const std::size_t at = dumped.find("record \"CUSTaa\" packed 2000\n");
  ASSERT_NE(at, std::string::npos);
  dumped.replace(dumped.find('\n', at) + 3, 2, "4e");  // its first byte
  write_text(text, dumped);
  // LeakSanitizer cannot look for leaks in a process that is traced: in the
  // sanitizer build its check at exit would fail the run.
  const std::string script =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
      "strace -f -o /dev/null -e inject=fsync:delay_enter=1000000:when=2+ \"$0\" load \"$1\" \"$2\" & "
      "i=0; while [ ! -e \"$2-journal\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; sleep 0.3; "
      "pkill -TERM -P $! -x vxpanel; wait $!; echo status $?";
  const Outcome r = toolrun::run("/bin/sh", {"-c", script, testkit::built("tools/vxpanel"), text, target});
  EXPECT_EQ(r.out, "status 143\n") << r.err;
  EXPECT_EQ(testkit::read_bytes(target), before);
  EXPECT_FALSE(fs::exists(target + "-journal"));
  EXPECT_EQ(entries(dir), (std::set<std::string>{"other.txt", "t.pnl"}));
}
#endif

// A text read from a pipe may be long in coming. Another program may put
// a file that is not a panel file at the target meanwhile. That file is
// refused at the end as it would have been at the start, unless --force.
#ifdef _WIN32
VX_POSIX_ONLY(VxpanelLoad, WhatAppearsAtTheTargetDuringTheReadIsCheckedAgain, "it uses a named pipe")
#else
TEST(VxpanelLoad, WhatAppearsAtTheTargetDuringTheReadIsCheckedAgain) {
  const std::string dir = fresh_dir("loadlate");
  const std::string text = dir + "/sample.txt";
  write_text(text, vxpanel({"dump", sample()}).out);
  const std::string script =
      "mkfifo \"$1\" && { \"$0\" load \"$1\" \"$2\" & } && exec 7>\"$1\" && head -c 100 \"$3\" >&7 && sleep 0.3 && "
      "echo 'my notes' > \"$2\" && tail -c +101 \"$3\" >&7 && exec 7>&- && wait $!; echo status $?";
  const Outcome r =
      toolrun::run("/bin/sh", {"-c", script, testkit::built("tools/vxpanel"), dir + "/pipe", dir + "/t.pnl", text});
  EXPECT_EQ(r.out, "status 1\n") << r.err;
  EXPECT_TRUE(has(r.err, "not replaced: it exists and is not a panel file")) << r.err;
  EXPECT_EQ(testkit::read_bytes(dir + "/t.pnl"), Bytes({'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'}));
  EXPECT_EQ(entries(dir), (std::set<std::string>{"pipe", "sample.txt", "t.pnl"}));
}
#endif

TEST(VxpanelLoad, AFileInUseIsNotReplacedAndSaysSo) {
  const std::string dir = fresh_dir("inuse");
  const std::string target = dir + "/screens.pnl";
  const std::string text = dir + "/in.txt";
  fs::copy_file(sample(), target);
  write_text(text, "record \"iiMAIN\" packed 3\n  70 01 00\n\nend 1 record\n");
  const Bytes before = testkit::read_bytes(target);
  // Another program holds the file for update for longer than load waits.
  Outcome r;
  {
    const testkit::LockHolder holder(target, true);
    ASSERT_TRUE(holder.held());
    r = vxpanel({"load", text, target});
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "vxpanel: " + target + ": not replaced, it is as it was\n")) << r.err;
  EXPECT_TRUE(has(r.err, "vxpanel: " + target + ": in use by another program")) << r.err;
  EXPECT_EQ(testkit::read_bytes(target), before);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"in.txt", "screens.pnl"}));
}

#ifdef _WIN32
VX_POSIX_ONLY(VxpanelLoad, AFailedWriteIsNamedAsSuchNotAsABadFile, "it limits the file size from a POSIX shell (ulimit -f)")
#else
TEST(VxpanelLoad, AFailedWriteIsNamedAsSuchNotAsABadFile) {
  const std::string dir = fresh_dir("efbig");
  const std::string target = dir + "/screens.pnl";
  const std::string text = dir + "/in.txt";
  fs::copy_file(sample(), target);
  write_text(text, "record \"iiMAIN\" packed 3\n  70 01 00\n\nend 1 record\n");
  const Bytes before = testkit::read_bytes(target);
  // The journal holds every old block and a header page: with the file size
  // limited to the target's, it cannot be written.
  const std::string script = "trap '' XFSZ; ulimit -f " + std::to_string(before.size() / 512) + "; exec \"$0\" \"$@\"";
  const Outcome r = toolrun::run("/bin/sh", {"-c", script, testkit::built("tools/vxpanel"), "load", text, target});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "vxpanel: " + target + ": not replaced, it is as it was: the new contents could not be written\n"))
      << r.err;
  EXPECT_TRUE(has(r.err, "vxpanel: " + target + "-journal: File too large")) << r.err;
  EXPECT_FALSE(has(r.err, "not a panel file")) << r.err;
  EXPECT_EQ(testkit::read_bytes(target), before);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"in.txt", "screens.pnl"}));
}
#endif

TEST(VxpanelLoad, AnOverlongLineIsRefusedByNumberWithoutReadingOn) {
  const std::string dir = fresh_dir("longline");
  const std::string text = dir + "/in.txt";
  // One line of 50 MB after a sound record line: refused as line 2.
  {
    std::ofstream f(text, std::ios::binary);
    f << "record \"iiMAIN\" packed 3\n";
    const std::string piece(1 << 20, '7');
    for (int i = 0; i < 50; ++i) f << piece;
    f << "\nend 1 record\n";
  }
  const Outcome r = vxpanel({"load", text, dir + "/out.pnl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "vxpanel: " + text + ":2: the line is longer than any record needs")) << r.err;
  EXPECT_LT(r.seconds, kRefusalSeconds);
  const Outcome base = sample_check();
  EXPECT_EQ(base.status, 0);
  if (weighed(base) && weighed(r)) {
    EXPECT_LT(r.peak_kib, base.peak_kib + kRefusalSlackKib) << "base " << base.peak_kib;
  }
  EXPECT_FALSE(fs::exists(dir + "/out.pnl"));
}

// ---- Several files ----

// A copy of the sample whose block count is wrong: check names it damaged.
std::string damaged_copy(const std::string& dir) {
  const std::string path = dir + "/damaged.pnl";
  Bytes b = testkit::read_bytes(sample());
  put_le16(&b[3], 9);
  testkit::write_bytes(path, b);
  return path;
}

TEST(VxpanelFiles, EachFileIsDoneAndNamedAndOneFailureFailsTheRun) {
  const std::string dir = fresh_dir("many");
  const std::string a = dir + "/a.pnl";
  const std::string c = dir + "/c.pnl";
  fs::copy_file(sample(), a);
  fs::copy_file(sample(), c);
  const std::string bad = damaged_copy(dir);
  const std::string missing = dir + "/missing.pnl";

  const Outcome chk = vxpanel({"check", a, bad, c, missing});
  EXPECT_EQ(chk.status, 1);
  const std::string ok = "ok: 2 blocks, 1 index block, 22 records, 4 panels\n";
  EXPECT_EQ(chk.out.substr(0, chk.out.find(bad + ": damaged")), "==> " + a + " <==\n" + ok + "\n==> " + bad + " <==\n");
  EXPECT_TRUE(has(chk.out, "\n==> " + c + " <==\n" + ok + "\n==> " + missing + " <==\n")) << chk.out;
  EXPECT_TRUE(chk.out.ends_with("\n4 files: 2 sound, 1 damaged, 1 could not be read\n")) << chk.out;
  EXPECT_TRUE(has(chk.err, "vxpanel: " + missing + ": No such file or directory")) << chk.err;

  // One sound file: no heading and no summary, as before.
  EXPECT_EQ(vxpanel({"check", a}).out, ok);

  for (const char* cmd : {"list", "palette"}) {
    SCOPED_TRACE(cmd);
    const Outcome one = vxpanel({cmd, a});
    const Outcome r = vxpanel({cmd, a, bad, c});
    EXPECT_EQ(r.status, 1);
    std::string c_alone = vxpanel({cmd, c}).out;
    EXPECT_EQ(r.out, "==> " + a + " <==\n" + one.out + "\n==> " + bad + " <==\n\n==> " + c + " <==\n" + c_alone);
    EXPECT_TRUE(has(r.err, "vxpanel: " + bad + ": the file is damaged")) << r.err;

    // TSV of several files is one table: one header, the file first in every row.
    const Outcome t = vxpanel({cmd, "--format=tsv", a, bad, c});
    EXPECT_EQ(t.status, 1);
    const Outcome ta = vxpanel({cmd, "--format=tsv", a});
    const std::string header = ta.out.substr(0, ta.out.find('\n') + 1);
    EXPECT_TRUE(header.starts_with("file\t")) << header;
    std::string rows_c = vxpanel({cmd, "--format=tsv", c}).out.substr(header.size());
    EXPECT_EQ(t.out, ta.out + rows_c);
    EXPECT_TRUE(rows_c.starts_with(c + "\t")) << rows_c;
  }
}

// ---- Conventions ----

// A file name with a tab or a newline stays in its cell of a TSV row, and
// every TSV form starts with its header line.
#ifdef _WIN32
VX_POSIX_ONLY(VxpanelConventions, TsvRowsStayRowsWhateverTheFileIsCalled, "Windows allows no tab or newline in a file name")
#else
TEST(VxpanelConventions, TsvRowsStayRowsWhateverTheFileIsCalled) {
  const std::string dir = fresh_dir("tsvnames");
  const std::string odd = dir + "/a\tb\nc.pnl";
  fs::copy_file(sample(), odd);
  const std::string shown = dir + "/a\\tb\\nc.pnl";
  struct Case {
    Words args;
    const char* header;  // the start of the first line
  } const cases[] = {
      {{"list", "--format=tsv", odd}, "file\tpanel\t"},
      {{"palette", "--format=tsv", odd}, "file\tvalue\tatt\t"},
      {{"preview", "--format=tsv", odd, "wnnb", "rnnb"}, "kind\tbefore\tbefore-att\tafter\tafter-att\tbytes\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome r = vxpanel(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.header, 0), 0U) << r.out;
    std::size_t start = r.out.find('\n') + 1;
    while (start < r.out.size()) {
      const std::size_t end = r.out.find('\n', start);
      const std::string row = r.out.substr(start, end - start);
      if (c.args[0] != "preview") {
        EXPECT_EQ(row.rfind(shown + "\t", 0), 0U) << row;
      }
      start = end + 1;
    }
  }
}
#endif

// A file name is outside input: however it is spelled, it stays on its line
// and sends no control character to the terminal, and the command suggest
// offers to paste names the same file.
#ifdef _WIN32
VX_POSIX_ONLY(VxpanelConventions, AFileNameSendsNoControlCharacterToTheTerminal, "Windows allows no control character in a file name")
#else
TEST(VxpanelConventions, AFileNameSendsNoControlCharacterToTheTerminal) {
  const std::string dir = fresh_dir("ctlnames");
  struct Name {
    std::string name;
    std::string shown;  // in headings and lines of text
    std::string said;   // on standard error, where a backslash stays one
  } const names[] = {
      {"a\tb\nc\r\x1b[2Kd\x7f.pnl", "a\\tb\\nc\\r\\x1b[2Kd\\x7f.pnl", "a\\tb\\nc\\r\\x1b[2Kd\\x7f.pnl"},
      {"it's a;b $(x).pnl", "it's a;b $(x).pnl", "it's a;b $(x).pnl"},
      {"back\\slash.pnl", "back\\\\slash.pnl", "back\\slash.pnl"},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.shown);
    const std::string odd = dir + "/" + n.name;
    const std::string shown = dir + "/" + n.shown;
    fs::copy_file(sample(), odd, fs::copy_options::overwrite_existing);
    const std::string cut = dir + "/cut " + n.name;
    {
      Bytes b = testkit::read_bytes(sample());
      b.resize(b.size() - 1);
      testkit::write_bytes(cut, b);
    }
    struct Case {
      Words args;
      std::string line;  // a line the output holds
    } const cases[] = {
        {{"check", odd, sample()}, "==> " + shown + " <=="},
        {{"check", cut}, dir + "/cut " + n.shown + ": damaged"},
        {{"palette", odd}, shown + ": 9 attribute values"},
        {{"list", "--format=tsv", odd}, shown + "\tCUST"},
        {{"suggest", odd}, shown + ": 1 attribute value below"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0]);
      const Outcome r = vxpanel(c.args);
      EXPECT_TRUE(has("\n" + r.out, "\n" + c.line)) << r.out;
      for (const char ch : r.out) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(ch == '\n' || ch == '\t' || (b >= 0x20 && b != 0x7F)) << "byte " << int{b} << " in " << r.out;
      }
    }
    // Nor on standard error, from either program.
    const std::string cut_shown = dir + "/cut " + n.said;
    for (const Outcome& r : {vxpanel({"palette", cut}), toolrun::run(testkit::built("customize/vxcustom"), {cut, "wnnb", "rnnb"})}) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(has(r.err, cut_shown + ": ")) << r.err;
      for (const char ch : r.err) {
        const auto b = static_cast<unsigned char>(ch);
        EXPECT_TRUE(ch == '\n' || (b >= 0x20 && b != 0x7F)) << "byte " << int{b} << " in " << r.err;
      }
    }
    // The suggested command, read back by the shell, names the file.
    const Outcome s = vxpanel({"suggest", odd});
    const std::size_t at = s.out.find("\n  vxcustom ");
    ASSERT_NE(at, std::string::npos) << s.out;
    const std::size_t from = at + std::string("\n  vxcustom ").size();
    const std::string word = s.out.substr(from, s.out.find(" 'bnnb'", from) - from);
    const Outcome back = toolrun::run("/bin/bash", {"-c", "printf %s " + word});
    EXPECT_EQ(back.out, odd) << word;
  }
}
#endif

TEST(VxpanelConventions, UnknownWordsAreNamedAndTheUsualOptionsWork) {
  struct Case {
    Words args;
    int status;
    const char* err;  // a part of standard error
  } const cases[] = {
      {{"bogus"}, 2, "vxpanel: unknown command 'bogus'\nTry 'vxpanel --help'"},
      {{"--bogus"}, 2, "vxpanel: unknown option '--bogus'\nTry 'vxpanel --help'"},
      {{"help", "bogus"}, 2, "vxpanel: unknown command 'bogus'"},
      {{"list", "--frob", sample()}, 2, "vxpanel list: unknown option '--frob'"},
      {{"check", "--format=tsv", sample()}, 2, "Try 'vxpanel check --help'"},
      {{"load", "--partial"}, 2, "usage: vxpanel load [--partial] [--force] TEXT FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome r = vxpanel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // Output that cannot be written fails the run, in vxcustom's words; a
  // mistyped command is named with the one it is close to.
  const std::string vx = testkit::built("tools/vxpanel");
  struct Shell {
    std::string script;
    int status;
    const char* err;  // the whole of standard error
  } const shells[] = {
      {"$VX --help > /dev/full", 1, "vxpanel: standard output: No space left on device\n"},
      {"$VX --version > /dev/full", 1, "vxpanel: standard output: No space left on device\n"},
      {"$VX list --help > /dev/full", 1, "vxpanel: standard output: No space left on device\n"},
      {"$VX list \"$S\" \"$S\" > /dev/full", 1, "vxpanel: standard output: No space left on device\n"},
      {"$VX dump \"$S\" > /dev/full", 1, "vxpanel: standard output: No space left on device\n"},
      {"$VX lis \"$S\"", 2,
       "vxpanel: unknown command 'lis'\nDid you mean 'vxpanel list'? Try 'vxpanel --help' for the commands.\n"},
      {"$VX palete \"$S\"", 2,
       "vxpanel: unknown command 'palete'\nDid you mean 'vxpanel palette'? Try 'vxpanel --help' for the commands.\n"},
      {"$VX xyzzy", 2, "vxpanel: unknown command 'xyzzy'\nTry 'vxpanel --help' for the commands.\n"},
      {"$VX palette --colour=never \"$S\" > /dev/null", 0, ""},
  };
#ifndef _WIN32  // POSIX shell scripts, and /dev/full
  for (const Shell& c : shells) {
    SCOPED_TRACE(c.script);
    const Outcome r = toolrun::run("/bin/sh", {"-c", c.script}, {{"VX", vx.c_str()}, {"S", sample().c_str()}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
#else
  (void)shells;
#endif

  const Outcome v = vxpanel({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("vxpanel ") && v.out.ends_with("\n") && !has(v.out, "unknown")) << v.out;

  // `--` ends the options: a file whose name starts with a dash.
  const std::string dir = fresh_dir("dash");
  fs::copy_file(sample(), dir + "/-s.pnl");
  const Outcome d = toolrun::run(testkit::built("tools/vxpanel"), {"check", "--", "-s.pnl"}, {}, 60, dir);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(toolrun::run(testkit::built("tools/vxpanel"), {"check", "-s.pnl"}, {}, 60, dir).status, 2);

  // --color alone is --color=always and leaves the next word a file.
  const Outcome col = vxpanel({"palette", "--color", sample()}, {{"NO_COLOR", nullptr}});
  EXPECT_EQ(col.status, 0) << col.err;
  EXPECT_TRUE(has(col.out, "\x1b[")) << col.out;

  // Each command's help, in both spellings.
  for (const char* cmd : {"check", "list", "palette", "preview", "dump", "load"}) {
    const Outcome h = vxpanel({cmd, "--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with(std::string("usage: vxpanel ") + cmd)) << h.out;
  }
}

}  // namespace
