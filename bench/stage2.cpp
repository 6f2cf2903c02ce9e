// Stage 2 (discover_functions, then build_all_cfgs) beside a
// plain capstone decode of the same bytes (cs_disasm_iter, detail off), both
// in one run, with wall time and peak resident memory for each.
//
//   bench_stage2 [--runs N] <binary>
//   bench_stage2 [--runs N] --raw <code bytes> <hex address> [<hex entry>]
//
// The first form loads the binary with the front end; the second takes code
// bytes already cut out (objcopy) and their address (readelf), and has no
// symbols. Exit status 3 means the binary could not be loaded.
#include <capstone/capstone.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/log.h"
#include "main/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

// The peak resident size is reset before each phase (clear_refs "5") and read
// back from VmHWM afterwards, so each figure belongs to its phase alone.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// A "Vm…:" figure of /proc/self/status in KiB, or -1.
long status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

long peak_kib() { return status_kib("VmHWM:"); }
long current_kib() { return status_kib("VmRSS:"); }

struct Figures {
  double seconds = 0;
  double user = 0, system = 0;  // processor time: a steadier figure on a shared machine
  long peak_above_start_kib = 0;  // peak during the phase minus resident size before it
  size_t count = 0;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; }

template <typename Phase>
Figures measure(Phase&& phase) {
  ::malloc_trim(0);  // hand back what earlier phases freed, or it hides this phase's growth
  reset_peak();
  const long before = current_kib();
  rusage r0, r1;
  ::getrusage(RUSAGE_SELF, &r0);
  const auto t0 = Clock::now();
  Figures f;
  f.count = phase();
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::getrusage(RUSAGE_SELF, &r1);
  f.user = seconds_of(r1.ru_utime) - seconds_of(r0.ru_utime);
  f.system = seconds_of(r1.ru_stime) - seconds_of(r0.ru_stime);
  f.peak_above_start_kib = peak_kib() - before;
  return f;
}

size_t plain_decode(const vesk::LoadedBinary& binary) {
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) std::exit(1);
  cs_insn* insn = cs_malloc(handle);
  const uint8_t* code = binary.text_bytes.data();
  size_t size = binary.text_bytes.size();
  uint64_t address = binary.text_address;
  size_t count = 0;
  while (size != 0 && cs_disasm_iter(handle, &code, &size, &address, insn)) ++count;
  cs_free(insn, 1);
  cs_close(&handle);
  return count;
}

// The graphs outlive the timed stage, as they do in a run, so freeing them is
// not counted.
std::vector<vesk::Cfg> g_cfgs;

// Returns the number of blocks.
size_t stage2(const vesk::LoadedBinary& binary) {
  auto discovered = vesk::discover_functions(binary);
  if (auto* error = std::get_if<vesk::Error>(&discovered)) {
    std::fprintf(stderr, "discovery failed: %s\n", error->message.c_str());
    std::exit(1);
  }
  auto& functions = std::get<std::vector<vesk::Function>>(discovered);
  std::vector<vesk::Cfg>& cfgs = g_cfgs;
  cfgs = vesk::build_all_cfgs(functions);
  size_t blocks = 0;
  for (const vesk::Cfg& cfg : cfgs) blocks += cfg.blocks.size();
  return blocks;
}

// Stage 2 with the info records formatted and written, standard error on /dev/null.
size_t stage2_logged(const vesk::LoadedBinary& binary) {
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::close(null);
  vesk::log::install("info", false);
  const size_t blocks = stage2(binary);
  vesk::log::install("off", false);
  ::dup2(saved, 2);
  ::close(saved);
  return blocks;
}

void print(const char* what, const Figures& f, const Figures& baseline) {
  std::printf("  %-34s wall %6.3f s %5.2fx | cpu %6.3f s %5.2fx (sys %5.3f) | peak +%6.1f MiB"
              " | %zu\n",
              what, f.seconds, f.seconds / baseline.seconds, f.user + f.system,
              (f.user + f.system) / (baseline.user + baseline.system), f.system,
              f.peak_above_start_kib / 1024.0, f.count);
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_stage2 [--runs N] <binary>\n"
               "       bench_stage2 [--runs N] --raw <code bytes> <hex address> [<hex entry>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int runs = 3;
  if (args.size() >= 2 && args[0] == "--runs") {
    runs = std::max(1, std::atoi(args[1].c_str()));
    args.erase(args.begin(), args.begin() + 2);
  }
  vesk::LoadedBinary binary;
  if (!args.empty() && args[0] == "--raw") {
    if (args.size() < 3) return usage();
    std::ifstream in(args[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", args[1].c_str());
      return 1;
    }
    binary.text_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto address = vesk::parse_hex_target(args[2]);
    if (!address) return usage();
    binary.text_address = *address;
    binary.entry_point = args.size() > 3 ? vesk::parse_hex_target(args[3]).value_or(0) : 0;
  } else if (args.size() == 1) {
    auto loaded = vesk::load_binary(args[0]);
    if (auto* error = std::get_if<vesk::Error>(&loaded)) {
      std::fprintf(stderr, "cannot load %s: %s\n", args[0].c_str(), error->message.c_str());
      return 3;
    }
    binary = std::move(std::get<vesk::LoadedBinary>(loaded));
  } else {
    return usage();
  }
  vesk::log::install("off", false);
  std::printf("code: %zu bytes at 0x%llx, %zu symbols\n", binary.text_bytes.size(),
              static_cast<unsigned long long>(binary.text_address), binary.symbols.size());

  // The machine may be shared, so every run is printed and the fastest of
  // each phase is compared at the end.
  Figures best[3];
  const char* names[3] = {"cs_disasm_iter decode, detail off", "stage 2, log off",
                          "stage 2, info log to /dev/null"};
  for (int run = 1; run <= runs; ++run) {
    Figures figures[3];
    figures[0] = measure([&] { return plain_decode(binary); });
    figures[1] = measure([&] { return stage2(binary); });
    g_cfgs = {};
    figures[2] = measure([&] { return stage2_logged(binary); });
    g_cfgs = {};
    std::printf("run %d (last column: instructions decoded, then blocks built)\n", run);
    for (int i = 0; i < 3; ++i) {
      print(names[i], figures[i], figures[0]);
      if (run == 1 || figures[i].seconds < best[i].seconds) best[i] = figures[i];
    }
  }
  std::printf("fastest of %d\n", runs);
  for (int i = 0; i < 3; ++i) print(names[i], best[i], best[0]);
  return 0;
}
