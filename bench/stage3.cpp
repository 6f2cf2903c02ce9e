// Stage 3 (lifting every graph) against a plain capstone decode of the same
// code section, both measured in this one process.
//
// The file is loaded, decoded and cut into graphs with the real stages 1 and
// 2 first (not timed). Then, BENCH_RUNS times (default 5), interleaved:
//   decode  cs_disasm_iter over the code bytes, one reused record, detail
//           off, stopping where decoding stops; nothing kept;
//   lift    lift_all_functions over a copy of the graphs (made before the
//           clock starts), results kept as the driver keeps them, with warn
//           and info records filtered out (never formatted);
//   logged  the same with the default "info" filter, every record formatted
//           and captured in memory instead of written.
// The best time of each is printed with the ratios, and the first lift on
// its own: only it gets all of its 112-byte IR records from fresh pages,
// as the one lift of a real run does. The target is best lift <= 0.5 x
// decode. Exit status 1 when it is missed.
//
// Usage: bench_stage3 FILE
#include <capstone/capstone.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "base/log.h"
#include "main/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Decoded {
  uint64_t instructions = 0;
  double seconds = 0;
};

Decoded decode_only(const vesk::LoadedBinary& binary) {
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) std::exit(1);
  cs_insn* record = cs_malloc(handle);
  const auto start = Clock::now();
  const uint8_t* code = binary.text_bytes.data();
  size_t size = binary.text_bytes.size();
  uint64_t address = binary.text_address;
  Decoded d;
  while (size != 0 && cs_disasm_iter(handle, &code, &size, &address, record)) ++d.instructions;
  d.seconds = seconds_since(start);
  cs_free(record, 1);
  cs_close(&handle);
  return d;
}

// Lifts a copy of every graph as a run does, releasing each graph once it
// is lifted; the results are released after the clock stops.
double lift_all(const std::vector<vesk::Cfg>& cfgs, uint64_t& ir_count) {
  std::vector<vesk::Cfg> copy = cfgs;
  const auto start = Clock::now();
  const std::vector<vesk::IrFunction> lifted = vesk::lift_all_functions(copy);
  const double seconds = seconds_since(start);
  ir_count = 0;
  for (const vesk::IrFunction& f : lifted)
    for (const vesk::IrBlock& b : f.blocks) ir_count += b.instructions.size();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const char* env_runs = std::getenv("BENCH_RUNS");
  const int runs = std::max(1, env_runs != nullptr ? std::atoi(env_runs) : 5);

  vesk::log::install("error", false);
  auto loaded = vesk::load_binary(argv[1]);
  if (const auto* e = std::get_if<vesk::Error>(&loaded)) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], e->message.c_str());
    return 1;
  }
  const vesk::LoadedBinary binary = std::move(std::get<vesk::LoadedBinary>(loaded));
  auto discovered = vesk::discover_functions(binary);
  if (const auto* e = std::get_if<vesk::Error>(&discovered)) {
    std::fprintf(stderr, "cannot discover functions: %s\n", e->message.c_str());
    return 1;
  }
  std::vector<vesk::Function> functions = std::move(std::get<0>(discovered));
  const std::vector<vesk::Cfg> cfgs = vesk::build_all_cfgs(functions);
  uint64_t machine = 0, blocks = 0;
  for (const vesk::Cfg& cfg : cfgs) {
    blocks += cfg.blocks.size();
    for (const vesk::BasicBlock& b : cfg.blocks) machine += b.instructions.size();
  }

  double best_decode = 1e30, best_lift = 1e30, best_logged = 1e30, first_lift = 0;
  uint64_t decoded = 0, ir_count = 0;
  size_t records = 0;
  std::vector<std::string> captured;
  for (int run = 0; run < runs; ++run) {
    const Decoded d = decode_only(binary);
    decoded = d.instructions;
    best_decode = std::min(best_decode, d.seconds);

    vesk::log::install("error", false);
    const double lift = lift_all(cfgs, ir_count);
    if (run == 0) first_lift = lift;
    best_lift = std::min(best_lift, lift);

    vesk::log::install("info", false);
    captured.clear();
    vesk::log::set_capture(&captured);
    best_logged = std::min(best_logged, lift_all(cfgs, ir_count));
    vesk::log::set_capture(nullptr);
    records = captured.size();
  }

  const double ratio = best_lift / best_decode;
  std::printf("file           %s\n", argv[1]);
  std::printf("code           %zu bytes, %llu instructions decoded\n", binary.text_bytes.size(),
              static_cast<unsigned long long>(decoded));
  std::printf("graphs         %zu functions, %llu blocks, %llu machine instructions\n",
              cfgs.size(), static_cast<unsigned long long>(blocks),
              static_cast<unsigned long long>(machine));
  std::printf("lifted         %llu IR instructions, %zu log records at the default filter\n",
              static_cast<unsigned long long>(ir_count), records);
  std::printf("best of %d runs:\n", runs);
  std::printf("  decode       %8.2f ms  %6.1f ns/instruction (cs_disasm_iter, detail off)\n",
              best_decode * 1e3, best_decode * 1e9 / std::max<uint64_t>(decoded, 1));
  std::printf("  lift         %8.2f ms  %6.1f ns/instruction  %.3f x decode (target <= 0.5)\n",
              best_lift * 1e3, best_lift * 1e9 / std::max<uint64_t>(machine, 1), ratio);
  std::printf("  lift+records %8.2f ms  %6.1f ns/instruction  %.3f x decode\n", best_logged * 1e3,
              best_logged * 1e9 / std::max<uint64_t>(machine, 1), best_logged / best_decode);
  std::printf("  first lift   %8.2f ms  %6.1f ns/instruction  %.3f x decode (its memory fresh from the system)\n",
              first_lift * 1e3, first_lift * 1e9 / std::max<uint64_t>(machine, 1),
              first_lift / best_decode);
  std::printf("%s\n", ratio <= 0.5 ? "target met" : "TARGET MISSED");
  return ratio <= 0.5 ? 0 : 1;
}
