// Micro-benchmarks of the hot operations of a vxcustom run: packing and
// unpacking an attribute record, key search, recolouring a whole record
// (byte by byte through recolour_attr, and through the precomputed rule
// table) and rewriting a record in place with pf_write.
//
// The record-manager cases work on a panel file made here in a temporary
// directory: 400 panels' worth of keys, each with a 2000-byte attribute
// record of long runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "customize/attr.h"
#include "recmgr/pf_internal.h"  // the search is measured on its own
#include "recmgr/pf_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kRecord = 2000;
constexpr int kPanels = 400;

const char* const kArgv[] = {"vxcustom", "file.pnl", "w***", "r***", "***u", "***g"};
constexpr int kArgc = 6;

// A screen's attribute plane: rows of 80 with a title row, long background
// runs, a field or two per row and an odd highlighted byte.
Bytes plane(unsigned seed) {
  Bytes a(kRecord, 0x17);
  for (int i = 0; i < 80; ++i) a[static_cast<std::size_t>(i)] = 0x70;
  for (int r = 1; r < 25; ++r) {
    const int at = 3 + static_cast<int>((seed * 7 + static_cast<unsigned>(r) * 13) % 50);
    for (int k = 0; k < 12; ++k) a[static_cast<std::size_t>(r * 80 + at + k)] = 0x1F;
    a[static_cast<std::size_t>(r * 80 + at)] = 0x1E;
    if (r % 9 == 0) {
      for (int k = 0; k < 20; ++k) a[static_cast<std::size_t>(r * 80 + 60 + k)] = 0;
    }
  }
  return a;
}

std::array<std::uint8_t, kKeySize> attr_key(int i) {
  return {static_cast<std::uint8_t>('A' + i / 676 % 26), static_cast<std::uint8_t>('A' + i / 26 % 26),
          static_cast<std::uint8_t>('A' + i % 26), '1', 'a', 'a'};
}
std::array<std::uint8_t, kKeySize> control_key(int i) {
  auto k = attr_key(i);
  k[4] = 'c';
  k[5] = 'c';
  return k;
}

// The file the record-manager cases use, opened for update once.
struct File {
  std::string path;
  std::int16_t handle = -1;
};

File& file() {
  static File f = [] {
    File g;
    g.path = "/tmp/vxbench_micro_" + std::to_string(::getpid()) + ".pnl";
    pf_init();
    if (pf_create(g.path.c_str()) != kPfOk) return g;
    if (pf_open(g.path.c_str(), 'N', 'U', &g.handle, -1) != kPfOk) return g;
    Bytes control(250, 0x07);
    for (int i = 0; i < kPanels; ++i) {
      const Bytes a = plane(static_cast<unsigned>(i));
      auto k = attr_key(i);
      if (pf_add(g.handle, a.data(), kRecord, k.data(), kModePacked) != kPfOk) break;
      k = control_key(i);
      if (pf_add(g.handle, control.data(), 250, k.data(), kModePacked) != kPfOk) break;
    }
    return g;
  }();
  return f;
}

void BM_pack(benchmark::State& state) {
  const Bytes a = plane(1);
  Bytes out(kRecord + 1);
  for (auto _ : state) {
    std::int16_t len = kRecord;
    pf_pack(a.data(), out.data(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_pack);

void BM_unpack(benchmark::State& state) {
  const Bytes a = plane(1);
  Bytes packed(kRecord + 1);
  std::int16_t plen = kRecord;
  pf_pack(a.data(), packed.data(), &plen);
  Bytes out(kMaxRecord);
  for (auto _ : state) {
    std::int16_t len = plen;
    pf_unpack(packed.data(), out.data(), &len, kMaxRecord);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_unpack);

void BM_search(benchmark::State& state) {
  File& f = file();
  if (f.handle < 0) {
    state.SkipWithError("no panel file");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    const auto k = control_key(i);
    std::int16_t bufno = -1;
    std::int16_t offset = -1;
    benchmark::DoNotOptimize(pf_search(f.handle, k.data(), &bufno, &offset));
    i = (i + 97) % kPanels;
  }
}
BENCHMARK(BM_search);

void BM_read(benchmark::State& state) {
  File& f = file();
  if (f.handle < 0) {
    state.SkipWithError("no panel file");
    return;
  }
  Bytes out(kMaxRecord);
  int i = 0;
  for (auto _ : state) {
    const auto k = attr_key(i);
    std::int16_t len = 0;
    benchmark::DoNotOptimize(pf_read(f.handle, out.data(), &len, k.data()));
    i = (i + 1) % kPanels;
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_read);

// The attribute-record loop of the panel walk, one recolour_attr per byte.
void BM_recolour_attr_record(benchmark::State& state) {
  const Bytes a = plane(1);
  Bytes work(a.size());
  for (auto _ : state) {
    work = a;
    bool changed = false;
    for (std::uint8_t& b : work) {
      if (b == kAttrUnset) b = kAttrBlackOnBlack;
      if (recolour_attr(kArgc, kArgv, &b) == 0) changed = true;
    }
    benchmark::DoNotOptimize(changed);
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_recolour_attr_record);

// The same loop through the precomputed rule table.
void BM_rule_table_record(benchmark::State& state) {
  const Bytes a = plane(1);
  Bytes work(a.size());
  for (auto _ : state) {
    const RuleTable& t = rule_table(kArgc, kArgv);
    work = a;
    std::uint8_t changed = 0;
    for (std::uint8_t& b : work) {
      const std::uint8_t v = b == kAttrUnset ? kAttrBlackOnBlack : b;
      b = t.value[v];
      changed |= t.matched[v];
    }
    benchmark::DoNotOptimize(changed);
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_rule_table_record);

void BM_build_rule_table(benchmark::State& state) {
  RuleTable t;
  for (auto _ : state) {
    build_rule_table(kArgc, kArgv, &t);
    benchmark::DoNotOptimize(t.value);
  }
}
BENCHMARK(BM_build_rule_table);

// A whole-record rewrite: the same 2000 bytes written back (same packed size).
void BM_write_same_size(benchmark::State& state) {
  File& f = file();
  if (f.handle < 0) {
    state.SkipWithError("no panel file");
    return;
  }
  std::vector<Bytes> planes;
  for (int i = 0; i < kPanels; ++i) planes.push_back(plane(static_cast<unsigned>(i)));
  int i = 0;
  for (auto _ : state) {
    const auto k = attr_key(i);
    if (pf_write(f.handle, planes[static_cast<std::size_t>(i)].data(), kRecord, k.data()) != kPfOk) {
      state.SkipWithError("pf_write failed");
      break;
    }
    i = (i + 1) % kPanels;
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_write_same_size);

// Reading, recolouring through the table and writing back one record: the
// walk's work for one attribute record.
void BM_read_recolour_write(benchmark::State& state) {
  File& f = file();
  if (f.handle < 0) {
    state.SkipWithError("no panel file");
    return;
  }
  // Rules that swap two colours, so the record keeps its packed size and
  // every iteration changes it.
  const char* const argv[] = {"vxcustom", "file.pnl", "*nnu", "*nnw", "*nnw", "*nnu"};
  Bytes rec(kMaxRecord);
  int i = 0;
  for (auto _ : state) {
    const auto k = attr_key(i);
    std::int16_t len = 0;
    if (pf_read(f.handle, rec.data(), &len, k.data()) != kPfOk) {
      state.SkipWithError("pf_read failed");
      break;
    }
    const RuleTable& t = rule_table(6, argv);
    for (std::int16_t j = 0; j < len; ++j) {
      std::uint8_t& b = rec[static_cast<std::size_t>(j)];
      b = t.value[b == kAttrUnset ? kAttrBlackOnBlack : b];
    }
    if (pf_write(f.handle, rec.data(), len, k.data()) != kPfOk) {
      state.SkipWithError("pf_write failed");
      break;
    }
    i = (i + 1) % kPanels;
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
BENCHMARK(BM_read_recolour_write);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  File& f = file();
  if (f.handle >= 0) pf_close(&f.handle, 'Y');
  if (!f.path.empty()) std::remove(f.path.c_str());
  return 0;
}
