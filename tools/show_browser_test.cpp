// The HTML page of vxpanel show as a person sees it: headless Chromium
// draws the page of the sample, without and with rules, into a screenshot
// whose pixels are read back. With the network closed to it (every host
// name unresolvable, a proxy nobody listens on), the page must still draw
// every attribute's background in exactly its palette colour over the
// cells that use it; colours only the rules bring must appear in the
// after-picture (the right half) and nowhere in the before-picture; and
// the page must ask for nothing outside itself: no load refused by its
// content security policy, and no request of its own in Chromium's
// network log.
//
// Without Chromium the test says so and exits with kSkipped, which CTest
// reports as skipped.
#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"
#include "tools/panel_view.h"
#include "tools/testing/testrun.h"

namespace {

namespace fs = std::filesystem;
using toolrun::Outcome;

constexpr int kSkipped = 77;          // the test's SKIP_RETURN_CODE
constexpr int kWindowWidth = 1400;
constexpr int kWindowHeight = 6000;   // taller than the sample's page
constexpr int kCellBackPixels = 8 * 16 - 6 * 6;  // a cell less its foreground bar
constexpr double kDrawnShare = 0.95;  // of a colour's cells' background pixels, at least

std::string chromium_path() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path p = fs::path(d) / name;
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return "";
}

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  std::uint32_t at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return (static_cast<std::uint32_t>(rgb[i]) << 16) | (static_cast<std::uint32_t>(rgb[i + 1]) << 8) | rgb[i + 2];
  }
};

bool read_png(const std::string& path, Image* img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
  png.format = PNG_FORMAT_RGB;
  img->width = static_cast<int>(png.width);
  img->height = static_cast<int>(png.height);
  img->rgb.resize(PNG_IMAGE_SIZE(png));
  const bool ok = png_image_finish_read(&png, nullptr, img->rgb.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return ok;
}

std::uint32_t colour_of(const std::string& hash) { return static_cast<std::uint32_t>(std::stoul(hash.substr(1), nullptr, 16)); }

// What one page draws.
struct Shot {
  Image image;
  std::string log;                   // Chromium's standard error, its console lines among them
  std::vector<std::string> fetched;  // URLs the page itself asked the network for
};

// Renders `html` in a fresh profile with the network closed, and reads the
// screenshot and the network log.
Shot render(const std::string& chromium, const std::string& html) {
  Shot s;
  const std::string dir = testkit::temp_path("browser");
  fs::remove_all(dir);
  fs::create_directories(dir + "/profile");
  const std::string page = dir + "/page.html";
  std::ofstream(page, std::ios::binary) << html;
  std::vector<std::string> args{"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--user-data-dir=" + dir + "/profile", "--hide-scrollbars",
                                "--window-size=" + std::to_string(kWindowWidth) + "," + std::to_string(kWindowHeight),
                                "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=127.0.0.1:9",
                                "--enable-logging=stderr", "--v=0", "--log-net-log=" + dir + "/net.json",
                                "--screenshot=" + dir + "/shot.png", "file://" + page};
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  const Outcome r = toolrun::run(chromium, args, {}, 120);
  s.log = r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_png(dir + "/shot.png", &s.image)) << r.err;
  // The page's own requests carry its file:// origin; Chromium's own
  // (updates, accounts) do not, and are not the page's doing.
  std::ifstream net(dir + "/net.json");
  const nlohmann::json log = nlohmann::json::parse(net, nullptr, false);
  EXPECT_FALSE(log.is_discarded()) << "the network log cannot be read";
  if (!log.is_discarded()) {
    for (const auto& e : log["events"]) {
      if (!e.contains("params") || !e["params"].contains("url")) continue;
      const auto& p = e["params"];
      const std::string url = p["url"].get<std::string>();
      const std::string nik = p.contains("network_isolation_key") ? p["network_isolation_key"].dump() : "";
      const std::string initiator = p.contains("initiator") ? p["initiator"].dump() : "";
      if (url.rfind("file:", 0) == 0) continue;
      if (nik.find("file://") != std::string::npos || initiator == "\"null\"" ||
          initiator.find("file://") != std::string::npos) {
        s.fetched.push_back(url);
      }
    }
  }
  return s;
}

// Pixels of each colour, left of x and from x on.
struct Counts {
  std::map<std::uint32_t, long> left;
  std::map<std::uint32_t, long> right;
};

Counts count(const Image& img, int split) {
  Counts c;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) ++(x < split ? c.left : c.right)[img.at(x, y)];
  }
  return c;
}

// Cells by background colour in the attribute records of the sample's
// panels, from `records`.
std::map<std::uint32_t, long> cells_by_back(const pv_file& f, const std::vector<pt_record>& records) {
  std::map<pt_key, const pt_record*> ix;
  for (const pt_record& r : records) ix[r.key] = &r;
  std::map<std::uint32_t, long> by;
  for (const pv_panel& p : f.panels) {
    for (int i = 0; i < p.attr_records; ++i) {
      const pt_key k{p.name[0], p.name[1], p.name[2], p.name[3], 'a', static_cast<std::uint8_t>('a' + i)};
      for (const std::uint8_t v : ix.at(k)->bytes) {
        if (v != 0) ++by[colour_of(pv_rgb(pv_back(v)))];  // unset cells are hatched
      }
    }
  }
  return by;
}

std::string page(const std::vector<std::string>& rules) {
  std::vector<std::string> args{"show", "--format", "html", testkit::built("examples/sample.pnl")};
  args.insert(args.end(), rules.begin(), rules.end());
  const Outcome r = toolrun::vxpanel(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

void expect_self_contained(const Shot& s) {
  EXPECT_EQ(s.log.find("Content Security Policy"), std::string::npos) << s.log;
  EXPECT_TRUE(s.fetched.empty()) << ::testing::PrintToString(s.fetched);
  // The whole page is in the picture: it ends in blank page well above the bottom.
  const Image& img = s.image;
  ASSERT_EQ(img.width, kWindowWidth);
  for (int y = img.height - 200; y < img.height; y += 7) {
    for (int x = 0; x < img.width; x += 5) ASSERT_EQ(img.at(x, y), 0xFFFFFFU) << "the page runs past " << y;
  }
}

class ShowInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = chromium_path();
    pf_init();
    std::vector<std::string> problems;
    std::string error;
    ASSERT_EQ(pv_open(testkit::built("examples/sample.pnl").c_str(), &sample_, &problems, &error), kPvOk) << error;
  }
  std::string chromium_;
  pv_file sample_;
};

TEST_F(ShowInBrowser, EachBackgroundIsDrawnInItsPaletteColour) {
  const Shot s = render(chromium_, page({}));
  expect_self_contained(s);
  const Counts c = count(s.image, kWindowWidth);
  for (const auto& [colour, cells] : cells_by_back(sample_, sample_.records)) {
    if (cells < 80) continue;  // a colour of many cells, a row at least
    SCOPED_TRACE(::testing::Message() << std::hex << colour << std::dec << ", " << cells << " cells");
    const auto it = c.left.find(colour);
    EXPECT_GE(it == c.left.end() ? 0 : it->second, static_cast<long>(kDrawnShare * cells * kCellBackPixels));
  }
}

TEST_F(ShowInBrowser, ColoursTheRulesBringAreOnlyInTheAfterPicture) {
  const std::vector<std::string> rules{"wnnb", "rnnb", "***u", "***c"};
  std::vector<const char*> argv{"vxcustom", sample_.path.c_str()};
  for (const std::string& w : rules) argv.push_back(w.c_str());
  pv_preview run;
  std::string error;
  ASSERT_EQ(pv_run_preview(sample_, static_cast<int>(argv.size()), argv.data(), &run, &error), kPvOk) << error;
  const std::map<std::uint32_t, long> before = cells_by_back(sample_, sample_.records);
  const std::map<std::uint32_t, long> after = cells_by_back(sample_, run.after);
  // Every colour the file shows before the rules, foregrounds included.
  std::set<std::uint32_t> old;
  for (const auto& [v, uses] : pv_palette(sample_)) {
    old.insert(colour_of(pv_rgb(pv_fore(v))));
    old.insert(colour_of(pv_rgb(pv_back(v))));
  }
  for (const pv_panel& p : sample_.panels) {
    for (int i = 0; !p.recoloured && i < p.attr_records; ++i) {
      const pt_key k{p.name[0], p.name[1], p.name[2], p.name[3], 'a', static_cast<std::uint8_t>('a' + i)};
      for (const pt_record& r : sample_.records) {
        if (r.key != k) continue;
        for (const std::uint8_t v : r.bytes) {
          old.insert(colour_of(pv_rgb(pv_fore(v))));
          old.insert(colour_of(pv_rgb(pv_back(v))));
        }
      }
    }
  }

  const Shot s = render(chromium_, page(rules));
  expect_self_contained(s);
  const Counts c = count(s.image, kWindowWidth / 2);
  int brought = 0;
  for (const auto& [colour, cells] : after) {
    if (old.count(colour) != 0) continue;
    ++brought;
    SCOPED_TRACE(::testing::Message() << "brought by the rules: " << std::hex << colour);
    EXPECT_EQ(c.left.count(colour), 0U);
    const auto it = c.right.find(colour);
    EXPECT_GE(it == c.right.end() ? 0 : it->second, static_cast<long>(kDrawnShare * cells * kCellBackPixels));
  }
  EXPECT_EQ(brought, 1);  // cyan, for blue
  // What the rules leave, each side draws.
  for (const auto& [colour, cells] : before) {
    if (cells < 80) continue;
    const auto it = c.left.find(colour);
    EXPECT_GE(it == c.left.end() ? 0 : it->second, static_cast<long>(kDrawnShare * cells * kCellBackPixels))
        << std::hex << colour;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (chromium_path().empty()) {
    std::printf("SKIPPED: chromium is not installed (Debian package chromium): the HTML page of vxpanel show is "
                "not drawn\n");
    return kSkipped;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
