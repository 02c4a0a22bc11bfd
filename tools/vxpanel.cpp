// vxpanel: sees a panel file, and turns panel files into text and back.
//
//   vxpanel check FILE...     verifies each FILE: "ok" and a summary, or each problem
//   vxpanel list FILE...      one row per panel
//   vxpanel palette FILE...   the attribute values vxcustom recolours, with swatches
//                             and their contrast
//   vxpanel preview FILE fr-att to-att [...]
//                             what vxcustom would change, without changing FILE
//   vxpanel show FILE [fr-att to-att ...]
//                             a picture of each panel, before and after the rules,
//                             for a terminal or as an HTML page
//   vxpanel suggest FILE      rules that make every attribute readable
//   vxpanel dump FILE         prints FILE's records in key order (read-only)
//   vxpanel load TEXT FILE    builds FILE from TEXT through the record manager
//
// Only load writes a file. Exit status 0 done (check: every file is sound),
// 1 failure or damage in any file (a message on stderr; the other files are
// still done), 2 bad usage. `vxpanel help COMMAND` or `vxpanel COMMAND
// --help` describes a command; `--` ends the options.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "blockcache/bc.h"
#include "common/ut_text.h"
#include "customize/attr.h"
#include "tools/panel_text.h"
#include "recmgr/pf.h"
#include "tools/panel_view.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignalBase = 128;  // load stopped by signal s: 128 + s, the target as it was

#ifndef VX_VERSION
#error "the build defines VX_VERSION, the release of both programs"
#endif

struct Command {
  const char* name;
  // The options it takes: 'f' --format, 'c' --color, 'p' --partial, 'F'
  // --force, 'n' --panel, 'w' --width, 'm' --min.
  const char* options;
  const char* synopsis;  // after "vxpanel NAME"
  const char* help;      // what it does and its options
};

constexpr Command kCommands[] = {
    {"check", "f", "[--format text|json] FILE...",
     "Runs the integrity verifier on each FILE. Prints \"ok\" and a summary (blocks,\n"
     "index blocks, records, panels) when the file is sound, otherwise every problem\n"
     "found, one a line. With several files each file's lines come under its name,\n"
     "and a last line counts the files that are sound, damaged and unreadable.\n"
     "Exit status 0 every file sound, 1 any damaged or unreadable, 2 bad usage.\n"
     "  --format json  one JSON document {\"files\": [...]}, an object per file: \"file\",\n"
     "                 \"status\" (ok, damaged, unreadable), then \"blocks\",\n"
     "                 \"index-blocks\", \"records\", \"panels\" and \"notes\", or \"error\"\n"
     "                 and \"problems\"\n"},
    {"list", "f", "[--format table|tsv|json] FILE...",
     "One row per panel, in key order: name, kind, whether vxcustom recolours it,\n"
     "attribute records and their bytes, scrollbar records, field-table group records\n"
     "the walk reaches from 55 and whether they run to 110 without a gap, and the\n"
     "bytes its records take in the file. Notes follow the table. With several files\n"
     "each file's table comes under its name.\n"
     "  --format tsv   tab-separated columns under a header line, without notes; the\n"
     "                 first column is the file\n"
     "  --format json  one JSON document {\"files\": [...]}, an object per file with\n"
     "                 \"file\", \"status\" and \"panels\": the rows, keyed by the tsv's\n"
     "                 column names\n"},
    {"palette", "fc", "[--color[=auto|never|always]] [--format table|tsv|json] FILE...",
     "Every attribute value at the places vxcustom recolours (attribute records,\n"
     "control bytes 11 107 109 111 156 and the low nibble of 201, scrollbar records,\n"
     "field-table entries), with its attribute spec, how often it occurs in each kind\n"
     "of record, its contrast and a swatch of how the screen shows it (the 16-colour\n"
     "text-mode palette; blink blinks). The contrast is the WCAG 2 ratio of its\n"
     "foreground and background, cut to one decimal, with its WCAG level: AAA (7:1\n"
     "and above), AA (4.5:1), AA large (3:1, large text only), fail (below 3:1), or\n"
     "invisible (the same colour on itself). Panels vxcustom leaves alone are named\n"
     "in a note, not counted. With several files each file's table comes under its\n"
     "name.\n"
     "  --color[=WHEN] swatches in colour: auto (the default) when standard output is\n"
     "                 a terminal, TERM is set and not \"dumb\", and NO_COLOR is unset\n"
     "                 or empty; always (--color alone); never. 24-bit colour when\n"
     "                 COLORTERM is truecolor or 24bit, else the 16 ANSI colours\n"
     "  --format tsv   tab-separated columns under a header line, never in colour; the\n"
     "                 first column is the file\n"
     "  --format json  one JSON document {\"files\": [...]}, an object per file with\n"
     "                 \"file\", \"status\" and \"values\": the rows, keyed by the tsv's\n"
     "                 column names, the value as a number\n"},
    {"preview", "fc", "[--color[=auto|never|always]] [--format table|tsv|json] FILE fr-att to-att [fr-att to-att ...]",
     "What vxcustom FILE fr-att to-att ... would change, without changing FILE: the\n"
     "rules are checked as vxcustom checks them, then vxcustom is run on a private copy\n"
     "of FILE and every record is compared. Shows each rule with the bytes it changes,\n"
     "and a note on a rule that changes none (it matches no attribute of FILE, or\n"
     "earlier rules take all it matches: they are named) or whose to-spec is stored\n"
     "as another attribute spec (black on black with blink is stored as 0x80, \"bnnb\"). Then\n"
     "each attribute that changes (before\n"
     "and after, with swatches and the new contrast) and in how many bytes, then the\n"
     "bytes that change in each panel: exactly what vxcustom then changes in FILE. A\n"
     "closing note names each change that makes text hard to read (below 3:1, level\n"
     "fail) or invisible, with its bytes in each panel. A file vxcustom would stop on,\n"
     "and a damaged one, is refused, naming the panels vxcustom would write before it\n"
     "stops and the panel it stops at.\n"
     "  --color[=WHEN] as for palette\n"
     "  --format tsv   rows \"rule N FROM TO BYTES\", \"change BEFORE ATT AFTER ATT\n"
     "                 BYTES CONTRAST LEGIBILITY LEVEL\", \"location N\", \"other N\",\n"
     "                 \"panel NAME BYTES\", \"unowned N\" (when there are any),\n"
     "                 \"total N\"\n"
     "  --format json  one JSON document {\"files\": [{...}]} of FILE's object: \"file\",\n"
     "                 \"status\", \"rules\", \"changes\", \"location\", \"other\",\n"
     "                 \"panels\", \"unowned\", \"total\"; a file vxcustom would stop on\n"
     "                 (\"stops\") or a damaged one has \"error\" and \"vxcustom\": what\n"
     "                 the run on a copy did\n"},
    {"show", "fcnw",
     "[--panel NAME]... [--width N] [--color[=auto|never|always]] [--format text|html] FILE [fr-att to-att ...]",
     "A picture of each panel (or of those named with --panel): every attribute\n"
     "record as a grid of cells in rows of N (default 80, a text-mode screen), under\n"
     "its key and size (\"CUSTaa, 2000 cells, 25 rows of 80\"; a last row may be\n"
     "short). Each cell is the letter of its foreground colour (a capital for the\n"
     "bright colours), drawn in that colour on its background; blink blinks; a dot\n"
     "is a cell that is not set. Under the grids: the control, scrollbar and\n"
     "field-table attributes with their places, and the attributes drawn with their\n"
     "contrast. With rules, each panel before and after them, side by side when the\n"
     "terminal is wide enough (COLUMNS, or the terminal's width), else one above the\n"
     "other; the after-picture is what vxcustom writes, from its run on a private\n"
     "copy as for preview. Panels vxcustom leaves alone are drawn and marked so.\n"
     "  --panel NAME   draw this panel; may be given more than once\n"
     "  --width N      cells a row, 1 to 1000\n"
     "  --color[=WHEN] as for palette; without colour each cell is its letter alone,\n"
     "                 and a key to the letters comes first\n"
     "  --format html  one self-contained HTML page (inline style, nothing fetched):\n"
     "                 the grids in the text-mode palette, before and after side by\n"
     "                 side; each cell's title gives its attribute spec, value and\n"
     "                 contrast, and a table lists every attribute with its swatch,\n"
     "                 attribute spec, contrast ratio and level. Save it and open\n"
     "                 it in a browser:\n"
     "                 vxpanel show --format html FILE > FILE.html\n"},
    {"suggest", "fcm", "[--min RATIO] [--color[=auto|never|always]] [--format text|rules] FILE",
     "Rules that make every attribute FILE uses (at the places vxcustom recolours)\n"
     "readable: a contrast of at least RATIO (default 4.5, the WCAG AA level for\n"
     "text). Each attribute below it gets a rule from its exact attribute spec to the\n"
     "nearest attribute spec that reaches RATIO: the fewest positions changed, the\n"
     "background kept where possible, toggling the intensity before changing the\n"
     "foreground colour, then the highest contrast; blink is kept, and a foreground\n"
     "is never its own background. The unset value 0 is matched as bnnb, as\n"
     "vxcustom matches it.\n"
     "Attributes no rule can make readable are named with the reason.\n"
     "  --min RATIO    the contrast to reach, e.g. 3, 4.5 or 7\n"
     "  --color[=WHEN] as for palette\n"
     "  --format rules only the rule words, on one line, for\n"
     "                 vxcustom FILE $(vxpanel suggest --format rules FILE)\n"
     "                 (an empty line when no rule is needed or can help;\n"
     "                 standard error says which)\n"},
    {"dump", "", "FILE",
     "Prints FILE's records in key order as text, ending with the line\n"
     "\"end N records\" that load checks. `man vxpanel` (before installing:\n"
     "`man -l man/vxpanel.1`) describes the text form; the sample in it is\n"
     "examples/sample.txt, installed as share/doc/vxcustom/examples/sample.txt.\n"},
    {"load", "pF", "[--partial] [--force] TEXT FILE",
     "Builds the panel file FILE from the text TEXT through the record manager. TEXT\n"
     "may be - for standard input, or a pipe; it is read a line at a time. The text\n"
     "must end with the closing line \"end N records\" that dump writes, N the\n"
     "number of records in it: a text cut short, or empty, is refused. An existing\n"
     "FILE is rewritten in place (its inode, links, mode and owner are kept; a\n"
     "symbolic link is followed); on any failure it is left as it was, and no file\n"
     "is left behind. TEXT and FILE may not be the same file, and an existing FILE\n"
     "that is not a panel file is refused.\n"
     "  --partial      take text without the closing line (from an earlier dump); its\n"
     "                 first line must still give the number of records\n"
     "  --force        replace an existing FILE that is not a panel file\n"},
};

const Command* find_command(const char* name) {
  for (const Command& c : kCommands) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

std::string synopsis_lines() {
  std::string s;
  for (const Command& c : kCommands) s += std::string(s.empty() ? "usage: " : "       ") + "vxpanel " + c.name + " " + c.synopsis + "\n";
  return s;
}

int usage() {
  std::fputs(synopsis_lines().c_str(), stderr);
  std::fputs("       vxpanel --help | vxpanel COMMAND --help | vxpanel --version\n", stderr);
  return kExitUsage;
}

// The edit distance of a and b (insertions, deletions and changes of one
// letter), for naming the command a mistyped word was meant to be.
std::size_t distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The one command close to `word` (at most two letters off, and closer than
// every other), or nullptr.
const Command* close_command(const std::string& word) {
  constexpr std::size_t kClose = 2;
  const Command* best = nullptr;
  std::size_t best_d = kClose + 1;
  bool tie = false;
  for (const Command& c : kCommands) {
    const std::size_t d = distance(word, c.name);
    if (d < best_d) {
      best = &c;
      best_d = d;
      tie = false;
    } else if (d == best_d) {
      tie = true;
    }
  }
  return tie ? nullptr : best;
}

// One line on standard error, naming the program. Lines name files and
// words as they were given, so no control character in one reaches the
// terminal.
void complain(const std::string& line) { std::fprintf(stderr, "vxpanel: %s\n", ut_line_text(line).c_str()); }

// An unknown command or option before the command: it is named, with the
// command it was probably meant to be, or a pointer to --help.
int unknown(const char* what, const std::string& word) {
  complain(std::string("unknown ") + what + " '" + word + "'");
  const Command* near = word.empty() || word[0] == '-' ? nullptr : close_command(word);
  if (near != nullptr) {
    std::fprintf(stderr, "Did you mean 'vxpanel %s'? Try 'vxpanel --help' for the commands.\n", near->name);
  } else {
    std::fputs("Try 'vxpanel --help' for the commands.\n", stderr);
  }
  return kExitUsage;
}

int usage_of(const Command& c, const std::string& why) {
  std::fprintf(stderr, "vxpanel %s: %s\nusage: vxpanel %s %s\nTry 'vxpanel %s --help' for more.\n", c.name,
               ut_line_text(why).c_str(), c.name, c.synopsis, c.name);
  return kExitUsage;
}

// Standard output could not be written: said once, in the form vxcustom
// uses, whatever number of writes failed.
int g_out_errno = 0;
int out_failed() {
  static bool told = false;
  if (!told) std::fprintf(stderr, "vxpanel: standard output: %s\n", std::strerror(g_out_errno != 0 ? g_out_errno : EIO));
  told = true;
  return kExitFailed;
}

bool write_out(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return true;
  g_out_errno = pf_stream_errno();
  return false;
}

// The status of a command that has written all it had to: `status`, or a
// failure when standard output did not take it.
int out_checked(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  g_out_errno = pf_stream_errno();
  return out_failed();
}

int help() {
  std::fputs(
      "vxpanel: sees a panel file without changing it, and turns panel files into text\n"
      "and back. Only load writes a file.\n\n",
      stdout);
  std::fputs(synopsis_lines().c_str(), stdout);
  std::fputs(
      "       vxpanel --version\n"
      "\n`vxpanel COMMAND --help` describes a command; `--` ends the options. Exit\n"
      "status: 0 done (check: every file is sound), 1 failure or damage in any file\n"
      "(a message on standard error), 2 bad usage.\n",
      stdout);
  return out_checked(kExitOk);
}

int help_of(const Command& c) {
  std::printf("usage: vxpanel %s %s\n\n%s", c.name, c.synopsis, c.help);
  return out_checked(kExitOk);
}

int version() {
  std::printf("vxpanel %s\n", VX_VERSION);
  return out_checked(kExitOk);
}

int failed(const std::string& message) {
  complain(message);
  return kExitFailed;
}

// Says on standard error what the record manager noted since the last call
// (failures with their operating-system reason, interrupted runs undone),
// one line each, naming the program. Called after each file.
void tell_notes() {
  for (const std::string& line : pf_take_notes()) complain(line);
}

// A failure on one file: its message and the notes. When the file could not
// be opened at all and a note says why ("is a directory, not a panel file",
// "in use by another program"), the note alone is the message.
// *said (when not null) gets the first line, without "vxpanel: ".
int failed_file(const std::string& message, bool unopened, std::string* said = nullptr) {
  const std::vector<std::string> notes = pf_take_notes();
  if (!unopened || notes.empty()) failed(message);
  for (const std::string& line : notes) complain(line);
  if (said != nullptr) *said = !unopened || notes.empty() ? message : notes.front();
  return kExitFailed;
}

// The words after the command: options and the rest in order.
struct Args {
  std::vector<const char*> words;
  int format = kFormatTable;
  std::string format_word;            // as given, for the commands with formats of their own
  std::vector<std::string> panels;    // --panel
  int width = kShowWidth;             // --width
  double min_ratio = kSuggestRatio;   // --min
  int colour = kColourAuto;
  bool partial = false;
  bool force = false;
  bool help = false;
  bool tsv_header = true;  // false once a file has given the header line of a TSV table
  nlohmann::ordered_json* files = nullptr;  // --format json: the document's objects, one a file
};

bool has_option(const Command& c, char letter) { return std::strchr(c.options, letter) != nullptr; }

// The values --format takes for the command, as "first|second".
std::string format_choices(const Command& c) {
  if (std::strcmp(c.name, "show") == 0) return "text|html";
  if (std::strcmp(c.name, "suggest") == 0) return "text|rules";
  if (std::strcmp(c.name, "check") == 0) return "text|json";
  return "table|tsv|json";
}

// "a|b|c" as "a, b or c".
std::string or_list(const std::string& choices) {
  std::string s = choices;
  const std::size_t last = s.rfind('|');
  if (last == std::string::npos) return s;
  s.replace(last, 1, " or ");
  for (std::size_t bar = s.find('|'); bar != std::string::npos; bar = s.find('|', bar)) s.replace(bar, 1, ", ");
  return s;
}

// An option with a value, "--name VALUE" or "--name=VALUE": false when the
// word w is not that option. Otherwise *v is the value and *i the index of
// the last word taken, argc when the value is missing.
bool valued(const char* name, const std::string& w, int argc, char** argv, int* i, std::string* v) {
  const std::string n = name;
  if (w == n) {
    ++*i;
    *v = *i < argc ? argv[*i] : "";
    return true;
  }
  if (w.rfind(n + "=", 0) != 0) return false;
  *v = w.substr(n.size() + 1);
  return true;
}

// Parses the command's options anywhere among the words, up to a `--`.
// "-" alone is a word. Returns 0, or kExitUsage after the message.
int parse(const Command& c, int argc, char** argv, Args* a) {
  bool options = true;
  for (int i = 2; i < argc; ++i) {
    const std::string w = argv[i];
    std::string v;
    if (options && w == "--") {
      options = false;
    } else if (!options || w.size() < 2 || w[0] != '-') {
      a->words.push_back(argv[i]);
    } else if (w == "--help" || w == "-h") {
      a->help = true;
    } else if (has_option(c, 'f') && valued("--format", w, argc, argv, &i, &v)) {
      if (i >= argc) return usage_of(c, "--format needs a value: " + or_list(format_choices(c)));
      const std::string choices = format_choices(c);
      if (("|" + choices + "|").find("|" + v + "|") == std::string::npos) {
        return usage_of(c, "unknown format '" + v + "': " + or_list(choices));
      }
      a->format_word = v;
      a->format = v == "tsv" ? kFormatTsv : v == "json" ? kFormatJson : kFormatTable;
    } else if (has_option(c, 'n') && valued("--panel", w, argc, argv, &i, &v)) {
      if (i >= argc) return usage_of(c, "--panel needs a panel name");
      a->panels.push_back(v);
    } else if (has_option(c, 'm') && valued("--min", w, argc, argv, &i, &v)) {
      if (i >= argc) return usage_of(c, "--min needs a contrast ratio, e.g. 4.5");
      // Digits with at most one point: strtod alone also reads hex, exponents
      // and leading blanks.
      const bool decimal = !v.empty() && std::isdigit(static_cast<unsigned char>(v[0])) != 0 &&
                           v.find_first_not_of("0123456789.") == std::string::npos &&
                           std::count(v.begin(), v.end(), '.') <= 1;
      char* end = nullptr;
      const double r = decimal ? std::strtod(v.c_str(), &end) : 0.0;
      if (!decimal || *end != '\0' || !(r >= 1.0 && r <= 100.0)) {
        return usage_of(c, "--min takes a contrast ratio from 1 to 100, e.g. 4.5, not '" + v + "'");
      }
      a->min_ratio = r;
    } else if (has_option(c, 'w') && valued("--width", w, argc, argv, &i, &v)) {
      if (i >= argc) return usage_of(c, "--width needs a number of cells");
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > kShowMaxWidth) {
        return usage_of(c, "--width takes a number of cells from 1 to " + std::to_string(kShowMaxWidth) + ", not '" +
                               v + "'");
      }
      a->width = static_cast<int>(n);
    } else if (has_option(c, 'c') && (w == "--color" || w.rfind("--color=", 0) == 0 || w == "--colour" ||
                                      w.rfind("--colour=", 0) == 0)) {
      // As in common tools, --color alone is --color=always; its value never
      // comes from the next word, which may be the file.
      const std::size_t eq = w.find('=');
      v = eq == std::string::npos ? "always" : w.substr(eq + 1);
      if (pv_colour_word(v.c_str(), &a->colour) != 0) {
        return usage_of(c, "unknown colour choice '" + v + "': auto, never or always");
      }
    } else if (has_option(c, 'p') && w == "--partial") {
      a->partial = true;
    } else if (has_option(c, 'F') && w == "--force") {
      a->force = true;
    } else {
      return usage_of(c, "unknown option '" + w + "'");
    }
  }
  return 0;
}

// The colours of swatches and pictures on standard output: none, 16 or 24-bit.
int depth_for_stdout(const Args& a) {
  bool says_colour = false;
  const bool terminal = pf_stdout_terminal(&says_colour);
  const bool on = pv_colour_on(a.colour, says_colour || pv_colour_terminal(terminal, std::getenv("TERM")),
                               std::getenv("NO_COLOR"));
  return pv_colour_depth(on, std::getenv("COLORTERM"));
}

// What became of one file of a command given several.
enum class Outcome { kDone, kDamaged, kUnreadable };

// The object of a file that is not "ok" in a JSON document: its status,
// the message said on standard error and the verifier's problems.
void add_failure(const Args& a, const char* path, Outcome o, const std::string& said,
                 const std::vector<std::string>& problems) {
  if (a.files == nullptr) return;
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["file"] = path;
  f["status"] = o == Outcome::kUnreadable ? "unreadable" : "damaged";
  f["error"] = said;
  if (!problems.empty()) f["problems"] = problems;
  a.files->push_back(std::move(f));
}

// Opens FILE for the commands that refuse a damaged file.
Outcome open_sound(const char* path, pv_file* f, const Args& a) {
  std::vector<std::string> problems;
  std::string error;
  std::string said;
  const std::int16_t rc = pv_open(path, f, &problems, &error);
  if (rc == kPvOk) return Outcome::kDone;
  Outcome o = rc == kPvCannotRead ? Outcome::kUnreadable : Outcome::kDamaged;
  if (rc == kPvDamaged && !problems.empty()) {
    failed_file(error + " (" + std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") +
                    ", the first: " + problems.front() + "); `vxpanel check` names every problem",
                false, &said);
  } else {
    failed_file(error, rc == kPvCannotRead, &said);
  }
  add_failure(a, path, o, said, problems);
  return o;
}

// A file's object in the JSON document: true when `add` filled it and it
// was added; false for the other formats.
template <typename Add>
bool add_json(const Args& a, Add add) {
  if (a.files == nullptr) return false;
  nlohmann::ordered_json f;
  add(&f);
  a.files->push_back(std::move(f));
  return true;
}

Outcome check_one(const char* path, const Args& a) {
  pv_file f;
  std::vector<std::string> problems;
  std::string error;
  const std::int16_t rc = pv_open(path, &f, &problems, &error);
  if (rc == kPvOk) {
    if (add_json(a, [&](nlohmann::ordered_json* j) { pv_check_json(f, j); })) return Outcome::kDone;
    if (write_out(pv_summary(f))) return Outcome::kDone;
    out_failed();
    return Outcome::kUnreadable;
  }
  if (rc == kPvCannotRead) {
    std::string said;
    failed_file(error, true, &said);
    add_failure(a, path, Outcome::kUnreadable, said, problems);
    return Outcome::kUnreadable;
  }
  if (a.files != nullptr) {
    add_failure(a, path, Outcome::kDamaged, error, problems);
    return Outcome::kDamaged;
  }
  std::string out = ut_line_text(path, true) + ": damaged, " + std::to_string(problems.size()) +
                    (problems.size() == 1 ? " problem:\n" : " problems:\n");
  for (const std::string& p : problems) out += "  " + p + "\n";
  if (problems.empty()) out = ut_line_text(path, true) + ": damaged: " + error + "\n";
  if (!write_out(out)) out_failed();
  return Outcome::kDamaged;
}

// TSV of several files is one table: its header line comes once, with the first file shown.
std::string tsv_rows(std::string text, const Args& a) {
  if (a.format == kFormatTsv && !a.tsv_header) text.erase(0, text.find('\n') + 1);
  return text;
}

Outcome list_one(const char* path, const Args& a) {
  pv_file f;
  if (const Outcome o = open_sound(path, &f, a); o != Outcome::kDone) return o;
  if (add_json(a, [&](nlohmann::ordered_json* j) { pv_list_json(f, j); })) return Outcome::kDone;
  if (write_out(tsv_rows(pv_list_text(f, a.format), a))) return Outcome::kDone;
  out_failed();
  return Outcome::kUnreadable;
}

Outcome palette_one(const char* path, const Args& a) {
  pv_file f;
  if (const Outcome o = open_sound(path, &f, a); o != Outcome::kDone) return o;
  if (add_json(a, [&](nlohmann::ordered_json* j) { pv_palette_json(f, j); })) return Outcome::kDone;
  if (write_out(tsv_rows(pv_palette_text(f, a.format, depth_for_stdout(a)), a))) return Outcome::kDone;
  out_failed();
  return Outcome::kUnreadable;
}

// A command over one or more files, as wc goes over them: each file in
// turn, under a heading of its name when there are several (table form; TSV
// rows carry the file in their first column, and only the first file's
// header line is kept), the others still done when one fails.
int each_file(const Command& c, Args a, Outcome (*one)(const char*, const Args&)) {
  if (a.words.empty()) return usage_of(c, "give one or more panel files");
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  if (a.format == kFormatJson) a.files = &files;
  const bool several = a.words.size() > 1;
  const bool headings = several && a.format == kFormatTable;
  int sound = 0;
  int damaged = 0;
  int unreadable = 0;
  for (std::size_t i = 0; i < a.words.size(); ++i) {
    if (headings && !write_out(std::string(i == 0 ? "" : "\n") + "==> " + ut_line_text(a.words[i], true) + " <==\n")) {
      return out_failed();
    }
    Args one_file = a;
    one_file.tsv_header = sound == 0;
    switch (one(a.words[i], one_file)) {
      case Outcome::kDone: ++sound; break;
      case Outcome::kDamaged: ++damaged; break;
      case Outcome::kUnreadable: ++unreadable; break;
    }
    tell_notes();
  }
  const int status = damaged + unreadable == 0 ? kExitOk : kExitFailed;
  if (a.files != nullptr) return write_out(pv_json_document(files)) ? status : out_failed();
  if (several && std::strcmp(c.name, "check") == 0) {
    const std::string summary = "\n" + std::to_string(a.words.size()) + " files: " + std::to_string(sound) +
                                " sound, " + std::to_string(damaged) + " damaged, " + std::to_string(unreadable) +
                                " could not be read\n";
    if (!write_out(summary)) return out_failed();
  }
  return status;
}

// A word given as an attribute spec that is not one: one line naming it,
// the position that is wrong and the letters that may stand there.
int bad_spec(const char* att) {
  struct Position {
    const char* what;
    std::int16_t (*valid)(char);
    const char* letters;
  };
  static constexpr Position kPositions[kSpecLength] = {
      {"foreground colour", valid_colour, "b u g c r m o w or *"},
      {"intensity", valid_intensity, "n (normal), b (bright) or *"},
      {"blink", valid_blink, "n (no), y (yes) or *"},
      {"background colour", valid_colour, "b u g c r m o w or *"},
  };
  const std::string word = att;
  std::string why;
  for (int i = 0; i < kSpecLength && why.empty(); ++i) {
    const Position& p = kPositions[i];
    if (static_cast<std::size_t>(i) >= word.size()) {
      why = "it has " + std::to_string(word.size()) + " characters, not 4";
    } else if (p.valid(word[static_cast<std::size_t>(i)]) != 0) {
      why = "position " + std::to_string(i + 1) + " (" + p.what + ") is '" + word.substr(static_cast<std::size_t>(i), 1) +
            "': it takes " + p.letters + " (lower case)";
    }
  }
  if (why.empty()) why = "it has " + std::to_string(word.size()) + " characters, not 4";
  complain(std::string("bad attribute spec '") + att + "': " + why);
  return kExitUsage;
}

// The rules of a command line that take FILE and rules: vxcustom's argument
// list, FILE as word 1, each attribute spec checked as vxcustom checks it. 0, or
// kExitUsage after the message.
int rules_of(const Command& c, const Args& a, bool rules_needed, std::vector<const char*>* rules) {
  *rules = {"vxcustom"};
  rules->insert(rules->end(), a.words.begin(), a.words.end());
  const int argc = static_cast<int>(rules->size());
  if (argc < (rules_needed ? 4 : 2) || argc % 2 != 0) {
    return usage_of(c, rules_needed ? "give the file and rules in pairs: fr-att to-att"
                                    : "give the file, and any rules in pairs: fr-att to-att");
  }
  for (int i = 2; i < argc; ++i) {
    if (check_spec((*rules)[static_cast<std::size_t>(i)]) != 0) return bad_spec((*rules)[static_cast<std::size_t>(i)]);
  }
  return 0;
}

// The width of the terminal: COLUMNS when it is a number, else the
// terminal's own when standard output is one, else a text-mode screen's.
int terminal_columns() {
  if (const char* c = std::getenv("COLUMNS"); c != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(c, &end, 10);
    if (end != c && *end == '\0' && n > 0 && n < 100000) return static_cast<int>(n);
  }
  const int columns = pf_terminal_columns();
  return columns > 0 ? columns : kShowWidth;
}

int preview(const Command& c, Args a) {
  std::vector<const char*> rules;
  if (const int rc = rules_of(c, a, true, &rules); rc != 0) return rc;
  const int argc = static_cast<int>(rules.size());
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  if (a.format == kFormatJson) a.files = &files;
  auto done = [&](int status) {
    if (a.files == nullptr) return status;
    return write_out(pv_json_document(files)) ? status : out_failed();
  };
  pv_file f;
  if (open_sound(rules[1], &f, a) != Outcome::kDone) {
    // A damaged file is still tried on a copy, for what vxcustom would do
    // to it: which panels it would write before it stops, unless it would
    // not open the file for writing at all.
    pv_run run;
    std::string error;
    if (!f.image.empty() &&
        (pv_refused_for_update(rules[1], &run) || pv_try_rules(f.image, argc, rules.data(), &run, &error) == kPvOk)) {
      failed(std::string(rules[1]) + ": " + pv_run_text(run));
      if (a.files != nullptr) pv_run_json(run, &a.files->back()["vxcustom"]);
    }
    return done(kExitFailed);
  }
  tell_notes();
  pv_preview p;
  std::string error;
  if (pv_run_preview(f, argc, rules.data(), &p, &error) != kPvOk) {
    failed(std::string(rules[1]) + ": " + error);
    if (a.files != nullptr) {
      nlohmann::ordered_json stops = nlohmann::ordered_json::object();
      stops["file"] = rules[1];
      stops["status"] = "stops";
      stops["error"] = std::string(rules[1]) + ": " + error;
      pv_run_json(p.run, &stops["vxcustom"]);
      a.files->push_back(std::move(stops));
    }
    return done(kExitFailed);
  }
  if (a.files != nullptr) {
    a.files->emplace_back();
    pv_preview_json(f, p, &a.files->back());
    return done(kExitOk);
  }
  return write_out(pv_preview_text(f, p, a.format, depth_for_stdout(a))) ? kExitOk : out_failed();
}

int show(const Command& c, const Args& a) {
  std::vector<const char*> rules;
  if (const int rc = rules_of(c, a, false, &rules); rc != 0) return rc;
  pv_file f;
  if (open_sound(rules[1], &f, a) != Outcome::kDone) return kExitFailed;
  tell_notes();
  pv_show_options o;
  o.panels = a.panels;
  o.width = a.width;
  o.format = a.format_word == "html" ? kShowHtml : kShowText;
  o.depth = depth_for_stdout(a);
  o.columns = terminal_columns();
  std::string out;
  std::string error;
  if (pv_show(f, static_cast<int>(rules.size()), rules.data(), o, &out, &error) != kPvOk) {
    return failed(std::string(rules[1]) + ": " + error);
  }
  return write_out(out) ? kExitOk : out_failed();
}

int suggest(const Command& c, const Args& a) {
  if (a.words.size() != 1) return usage_of(c, "give one panel file");
  pv_file f;
  if (open_sound(a.words[0], &f, a) != Outcome::kDone) return kExitFailed;
  tell_notes();
  const std::vector<pv_suggestion> s = pv_suggest(f, a.min_ratio);
  const int form = a.format_word == "rules" ? kSuggestRules : kSuggestText;
  if (!write_out(pv_suggest_text(f, a.min_ratio, s, form, depth_for_stdout(a)))) return out_failed();
  if (form == kSuggestRules) {
    // The rule words stay clean for $(...): what cannot be helped goes to standard error.
    for (const pv_suggestion& x : s) {
      if (!x.found) complain(f.path + ": \"" + pv_spec(x.from) + "\" cannot be made readable: " + x.why);
    }
    // An empty line alone would leave the user guessing why.
    if (s.empty()) {
      complain(f.path + ": every attribute vxcustom recolours reaches " + pv_ratio_text(a.min_ratio) +
               " already: no rules needed");
    }
  }
  return kExitOk;
}

int dump(const char* path) {
  std::string text;
  std::string error;
  const std::int16_t rc = pt_dump(path, &text, &error);
  if (rc != kPtOk) return failed_file(error, rc == kPtCannotOpen);
  tell_notes();
  if (!write_out(text)) return out_failed();
  return kExitOk;
}

int load(const char* text_path, const char* path, const Args& a) {
  std::string error;
  pt_load_how how;
  how.partial = a.partial;
  how.force = a.force;
  // A stop (Ctrl-C, SIGTERM, SIGHUP) is taken at the commit, which then
  // rolls back or names no new file, instead of ending the program wherever
  // it is and leaving the journal for the next program to settle.
  pf_catch_signals();
  const std::int16_t rc = pt_load_file(text_path, path, how, &error);
  if (rc != kPtOk && pf_interrupted() != 0) {
    tell_notes();
    return kExitSignalBase + pf_interrupted();
  }
  if (rc == kPtCannotCreate) {
    // A target that never existed: the message says why it could not be
    // made, from the operating system's note on it when there is one.
    std::vector<std::string> notes = pf_take_notes();
    const std::string own = std::string(path) + ": ";
    if (!notes.empty() && notes.front().rfind(own, 0) == 0) {
      error += ": " + notes.front().substr(own.size());
      notes.erase(notes.begin());
    }
    failed(error);
    for (const std::string& line : notes) complain(line);
    return kExitFailed;
  }
  // The target's own reasons (in use, cannot be written) come as notes
  // after the message that it was not replaced.
  if (rc != kPtOk) return failed_file(error, false);
  tell_notes();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  pf_start_program(&argc, &argv);
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return help();
  if (cmd == "--version") return version();
  if (cmd == "help") {
    if (argc == 2) return help();
    const Command* c = argc == 3 ? find_command(argv[2]) : nullptr;
    if (c != nullptr) return help_of(*c);
    if (argc == 3) {
      complain(std::string("unknown command '") + argv[2] + "'");
      if (const Command* near = close_command(argv[2]); near != nullptr) {
        std::fprintf(stderr, "Did you mean 'vxpanel help %s'?\n", near->name);
      }
    }
    return usage();
  }
  const Command* c = find_command(cmd.c_str());
  if (c == nullptr) return unknown(cmd.size() > 1 && cmd[0] == '-' ? "option" : "command", cmd);
  Args a;
  if (parse(*c, argc, argv, &a) != 0) return kExitUsage;
  if (a.help) return help_of(*c);
  pf_init();
  const std::size_t n = a.words.size();
  if (cmd == "preview") return preview(*c, a);
  if (cmd == "show") return show(*c, a);
  if (cmd == "suggest") return suggest(*c, a);
  if (cmd == "check") return each_file(*c, a, check_one);
  if (cmd == "list") return each_file(*c, a, list_one);
  if (cmd == "palette") return each_file(*c, a, palette_one);
  if (cmd == "load") return n == 2 ? load(a.words[0], a.words[1], a) : usage_of(*c, "give the text and the panel file");
  return n == 1 ? dump(a.words[0]) : usage_of(*c, "give one panel file");
}
