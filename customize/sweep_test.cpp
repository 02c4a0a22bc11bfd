// The command on damaged and hostile panel files.
//
// The sweep corrupts the sample panel file one byte at a time and runs the
// whole command in-process on every corrupted copy. Each run must end (a
// watchdog aborts one that hangs), with exit 0, or with exit 1 after one of
// the command's messages and the file exactly as the panels completed before
// the failure left it; and the integrity verifier must find nothing in the
// result that the corrupted input did not already have. The sanitizer build
// turns any read or write outside a buffer into a failed test.
//
// Files that are not panel files at all are run through the built program:
// they are refused with "Failed to open panel file" and left as they were.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "customize/testing/damage_check.h"
#include "customize/driver.h"
#include "recmgr/pf_internal.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Bytes;

const std::string kBanner =
    "Vornix Color Customization Facility (Ver 2.0)\n"
    "(C) The Vornix authors. All rights reserved.\n";

// Every message a run can end on with exit status 1.
const char* const kFailureMessages[] = {
    "Failed to open panel file",
    "Error reading next index record",
    "Error reading index record",
    "Error reading control record",
    "Error reading attribute record",
    "Error reading scrollbar record",
    "Error updating attribute record",
    "Error re-reading attribute record",
    "Error updating scrollbar record",
    "Error updating control record",
    "Error writing panel file",
};

// The rule sets of the sweep: one that changes something in every panel of
// the sample (white foregrounds, blue backgrounds, black on white), and one
// that matches every attribute and keeps it, so that every record that holds
// one is written back.
const std::vector<std::vector<std::string>> kRuleSets = {
    {"w***", "r***", "***u", "***g", "b**w", "b**c"},
    {"****", "****"},
};

constexpr int kBlockSize = testkit::kBlock;
constexpr unsigned kRunSeconds = 10;   // a run still going after this has hung

// Where the sweep is, for the watchdog's message.
volatile sig_atomic_t g_offset = -1;
volatile sig_atomic_t g_value = -1;

#ifndef _WIN32
void on_hang(int) {
  char msg[96];
  const int n = std::snprintf(msg, sizeof msg, "sweep: the run at offset %d with value 0x%02X did not end\n",
                              static_cast<int>(g_offset), static_cast<int>(g_value));
  if (n > 0) (void)!::write(STDERR_FILENO, msg, static_cast<std::size_t>(n));
  std::abort();
}
#endif

// Under wine every run's file calls pass through its server and a run is
// ten times slower: the sweeps there take every kWineStride-th byte besides
// the heads of the blocks. (A hang there ends at ctest's time-out.)
#ifdef _WIN32
constexpr std::size_t kWineStride = 8;
#else
constexpr std::size_t kWineStride = 1;
#endif

struct Outcome {
  int status = -1;
  int panels = 0;
  std::string out;
  std::string err;
  Bytes file;
};

// Runs the command in-process on `input` written to `path`.
Outcome run(const std::string& path, const std::vector<std::string>& rules, const Bytes& input, int max_panels) {
  testkit::write_bytes(path, input);
  std::vector<const char*> argv{"vxcustom", path.c_str()};
  for (const std::string& r : rules) argv.push_back(r.c_str());
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.status = vxcustom_run(static_cast<int>(argv.size()), argv.data(), max_panels, &o.panels);
  std::fflush(stdout);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  damage::discard_open_file(path);
  o.file = testkit::read_bytes(path);
  return o;
}

bool ends_with_failure_message(const std::string& out) {
  for (const char* m : kFailureMessages) {
    const std::string line = std::string("\n") + m + "\n";
    if (out.size() >= line.size() && out.compare(out.size() - line.size(), line.size(), line) == 0) return true;
  }
  return false;
}

bool has_failure_message(const std::string& out) {
  for (const char* m : kFailureMessages) {
    if (out.find(std::string("\n") + m + "\n") != std::string::npos) return true;
  }
  return false;
}

Bytes sample_file() {
  const std::string path = testkit::built("examples/sample.pnl");
  Bytes b = testkit::read_bytes(path);
  if (b.empty()) ADD_FAILURE() << "the build's sample panel file " << path << " is missing (build target sample_panel_file)";
  return b;
}

// What is wrong with the run of `rules` on `damaged`; empty when nothing is.
// Counts the runs that failed cleanly in *failed.
std::string check_run(const std::string& path, const std::vector<std::string>& rules, const Bytes& damaged,
                      std::string* out, int* failed) {
  const Outcome o = run(path, rules, damaged, -1);
  *out = o.out;
  if (o.status == kExitFailed) {
    ++*failed;
    if (!ends_with_failure_message(o.out)) return "exit 1 without one of the command's messages";
    // Without a panel begun the file is untouched; otherwise it holds what a
    // run stopped before the failed panel leaves.
    const Bytes expected = o.panels == 0 ? damaged : run(path, rules, damaged, o.panels - 1).file;
    if (o.file != expected) return "the file holds changes of the failed panel";
  } else if (o.status == kExitOk) {
    if (has_failure_message(o.out)) return "exit 0 after a failure message";
  } else {
    return "exit status " + std::to_string(o.status);
  }
  const std::vector<std::string> worse = damage::new_problems(damaged, o.file);
  if (!worse.empty()) return "the run made the file worse: " + worse.front();
  return {};
}

struct SweepCounts {
  int runs = 0;
  int failed = 0;    // runs that failed cleanly
  int reported = 0;  // faults found
};

// Sets each of `offsets` of `file` in turn to 0x00, 0xFF and its value + 1
// and checks the run of every rule set on the damaged copy.
SweepCounts sweep(const Bytes& file, const std::vector<std::size_t>& offsets,
                  const std::vector<std::vector<std::string>>& rule_sets) {
  const std::string path = testkit::temp_path("sweep.pnl");
  // The undamaged file goes through whole: the sweep starts from a sound file.
  for (const auto& rules : rule_sets) {
    const Outcome o = run(path, rules, file, -1);
    EXPECT_EQ(o.status, kExitOk) << o.out;
    EXPECT_NE(o.file, file) << "the rules change nothing in the file";
  }

#ifndef _WIN32
  struct sigaction sa {};
  sa.sa_handler = on_hang;
  sigaction(SIGALRM, &sa, nullptr);
#endif
  SweepCounts n;
  for (std::size_t set = 0; set < rule_sets.size(); ++set) {
    for (const std::size_t off : offsets) {
      const std::uint8_t orig = file[off];
      std::vector<std::uint8_t> values;
      for (const std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(orig + 1)}) {
        if (v != orig && std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
      }
      for (const std::uint8_t v : values) {
        Bytes damaged = file;
        damaged[off] = v;
        g_offset = static_cast<sig_atomic_t>(off);
        g_value = v;
#ifndef _WIN32
        alarm(kRunSeconds);
#endif
        std::string out;
        const std::string fault = check_run(path, rule_sets[set], damaged, &out, &n.failed);
#ifndef _WIN32
        alarm(0);
#endif
        ++n.runs;
        if (!fault.empty() && n.reported++ < 20) {
          ADD_FAILURE() << "rule set " << set << ", offset " << off << " (block " << off / kBlockSize << ", byte "
                        << off % kBlockSize << ") set from 0x" << std::hex << int{orig} << " to 0x" << int{v}
                        << std::dec << ": " << fault << "\n--- output:\n"
                        << out;
        }
      }
    }
  }
#ifndef _WIN32
  signal(SIGALRM, SIG_DFL);
#endif
  return n;
}

TEST(CorruptionSweep, DamagedSampleFailsCleanlyOrCompletesAndIsNeverMadeWorse) {
  const Bytes sample = sample_file();
  ASSERT_FALSE(sample.empty());
  std::vector<std::size_t> every;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    if (i % kWineStride == 0 || i % kBlockSize < 64) every.push_back(i);
  }
  const auto start = std::chrono::steady_clock::now();
  const SweepCounts n = sweep(sample, every, kRuleSets);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sweep: %d runs (%d failed cleanly) over %zu bytes in %.1f s\n", n.runs, n.failed, sample.size(), secs);
  EXPECT_EQ(n.reported, 0);
  EXPECT_GT(n.failed, 0) << "no corruption reached a failure path";
}

// The sample with kFillers index records of a kind the walk skips, under
// names that sort before its panels: the index splits, so the list and the
// searches for the panels' index records cross the link between two index
// blocks.
constexpr int kFillers = 220;

Bytes sample_with_two_index_blocks() {
  const std::string path = testkit::temp_path("chained.pnl");
  testkit::write_bytes(path, sample_file());
  pf_init();
  std::int16_t h = -1;
  EXPECT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), kPfOk);
  const std::uint8_t kind[] = {'x'};
  for (int i = 0; i < kFillers; ++i) {
    const std::uint8_t key[6] = {'i', 'i', 'B', static_cast<std::uint8_t>('0' + i / 100),
                                 static_cast<std::uint8_t>('0' + i / 10 % 10), static_cast<std::uint8_t>('0' + i % 10)};
    EXPECT_EQ(pf_insert(h, kind, 1, key), kPfOk) << i;
  }
  EXPECT_EQ(pf_close(&h, 'N'), kPfOk);
  return testkit::read_bytes(path);
}

TEST(CorruptionSweep, DamagedIndexChainFailsCleanlyOrCompletesAndIsNeverMadeWorse) {
  const Bytes file = sample_with_two_index_blocks();
  ASSERT_GT(file.size(), static_cast<std::size_t>(3 * kBlockSize));
  const std::int16_t next = testkit::word(file.data(), 7);  // block 0's next link
  ASSERT_GT(next, 0) << "the index did not split";
  ASSERT_EQ(file.at(static_cast<std::size_t>(next) * kBlockSize), 'I');
  // Every byte of the index blocks' heads and of the entries on either side
  // of each fill; a stride through the rest.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < file.size(); ++i) {
    const std::size_t b = i / kBlockSize;
    const std::size_t in = i % kBlockSize;
    const std::uint8_t* blk = file.data() + b * kBlockSize;
    const bool index = blk[0] == 'I';
    const auto fill = static_cast<std::size_t>(static_cast<std::uint16_t>(blk[1] | blk[2] << 8));
    const bool head = in < 64 || (index && in + 20 >= fill && in < fill + 10);
    if (head || i % (5 * kWineStride) == 0) offsets.push_back(i);
  }
  const auto start = std::chrono::steady_clock::now();
  const SweepCounts n = sweep(file, offsets, {kRuleSets[0]});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sweep: %d runs (%d failed cleanly) over %zu of %zu bytes in %.1f s\n", n.runs, n.failed,
              offsets.size(), file.size(), secs);
  EXPECT_EQ(n.reported, 0);
  EXPECT_GT(n.failed, 0) << "no corruption reached a failure path";
}

// ---- Files that are not panel files ----

Bytes new_file_block0() {
  const std::string path = testkit::temp_path("new.pnl");
  pf_init();
  EXPECT_EQ(pf_create(path.c_str()), kPfOk);
  return testkit::read_bytes(path);
}

TEST(HostileFiles, AreRefusedOnOpeningAndLeftUnchanged) {
  const Bytes block0 = new_file_block0();
  ASSERT_EQ(block0.size(), static_cast<std::size_t>(kBlockSize));
  const Bytes sample = sample_file();
  ASSERT_GT(sample.size(), static_cast<std::size_t>(kBlockSize));
  std::mt19937 rng(20240607);
  Bytes random(3 * kBlockSize);
  for (std::uint8_t& b : random) b = static_cast<std::uint8_t>(rng());

  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"an empty file", {}},
      {"one byte, the index type", {'I'}},
      {"2047 bytes: block 0 of a new file cut short", Bytes(block0.begin(), block0.end() - 1)},
      {"2049 bytes: block 0 of a new file and one byte more", [&] {
         Bytes b = block0;
         b.push_back(' ');
         return b;
       }()},
      {"the sample cut one byte short", Bytes(sample.begin(), sample.end() - 1)},
      {"three blocks of zero bytes", Bytes(3 * kBlockSize, 0x00)},
      {"three blocks of 0xFF bytes", Bytes(3 * kBlockSize, 0xFF)},
      {"three blocks of random bytes", random},
  };
  const std::string path = testkit::temp_path("hostile.pnl");
  for (const Case& c : cases) {
    const Outcome r = run(path, {"wnnb", "rnnb"}, c.bytes, -1);
    EXPECT_EQ(r.status, kExitFailed) << c.what;
    EXPECT_EQ(r.out, kBanner + "Failed to open panel file\n") << c.what;
    // Standard error says why, as it does for a refusal of the system's.
    EXPECT_EQ(r.err, "vxcustom: " + path + ": " + pf_result_text(kPfBadFile) +
                         " (vxpanel check says what is wrong with it)\n")
        << c.what;
    EXPECT_EQ(r.file, c.bytes) << c.what;
  }
}

}  // namespace
