// One whole run, as the driver makes it, with the wall and processor time of
// each step, so that a profile can be read against the stage figures.
//
//   bench_phases <binary> [<output file>]   (output defaults to /dev/null)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "main/driver.h"
#include "main/log.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage r;
  ::getrusage(RUSAGE_SELF, &r);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

long faults() {
  rusage r;
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

struct Step {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  long faults = ::faults();
  void report(const char* name) {
    const Step now;
    std::printf("  %-10s wall %7.1f ms  cpu %7.1f ms  faults %7ld\n", name,
                std::chrono::duration<double, std::milli>(now.wall - wall).count(),
                (now.cpu - cpu) * 1e3, now.faults - faults);
    *this = now;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <binary> [<output file>]\n", argv[0]);
    return 2;
  }
  const std::string output = argc == 3 ? argv[2] : "/dev/null";
  vesk::log::install("off", false);
  const Step start;
  Step step;
  auto loaded = vesk::load_binary(argv[1]);
  if (auto* error = std::get_if<vesk::Error>(&loaded)) {
    std::fprintf(stderr, "load: %s\n", error->message.c_str());
    return 1;
  }
  const vesk::LoadedBinary& binary = std::get<vesk::LoadedBinary>(loaded);
  step.report("load");
  auto discovered = vesk::discover_functions(binary);
  if (auto* error = std::get_if<vesk::Error>(&discovered)) {
    std::fprintf(stderr, "discover: %s\n", error->message.c_str());
    return 1;
  }
  auto& functions = std::get<std::vector<vesk::Function>>(discovered);
  step.report("discover");
  std::vector<vesk::Cfg> cfgs = vesk::build_all_cfgs(functions);
  step.report("graphs");
  std::vector<vesk::IrFunction> lifted = vesk::lift_all_functions(cfgs);
  step.report("lift");
  const std::string text = vesk::emit_c_program(lifted, binary.symbols);
  step.report("emit");
  if (auto error = vesk::write_whole_file(output, text)) {
    std::fprintf(stderr, "write: %s\n", error->c_str());
    return 1;
  }
  step.report("write");
  lifted.clear();
  step.report("release");
  Step total = start;
  total.report("total");
  return 0;
}
