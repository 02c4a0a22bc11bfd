// The JSON forms of check, list, palette and preview: one document on
// standard output however many files are named, holding what the TSV form
// (for check, the summary) holds under the same names, with numbers as
// numbers; file names that break TSV rows, or are no UTF-8, are plain
// strings; a damaged file is reported in the document as on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recmgr/testing/testkit.h"
#include "tools/pv_file.h"
#include "tools/testing/testrun.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keys in the order written
using toolrun::Outcome;
using Words = std::vector<std::string>;
using Row = std::vector<std::string>;

std::string sample() { return testkit::built("examples/sample.pnl"); }

Outcome vxpanel(const Words& args) { return toolrun::vxpanel(args, {{"NO_COLOR", nullptr}}); }

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<Row> tsv(const std::string& text) {
  std::vector<Row> rows;
  for (const std::string& line : lines(text)) {
    Row row;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
      row.push_back(line.substr(at, tab - at));
    }
    row.push_back(line.substr(at));
    rows.push_back(row);
  }
  return rows;
}

// A text as a TSV cell writes it.
std::string escaped(const std::string& s) { return pv::tsv_cell(s); }

// A JSON value against the TSV cell of the same field: text as the cell
// writes it; whole numbers as the cell's decimal or 0x number; numbers with
// a fraction as the cell's number.
void expect_same(const json& v, const std::string& cell, const std::string& what) {
  SCOPED_TRACE(what + " = " + v.dump() + ", tsv '" + cell + "'");
  if (v.is_string()) {
    EXPECT_EQ(escaped(v.get<std::string>()), cell);
  } else if (v.is_number_integer()) {
    const bool hex = cell.rfind("0x", 0) == 0;
    EXPECT_EQ(v.get<long>(), std::stol(hex ? cell.substr(2) : cell, nullptr, hex ? 16 : 10));
  } else if (v.is_number_float()) {
    EXPECT_DOUBLE_EQ(v.get<double>(), std::stod(cell));
    EXPECT_NE(cell.find_first_of("0123456789"), std::string::npos);
  } else {
    ADD_FAILURE() << "neither text nor number";
  }
}

// The columns that hold text; every other column holds numbers.
bool text_column(const std::string& key) {
  static const char* const kText[] = {"panel", "kind", "recolour", "55-110", "att", "legibility", "level",
                                      "looks-like", "before-att", "after-att", "from", "to"};
  for (const char* t : kText) {
    if (key == t) return true;
  }
  return false;
}

// Rows with a header (keys) against JSON objects, field by field: the same
// keys, in the same order, with the same values, numbers as numbers. `skip`
// leading columns of the TSV rows (the file) are left out.
void expect_rows(const json& objects, const Row& head, const std::vector<Row>& rows, std::size_t skip,
                 const std::string& what) {
  ASSERT_TRUE(objects.is_array()) << what;
  ASSERT_EQ(objects.size(), rows.size()) << what;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const json& o = objects[r];
    ASSERT_EQ(o.size() + skip, head.size()) << what << " row " << r << ": " << o.dump();
    std::size_t i = skip;
    for (const auto& [key, value] : o.items()) {
      EXPECT_EQ(key, head[i]) << what;
      EXPECT_EQ(value.is_number(), !text_column(key)) << what << " " << key << ": " << value.dump();
      expect_same(value, rows[r].at(i), what + " row " + std::to_string(r) + " " + key);
      ++i;
    }
  }
}

json parsed(const Outcome& r) {
  json doc;
  EXPECT_NO_THROW(doc = json::parse(r.out)) << r.out;
  EXPECT_TRUE(doc.is_object() && doc.size() == 1 && doc["files"].is_array()) << r.out;
  return doc;
}

// A copy of the sample whose name holds a tab and a newline, as a file
// name may (on Windows, which allows neither, letters beyond ASCII).
std::string awkward_name() {
  const std::string dir = testkit::temp_path("json-names");
  fs::create_directories(dir);
#ifdef _WIN32
  const std::string path = dir + "/\u00e9crans \u753b\u9762 old.pnl";
  // The library takes a narrow name in the ANSI code page: the name is given
  // as UTF-8 explicitly.
  fs::copy_file(sample(), fs::path(std::u8string(path.begin(), path.end())), fs::copy_options::overwrite_existing);
  return path;
#else
  const std::string path = dir + "/screens\tof\nmain\\old.pnl";
#endif
  fs::copy_file(sample(), path, fs::copy_options::overwrite_existing);
  return path;
}

// The sample with block 0 no index block: check names the problem.
std::string damaged() {
  testkit::Bytes b = testkit::read_bytes(sample());
  b[0] = 'X';
  const std::string path = testkit::temp_path("json-damaged.pnl");
  testkit::write_bytes(path, b);
  return path;
}

TEST(VxpanelJson, ListAndPaletteHoldTheirTsvRowsForEveryFile) {
  const std::string gen = testkit::temp_path("json-gen.pnl");
  ASSERT_EQ(toolrun::run(testkit::built("bench/vxgen"), {"--panels", "12", "--seed", "3", "--fields", gen}).status, 0);
  const Words files{sample(), awkward_name(), gen};
  struct Case {
    const char* command;
    const char* rows;  // the key of each file's rows
  } const cases[] = {{"list", "panels"}, {"palette", "values"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Words args{c.command, "--format", "json"};
    args.insert(args.end(), files.begin(), files.end());
    const Outcome j = vxpanel(args);
    ASSERT_EQ(j.status, 0) << j.err;
    const json doc = parsed(j);
    args[2] = "tsv";
    const Outcome t = vxpanel(args);
    ASSERT_EQ(t.status, 0) << t.err;
    const std::vector<Row> rows = tsv(t.out);
    ASSERT_FALSE(rows.empty());
    const Row& head = rows.front();
    ASSERT_EQ(head.front(), "file");
    ASSERT_EQ(doc["files"].size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const json& f = doc["files"][i];
      EXPECT_EQ(f["file"], files[i]);
      EXPECT_EQ(f["status"], "ok");
      std::vector<Row> mine;
      for (std::size_t r = 1; r < rows.size(); ++r) {
        if (rows[r].front() == escaped(files[i])) mine.push_back(rows[r]);
      }
      EXPECT_FALSE(mine.empty());
      expect_rows(f[c.rows], head, mine, 1, files[i]);
    }
  }
}

TEST(VxpanelJson, PreviewHoldsEachKindOfTsvRow) {
  const std::vector<Words> rule_sets{{"wnnb", "rnnb", "mnnm", "gnng"}, {"***u", "***c", "w***", "o***"}};
  for (const Words& rules : rule_sets) {
    SCOPED_TRACE(::testing::PrintToString(rules));
    Words args{"preview", "--format", "json", awkward_name()};
    args.insert(args.end(), rules.begin(), rules.end());
    const Outcome j = vxpanel(args);
    ASSERT_EQ(j.status, 0) << j.err;
    const json doc = parsed(j);
    ASSERT_EQ(doc["files"].size(), 1U);
    const json& f = doc["files"][0];
    EXPECT_EQ(f["file"], args[3]);
    EXPECT_EQ(f["status"], "ok");
    args[2] = "tsv";
    const Outcome t = vxpanel(args);
    ASSERT_EQ(t.status, 0) << t.err;
    const std::vector<Row> rows = tsv(t.out);
    const Row head = rows.front();  // kind, then the change columns
    std::map<std::string, std::vector<Row>> by_kind;
    for (std::size_t r = 1; r < rows.size(); ++r) by_kind[rows[r].front()].push_back(rows[r]);
    expect_rows(f["rules"], {"kind", "rule", "from", "to", "bytes"}, by_kind["rule"], 1, "rules");
    expect_rows(f["changes"], head, by_kind["change"], 1, "changes");
    expect_rows(f["panels"], {"kind", "panel", "bytes"}, by_kind["panel"], 1, "panels");
    for (const char* kind : {"location", "other", "total"}) {
      ASSERT_EQ(by_kind[kind].size(), 1U) << kind;
      expect_same(f[kind], by_kind[kind][0].at(1), kind);
    }
    // unowned: a row only when there are any, always a number in JSON.
    EXPECT_EQ(f["unowned"], by_kind["unowned"].empty() ? 0 : std::stoi(by_kind["unowned"][0].at(1)));
    EXPECT_EQ(f.size(), 9U) << f.dump();  // file, status and the seven fields
  }
}

TEST(VxpanelJson, CheckHoldsTheSummaryAndEachFilesProblems) {
  const std::string bad = damaged();
  const std::string missing = testkit::temp_path("json-missing.pnl");
  const Words files{sample(), awkward_name(), bad, missing};
  Words args{"check", "--format=json"};
  args.insert(args.end(), files.begin(), files.end());
  const Outcome j = vxpanel(args);
  EXPECT_EQ(j.status, 1);
  const json doc = parsed(j);
  ASSERT_EQ(doc["files"].size(), files.size());

  // Sound: the numbers of "ok: B blocks, I index blocks, R records, P panels".
  const std::string summary = vxpanel({"check", sample()}).out;
  for (std::size_t i = 0; i < 2; ++i) {
    const json& f = doc["files"][i];
    EXPECT_EQ(f["file"], files[i]);
    EXPECT_EQ(f["status"], "ok");
    const std::string words = "ok: " + f["blocks"].dump() + " blocks, " + f["index-blocks"].dump() + " index block, " +
                              f["records"].dump() + " records, " + f["panels"].dump() + " panels\n";
    EXPECT_EQ(words, summary);
    EXPECT_EQ(f["notes"], json::array());
  }

  // Damaged: every problem check prints, in order, and no numbers.
  const json& d = doc["files"][2];
  EXPECT_EQ(d["status"], "damaged");
  const Outcome text = vxpanel({"check", bad});
  std::vector<std::string> problems = lines(text.out);
  ASSERT_GE(problems.size(), 2U);
  problems.erase(problems.begin());
  for (std::string& p : problems) p.erase(0, 2);
  EXPECT_EQ(d["problems"], json(problems));
  EXPECT_EQ(d.count("blocks"), 0U);

  // Unreadable: the message of standard error.
  const json& m = doc["files"][3];
  EXPECT_EQ(m["status"], "unreadable");
  EXPECT_EQ("vxpanel: " + m["error"].get<std::string>() + "\n", vxpanel({"check", missing}).err);
  EXPECT_EQ(j.err, vxpanel({"check", missing}).err);
}

TEST(VxpanelJson, FilesTheOtherCommandsRefuseAreInTheDocument) {
  const std::string bad = damaged();
  for (const Words& cmd : std::vector<Words>{{"list", bad, sample()},
                                             {"palette", bad, sample()},
                                             {"preview", bad, "wnnb", "rnnb"}}) {
    SCOPED_TRACE(cmd[0]);
    Words args{cmd[0], "--format", "json"};
    args.insert(args.end(), cmd.begin() + 1, cmd.end());
    const Outcome r = vxpanel(args);
    EXPECT_EQ(r.status, 1);
    const json doc = parsed(r);
    ASSERT_EQ(doc["files"].size(), cmd[0] == "preview" ? 1U : 2U);
    const json& f = doc["files"][0];
    EXPECT_EQ(f["file"], bad);
    EXPECT_EQ(f["status"], "damaged");
    EXPECT_EQ(f["problems"].size(), 1U);
    const std::vector<std::string> said = lines(r.err);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ("vxpanel: " + f["error"].get<std::string>(), said.front());
    if (cmd[0] == "preview") {
      // What vxcustom would do to it: it cannot open the file.
      EXPECT_EQ(f["vxcustom"]["message"], "Failed to open panel file");
      EXPECT_EQ(f["vxcustom"]["finished"], json::array());
      EXPECT_TRUE(f["vxcustom"]["stopped-at"].is_null());
    } else {
      EXPECT_EQ(doc["files"][1]["status"], "ok");
    }
  }
}

#ifdef _WIN32
VX_POSIX_ONLY(VxpanelJson, AFileNameThatIsNoUtf8IsWrittenWithReplacementCharacters, "Windows keeps file names in UTF-16: a name that is no UTF-8 cannot be made")
#else
TEST(VxpanelJson, AFileNameThatIsNoUtf8IsWrittenWithReplacementCharacters) {
  const std::string dir = testkit::temp_path("json-bytes");
  fs::create_directories(dir);
  const std::string path = dir + "/caf\xe9-\xff.pnl";  // Latin-1 bytes
  fs::copy_file(sample(), path, fs::copy_options::overwrite_existing);
  for (const Words& cmd : std::vector<Words>{{"check"}, {"list"}, {"palette"}, {"preview"}}) {
    SCOPED_TRACE(cmd[0]);
    Words args{cmd[0], "--format=json", path};
    if (cmd[0] == "preview") args.insert(args.end(), {"wnnb", "rnnb"});
    const Outcome r = vxpanel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const json doc = parsed(r);
    EXPECT_EQ(doc["files"][0]["file"], dir + "/caf\xef\xbf\xbd-\xef\xbf\xbd.pnl");
  }
}
#endif

}  // namespace
