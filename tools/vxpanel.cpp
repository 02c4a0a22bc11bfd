// vxpanel: sees a panel file, and turns panel files into text and back.
//
//   vxpanel check FILE        verifies FILE: "ok" and a summary, or each problem
//   vxpanel list FILE         one row per panel
//   vxpanel palette FILE      the attribute values vxcustom recolours, with swatches
//   vxpanel preview FILE fr-att to-att [...]
//                             what vxcustom would change, without changing FILE
//   vxpanel dump FILE         prints FILE's records in key order (read-only)
//   vxpanel load TEXT FILE    builds FILE from TEXT through the record manager
//
// Only load writes a file. Exit status 0 done (check: the file is sound), 1
// failure or damage (message on stderr, no file left behind by load), 2 bad
// usage. `vxpanel help COMMAND` or `vxpanel COMMAND --help` describes a command.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "customize/attr.h"
#include "tools/panel_text.h"
#include "tools/panel_view.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Command {
  const char* name;
  const char* synopsis;  // after "vxpanel NAME"
  const char* help;      // what it does and its options
};

constexpr Command kCommands[] = {
    {"check", "FILE",
     "Runs the integrity verifier on FILE. Prints \"ok\" and a summary (blocks, index\n"
     "blocks, records, panels) when the file is sound, otherwise every problem found,\n"
     "one a line. Exit status 0 sound, 1 damaged or unreadable, 2 bad usage.\n"},
    {"list", "[--format table|tsv] FILE",
     "One row per panel, in key order: name, kind, whether vxcustom recolours it,\n"
     "attribute records and their bytes, scrollbar records, field-table group records\n"
     "the walk reaches from 55 and whether they run to 110 without a gap, and the\n"
     "bytes its records take in the file. Notes follow the table.\n"
     "  --format tsv   tab-separated columns under a header line, without notes\n"},
    {"palette", "[--color=auto|never|always] [--format table|tsv] FILE",
     "Every attribute value at the places vxcustom recolours (attribute records,\n"
     "control bytes 11 107 109 111 156 and the low nibble of 201, scrollbar records,\n"
     "field-table entries), with its attribute spec, how often it occurs in each kind\n"
     "of record, and a swatch of how the screen shows it (the 16-colour text-mode\n"
     "palette; blink blinks). Panels vxcustom leaves alone are named in a note, not\n"
     "counted.\n"
     "  --color=WHEN   swatches in colour: auto (the default) when standard output is\n"
     "                 a terminal and NO_COLOR is unset or empty; always; never\n"
     "  --format tsv   tab-separated columns under a header line, never in colour\n"},
    {"preview", "[--color=auto|never|always] [--format table|tsv] FILE fr-att to-att [fr-att to-att ...]",
     "What vxcustom FILE fr-att to-att ... would change, without changing FILE: the\n"
     "rules are checked as vxcustom checks them, then vxcustom is run on a private copy\n"
     "of FILE and every record is compared. Shows each attribute that changes (before\n"
     "and after, with swatches) and in how many bytes, then the bytes that change in\n"
     "each panel: exactly what vxcustom then changes in FILE.\n"
     "  --color=WHEN   as for palette\n"
     "  --format tsv   rows \"change BEFORE LETTERS AFTER LETTERS BYTES\", \"location N\",\n"
     "                 \"other N\", \"panel NAME BYTES\", \"total N\"\n"},
    {"dump", "FILE", "Prints FILE's records in key order as text (see examples/sample.txt).\n"},
    {"load", "TEXT FILE",
     "Builds the panel file FILE from the text TEXT through the record manager. On any\n"
     "failure no file is left behind and an existing FILE is untouched.\n"},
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
  std::fputs("       vxpanel --help | vxpanel COMMAND --help\n", stderr);
  return kExitUsage;
}

int usage_of(const Command& c, const std::string& why) {
  std::fprintf(stderr, "vxpanel %s: %s\nusage: vxpanel %s %s\n", c.name, why.c_str(), c.name, c.synopsis);
  return kExitUsage;
}

int help() {
  std::fputs(
      "vxpanel: sees a panel file without changing it, and turns panel files into text\n"
      "and back. Only load writes a file.\n\n",
      stdout);
  std::fputs(synopsis_lines().c_str(), stdout);
  std::fputs(
      "\n`vxpanel COMMAND --help` describes a command. Exit status: 0 done (check: the\n"
      "file is sound), 1 failure or damage (a message on standard error), 2 bad usage.\n",
      stdout);
  return kExitOk;
}

int help_of(const Command& c) {
  std::printf("usage: vxpanel %s %s\n\n%s", c.name, c.synopsis, c.help);
  return kExitOk;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "vxpanel: %s\n", message.c_str());
  return kExitFailed;
}

bool write_out(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// The words after the command: options (--format, --color, --help) and the rest in order.
struct Args {
  std::vector<const char*> words;
  int format = kFormatTable;
  int colour = kColourAuto;
  bool help = false;
};

// Parses the options `allowed` ("f" --format, "c" --color) anywhere among
// the words. Returns 0, or kExitUsage after the message.
int parse(const Command& c, int argc, char** argv, const char* allowed, Args* a) {
  for (int i = 2; i < argc; ++i) {
    const std::string w = argv[i];
    if (w == "--help" || w == "-h") {
      a->help = true;
    } else if (w.rfind("--format", 0) == 0 && std::strchr(allowed, 'f') != nullptr) {
      std::string v;
      if (w == "--format" && i + 1 < argc) {
        v = argv[++i];
      } else if (w.rfind("--format=", 0) == 0) {
        v = w.substr(9);
      } else {
        return usage_of(c, "--format needs a value: table or tsv");
      }
      if (v == "table") {
        a->format = kFormatTable;
      } else if (v == "tsv") {
        a->format = kFormatTsv;
      } else {
        return usage_of(c, "unknown format \"" + v + "\": table or tsv");
      }
    } else if (w.rfind("--color", 0) == 0 && std::strchr(allowed, 'c') != nullptr) {
      std::string v;
      if (w == "--color" && i + 1 < argc) {
        v = argv[++i];
      } else if (w.rfind("--color=", 0) == 0) {
        v = w.substr(8);
      } else {
        return usage_of(c, "--color needs a value: auto, never or always");
      }
      if (pv_colour_word(v.c_str(), &a->colour) != 0) {
        return usage_of(c, "unknown colour choice \"" + v + "\": auto, never or always");
      }
    } else if (w.size() > 1 && w[0] == '-') {
      return usage_of(c, "unknown option " + w);
    } else {
      a->words.push_back(argv[i]);
    }
  }
  return 0;
}

bool colour_for_stdout(const Args& a) { return pv_colour_on(a.colour, ::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR")); }

// Opens FILE for the commands that refuse a damaged file.
int open_sound(const char* path, pv_file* f) {
  std::vector<std::string> problems;
  std::string error;
  const std::int16_t rc = pv_open(path, f, &problems, &error);
  if (rc == kPvOk) return kExitOk;
  if (rc == kPvDamaged && !problems.empty()) {
    return failed(error + " (" + std::to_string(problems.size()) + (problems.size() == 1 ? " problem" : " problems") +
                  ", the first: " + problems.front() + "); `vxpanel check` names every problem");
  }
  return failed(error);
}

int check(const char* path) {
  pv_file f;
  std::vector<std::string> problems;
  std::string error;
  const std::int16_t rc = pv_open(path, &f, &problems, &error);
  if (rc == kPvOk) return write_out(pv_summary(f)) ? kExitOk : failed("cannot write the summary");
  if (rc == kPvCannotRead) return failed(error);
  std::string out = std::string(path) + ": damaged, " + std::to_string(problems.size()) +
                    (problems.size() == 1 ? " problem:\n" : " problems:\n");
  for (const std::string& p : problems) out += "  " + p + "\n";
  if (problems.empty()) out = std::string(path) + ": damaged: " + error + "\n";
  write_out(out);
  return kExitFailed;
}

int list(const char* path, const Args& a) {
  pv_file f;
  if (const int rc = open_sound(path, &f); rc != kExitOk) return rc;
  return write_out(pv_list_text(f, a.format)) ? kExitOk : failed("cannot write the list");
}

int palette(const char* path, const Args& a) {
  pv_file f;
  if (const int rc = open_sound(path, &f); rc != kExitOk) return rc;
  return write_out(pv_palette_text(f, a.format, colour_for_stdout(a))) ? kExitOk : failed("cannot write the palette");
}

int preview(const Command& c, const Args& a) {
  // The rules as vxcustom takes them: its argument list with FILE as word 1.
  std::vector<const char*> rules{"vxcustom"};
  rules.insert(rules.end(), a.words.begin(), a.words.end());
  const int argc = static_cast<int>(rules.size());
  if (argc < 4 || argc % 2 != 0) return usage_of(c, "give the file and rules in pairs: fr-att to-att");
  for (int i = 2; i < argc; ++i) {
    if (check_spec(rules[static_cast<std::size_t>(i)]) != 0) {
      std::fprintf(stderr, "Bad attribute detected -\n%s\n", rules[static_cast<std::size_t>(i)]);
      return kExitUsage;
    }
  }
  pv_file f;
  if (const int rc = open_sound(rules[1], &f); rc != kExitOk) return rc;
  pv_preview p;
  std::string error;
  if (pv_run_preview(f, argc, rules.data(), &p, &error) != kPvOk) return failed(std::string(rules[1]) + ": " + error);
  return write_out(pv_preview_text(f, argc, rules.data(), p, a.format, colour_for_stdout(a)))
             ? kExitOk
             : failed("cannot write the preview");
}

int dump(const char* path) {
  std::string text;
  std::string error;
  if (pt_dump(path, &text, &error) != kPtOk) return failed(error);
  if (!write_out(text)) return failed("cannot write the text");
  return kExitOk;
}

int load(const char* text_path, const char* path) {
  std::ifstream in(text_path, std::ios::binary);
  if (!in) return failed(std::string(text_path) + ": cannot read the file");
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return failed(std::string(text_path) + ": cannot read the file");
  std::string error;
  if (pt_load(buf.str(), text_path, path, &error) != kPtOk) return failed(error);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return help();
  if (cmd == "help") {
    if (argc == 2) return help();
    const Command* c = argc == 3 ? find_command(argv[2]) : nullptr;
    return c != nullptr ? help_of(*c) : usage();
  }
  const Command* c = find_command(cmd.c_str());
  if (c == nullptr) return usage();
  const bool view = cmd == "list" || cmd == "palette" || cmd == "preview";
  Args a;
  if (parse(*c, argc, argv, cmd == "list" ? "f" : view ? "fc" : "", &a) != 0) return kExitUsage;
  if (a.help) return help_of(*c);
  pf_init();
  const std::size_t n = a.words.size();
  if (cmd == "preview") return preview(*c, a);
  if (cmd == "load") return n == 2 ? load(a.words[0], a.words[1]) : usage_of(*c, "give the text and the panel file");
  if (n != 1) return usage_of(*c, "give one panel file");
  if (cmd == "check") return check(a.words[0]);
  if (cmd == "list") return list(a.words[0], a);
  if (cmd == "palette") return palette(a.words[0], a);
  return dump(a.words[0]);
}
