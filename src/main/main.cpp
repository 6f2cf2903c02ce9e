#include <csignal>
#include <cstdlib>
#include <new>

#include "base/log.h"
#include "main/cli.h"
#include "main/driver.h"

int main(int argc, char** argv) {
  // The log is a side channel and the C file is the job: a closed reader of
  // standard error must not end the run, and a file-size limit must come
  // back as a write error rather than a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // The logger comes first: nothing may be logged before it is configured.
  vesk::log::install_from_env();
  // From here on an allocation failure ends the run with one error record and status 1.
  std::set_new_handler(vesk::log::out_of_memory);
  try {
    const vesk::Args args = vesk::parse_or_exit(vesk::build_command(), argc, argv);
    const int status = vesk::run(args);
    if (status != 0) std::exit(status);
  } catch (const std::bad_alloc&) {
    // Sizes that no allocator can serve throw without asking the handler.
    vesk::log::out_of_memory();
  }
  return 0;
}
