#include "cfg/cfg.h"

namespace vesk {

Cfg build_cfg(const Function& function) { return build_cfg(Function(function)); }

Cfg build_cfg(Function&& function) {
  Cfg cfg;
  cfg.name = std::move(function.name);
  cfg.start = function.start;
  return cfg;
}

}  // namespace vesk
