#include <cstdlib>

#include "main/cli.h"
#include "main/driver.h"
#include "main/log.h"

int main(int argc, char** argv) {
  // The logger comes first: nothing may be logged before it is configured.
  vesk::log::install_from_env();
  const vesk::Args args = vesk::parse_or_exit(vesk::build_command(), argc, argv);
  const int status = vesk::run(args);
  if (status != 0) std::exit(status);
  return 0;
}
