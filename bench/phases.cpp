// One whole run through the driver's own pipeline, with the wall and processor time of
// each step, so that a profile can be read against the stage figures.
//
//   bench_phases <binary> [<output file>]   (output defaults to /dev/null)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/file_io.h"
#include "base/log.h"
#include "main/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, all threads together, so a step that runs in
// parallel can show more processor time than wall time.
double cpu_seconds() {
  rusage r;
  ::getrusage(RUSAGE_SELF, &r);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

// Minor faults only, those served without disk input; major ones are not in the figure.
long faults() {
  rusage r;
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

// A reading of the three counters, taken by the member initializers whenever a Step is
// default-constructed.
struct Step {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  // The "::" is needed because the member hides the function of the same name.
  long faults = ::faults();
  // Prints the change since the last reading and then starts the next interval from `now`. That
  // reading precedes the printf, so the cost of printing falls into the following step and no time
  // is lost between steps.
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
  // Kept unchanged for the total, since report overwrites the Step it is called on.
  const Step start;
  Step step;
  auto loaded = vesk::load_binary(argv[1]);
  if (auto* error = std::get_if<vesk::Error>(&loaded)) {
    std::fprintf(stderr, "load: %s\n", error->message.c_str());
    return 1;
  }
  const vesk::LoadedBinary& binary = std::get<vesk::LoadedBinary>(loaded);
  step.report("load");
  // Indexed by the value of vesk::Step, so the order must match that enum and each value passed to
  // the callback needs a name here.
  static constexpr const char* kStepNames[] = {"discover", "graphs", "lift", "emit"};
  auto decompiled = vesk::decompile(
      binary, [&](vesk::Step done) { step.report(kStepNames[static_cast<int>(done)]); });
  if (auto* error = std::get_if<vesk::Error>(&decompiled)) {
    std::fprintf(stderr, "discover: %s\n", error->message.c_str());
    return 1;
  }
  vesk::Decompiled& result = std::get<vesk::Decompiled>(decompiled);
  const std::string& text = result.text;
  if (auto error = vesk::write_whole_file(output, text)) {
    std::fprintf(stderr, "write: %s\n", error->c_str());
    return 1;
  }
  step.report("write");
  // Frees the lifted functions inside a timed step of their own, before the total is taken.
  result.lifted.clear();
  step.report("release");
  Step total = start;
  total.report("total");
  return 0;
}
