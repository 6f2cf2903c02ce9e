#include "backend/backend.h"

namespace vesk {

std::string emit_c_program(const std::vector<IrFunction>&, const SymbolMap&) { return {}; }

}  // namespace vesk
