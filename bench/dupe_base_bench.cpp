// dupe_base_bench [--rss [DIR]] [Google Benchmark flags]
//
// The dupe base per message: contains + insert of a fresh key into a full
// base of 200,000 and of 2,000,000 keys, contains of a key that is there,
// 100 inserts and a flush (a commit point), opening a full base, and making
// the keys (MSGID, and the content of a 1 KiB text).
//
// --rss: fills a base of 2,000,000 keys in a child process, then opens it in
// this one and prints the peak resident memory (VmHWM), the resident file
// pages and the heap in use after opening and after 1,000 and 200,000
// messages. The base lives in DIR (default: the temporary directory); its
// file is removed at the end. ULVANE_BENCH_DIR sets the directory of the
// benchmarks' bases.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "proc_fields.h"
#include "msgbase/dupe_base.h"
#include "msgbase/dupe_key.h"

using namespace ulvane;
namespace fs = std::filesystem;

namespace {

// Distinct, evenly spread keys without the cost of a real hash.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
DupeKey key(uint64_t n) { return DupeKey{mix(2 * n), mix(2 * n + 1)}; }

fs::path base_dir() {
  const char* dir = std::getenv("ULVANE_BENCH_DIR");
  return dir ? fs::path(dir) : fs::temp_directory_path();
}

std::string base_path(uint32_t capacity) {
  return (base_dir() / ("ulvane-dupe-bench-" + std::to_string(getpid()) + "-" + std::to_string(capacity))).string();
}

// A full base of capacity keys 0 .. capacity - 1, made once per capacity.
std::string full_base(uint32_t capacity) {
  std::string path = base_path(capacity);
  if (!fs::exists(path)) {
    DupeBase base;
    if (base.open(path.c_str(), capacity) != DupeBaseOpen::kCreated) std::abort();
    for (uint32_t i = 0; i < capacity; ++i) base.insert(key(i));
  }
  return path;
}

void BM_ContainsHit(benchmark::State& state) {
  uint32_t capacity = static_cast<uint32_t>(state.range(0));
  DupeBase base;
  if (base.open(full_base(capacity).c_str(), capacity) != DupeBaseOpen::kOpened) std::abort();
  // Runs first, while the base still holds the keys it was filled with.
  uint64_t i = 0;
  for (auto _ : state) {
    bool dupe = base.contains(key(i++ % capacity));
    if (!dupe) std::abort();
    benchmark::DoNotOptimize(dupe);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainsHit)->Arg(200000)->Arg(2000000);

void BM_ContainsInsert(benchmark::State& state) {
  uint32_t capacity = static_cast<uint32_t>(state.range(0));
  DupeBase base;
  if (base.open(full_base(capacity).c_str(), capacity) != DupeBaseOpen::kOpened) std::abort();
  uint64_t n = uint64_t{1} << 40;  // never inserted before
  for (auto _ : state) {
    DupeKey k = key(n++);
    bool dupe = base.contains(k);
    benchmark::DoNotOptimize(dupe);
    if (!dupe) base.insert(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainsInsert)->Arg(200000)->Arg(2000000);


void BM_HundredInsertsAndFlush(benchmark::State& state) {
  uint32_t capacity = static_cast<uint32_t>(state.range(0));
  DupeBase base;
  if (base.open(full_base(capacity).c_str(), capacity) != DupeBaseOpen::kOpened) std::abort();
  uint64_t n = uint64_t{1} << 41;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) base.insert(key(n++));
    if (!base.flush()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_HundredInsertsAndFlush)->Arg(200000)->Arg(2000000)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  uint32_t capacity = static_cast<uint32_t>(state.range(0));
  std::string path = full_base(capacity);
  for (auto _ : state) {
    DupeBase base;
    if (base.open(path.c_str(), capacity) != DupeBaseOpen::kOpened) std::abort();
  }
}
BENCHMARK(BM_Open)->Arg(200000)->Arg(2000000)->Unit(benchmark::kMillisecond);

void BM_MsgidKey(benchmark::State& state) {
  for (auto _ : state) {
    auto k = dupe_key_from_msgid("FIDO.TEST", "2:250/100@fidonet 1a2b3c4d");
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgidKey);

void BM_ContentKey(benchmark::State& state) {
  std::string text = "AREA:FIDO.TEST\r\x01PID: Ed\r";
  while (text.size() < 1024 - 60) text += "Some words of the message, a line of about 60 characters.\r";
  text += "SEEN-BY: 250/100 200 300\r\x01PATH: 250/100\r";
  for (auto _ : state) {
    ContentKeyBuilder builder("FIDO.TEST", "Anna Writer", "All", "Greetings", "01 Jan 95  12:34:56");
    builder.add_text(text);
    DupeKey k = builder.finish();
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ContentKey);

long status_kib(const char* field) { return proc_field_kib("/proc/self/status", field); }

void report(const char* when) {
  std::printf("%-34s VmHWM %7ld KiB  RssFile %7ld KiB  RssAnon %6ld KiB  heap %7zu B\n", when, status_kib("VmHWM"),
              status_kib("RssFile"), status_kib("RssAnon"), mallinfo2().uordblks);
}

int measure_rss(const fs::path& dir) {
  constexpr uint32_t kCapacity = 2000000;
  std::string path = (dir / ("ulvane-dupe-rss-" + std::to_string(getpid()))).string();
  pid_t child = fork();
  if (child == 0) {
    DupeBase base;
    if (base.open(path.c_str(), kCapacity) != DupeBaseOpen::kCreated) _exit(1);
    for (uint32_t i = 0; i < kCapacity; ++i) base.insert(key(i));
    _exit(base.flush() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
    std::printf("could not fill %s\n", path.c_str());
    return 1;
  }
  std::printf("base of %u keys: %ju bytes\n", kCapacity, static_cast<uintmax_t>(fs::file_size(path)));
  report("before opening");
  {
    DupeBase base;
    auto start = std::chrono::steady_clock::now();
    DupeBaseOpen opened = base.open(path.c_str(), kCapacity);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (opened != DupeBaseOpen::kOpened) return 1;
    std::printf("opened in %.1f ms\n", ms);
    report("after opening");
    uint64_t n = uint64_t{1} << 40;
    for (int i = 0; i < 1000; ++i) base.insert(key(n++));
    report("after 1,000 messages");
    for (int i = 1000; i < 200000; ++i) base.insert(key(n++));
    report("after 200,000 messages");
    if (!base.flush()) return 1;
  }
  report("after closing");
  fs::remove(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--rss") == 0) {
    return measure_rss(argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (uint32_t capacity : {200000u, 2000000u}) fs::remove(base_path(capacity));
  return 0;
}
