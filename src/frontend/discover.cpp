#include "frontend/frontend.h"

namespace vesk {

Result<std::vector<Function>> discover_functions(const LoadedBinary&) {
  return std::vector<Function>{};
}

}  // namespace vesk
