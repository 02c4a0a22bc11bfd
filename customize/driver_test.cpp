// The command line of vxcustom, run as the built program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::run_program;

const std::string kBanner =
    "Vornix Color Customization Facility (Ver 2.0)\n"
    "(C) The Vornix authors. All rights reserved.\n";

const std::string kUsage =
    "Usage: VXCUSTOM panel-file fr-att to-att (fr-att to-att .....)\n"
    "fr-att/to-att is a 4 character from/to attribute spec as follows:\n"
    "1st character is foreground color (b,u,g,c,r,m,o,w,*)\n"
    "2nd character is intensity normal,bright (n,b,*)\n"
    "3rd character is blink yes,no (y,n,*)\n"
    "4th character is background color (b,u,g,c,r,m,o,w,*)\n"
    "(use * as a wild-card character)\n";

testkit::RunResult vxcustom(const std::vector<std::string>& args) {
  return run_program(testkit::built("customize/vxcustom"), args);
}

TEST(CommandLine, WrongArgumentCountsPrintUsageAndExit2) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                         // nothing at all
      {"file.pnl"},                               // only a file name
      {"file.pnl", "wnnb"},                       // one attribute spec
      {"file.pnl", "wnnb", "rnnb", "XXXXXXXX"},   // three specs: not checked
  };
  for (const auto& args : cases) {
    const auto r = vxcustom(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kBanner + kUsage);
  }
}

TEST(CommandLine, FirstBadSpecIsReportedAndTheFileIsNotOpened) {
  const std::string missing = testkit::temp_path("does-not-exist.pnl");
  struct Case {
    std::vector<std::string> specs;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {{"wnn", "rnnb"}, "wnn"},                      // three characters
      {{"wnnbb", "rnnb"}, "wnnbb"},                  // five characters
      {{"Wnnb", "rnnb"}, "Wnnb"},                    // a capital letter
      {{"wnnb", "rxnb"}, "rxnb"},                    // bad intensity in the to-spec
      {{"wnnb", "rnnb", "wnyb", "*nz*"}, "*nz*"},    // a later rule
      {{"q***", "rnnb", "wnnb", "zzzz"}, "q***"},    // only the first bad one
      {{"", "rnnb"}, ""},                            // empty word
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{missing};
    args.insert(args.end(), c.specs.begin(), c.specs.end());
    const auto r = vxcustom(args);
    EXPECT_EQ(r.status, 2) << c.reported;
    EXPECT_EQ(r.out, kBanner + "Bad attribute detected -\n" + c.reported + "\n");
  }
}

TEST(CommandLine, MissingOrUnreadableFileFailsToOpen) {
  const std::string dir = testkit::temp_path("a-directory");
  testkit::write_bytes(dir, {});  // an empty file is not a panel file either
  for (const std::string& path : {testkit::temp_path("missing.pnl"), dir}) {
    const auto r = vxcustom({path, "wnnb", "rnnb"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "Failed to open panel file\n");
  }
}

TEST(CommandLine, NewFileWithoutPanelListStartIsLeftUnchanged) {
  pf_init();
  const std::string path = testkit::temp_path("new.pnl");
  ASSERT_EQ(pf_create(path.c_str()), 0);
  const auto before = testkit::read_bytes(path);
  ASSERT_EQ(before.size(), 2048u);
  const auto r = vxcustom({path, "wnnb", "rnnb"});
  EXPECT_EQ(r.out, kBanner + "Error reading next index record\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testkit::read_bytes(path), before);
}

TEST(CommandLine, MultiBlockFileWithNoPanelsOpensAndClosesUnchanged) {
  using testkit::Entry;
  using testkit::key;
  // The start key alone, its record in data block 2, behind an empty second index block.
  const auto start = key(std::string("ii\0\0\0\0", 6));
  const std::vector<testkit::Block> blocks = {
      testkit::index_block({Entry{start, 2, 1}}, -1, 1, 4),
      testkit::index_block({}, 0, -1),
      testkit::data_block({testkit::stored_packed({'x'})}),
      testkit::data_block({}),
  };
  const std::string path = testkit::temp_path("multi.pnl");
  testkit::write_file(path, blocks);
  const auto before = testkit::read_bytes(path);
  const auto r = vxcustom({path, "****", "wbnu"});
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::read_bytes(path), before);
}

TEST(CommandLine, LongPathIsOpenedWhole) {
  pf_init();
  std::string path = testkit::temp_path("");
  path += std::string(200, 'p') + ".pnl";  // far past 79 characters
  ASSERT_EQ(pf_create(path.c_str()), 0);
  const auto r = vxcustom({path, "wnnb", "rnnb"});
  EXPECT_EQ(r.out, kBanner + "Error reading next index record\n");  // opened: it got as far as the list
}

}  // namespace
