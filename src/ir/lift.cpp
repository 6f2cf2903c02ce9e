#include "ir/ir.h"

namespace vesk {

IrFunction lift_function(const Cfg& cfg) {
  IrFunction f;
  f.name = cfg.name;
  f.start = cfg.start;
  f.entry = cfg.entry;
  return f;
}

}  // namespace vesk
