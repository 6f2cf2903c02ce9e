// The whole pipeline over an image in memory, as the driver runs it but
// without files: load, discover, one graph per function, one lifted
// function per graph, the C text. Shared by the fuzz target and the crash
// reproducer test, so both exercise exactly the same calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/backend.h"
#include "cfg/cfg.h"
#include "frontend/frontend.h"
#include "ir/ir.h"

namespace vesk::fuzz {

struct PipelineOutcome {
  std::string error;     // the failing stage's text; empty when the C text was built
  size_t functions = 0;  // functions discovered
  size_t c_bytes = 0;    // size of the C text
};

inline PipelineOutcome run_pipeline(const uint8_t* data, size_t size) {
  PipelineOutcome outcome;
  Result<LoadedBinary> loaded = load_binary_from_memory(std::vector<uint8_t>(data, data + size));
  if (auto* error = std::get_if<Error>(&loaded)) {
    outcome.error = "load: " + error->message;
    return outcome;
  }
  const LoadedBinary& binary = std::get<LoadedBinary>(loaded);
  Result<std::vector<Function>> discovered = discover_functions(binary);
  if (auto* error = std::get_if<Error>(&discovered)) {
    outcome.error = "discover: " + error->message;
    return outcome;
  }
  std::vector<Function>& functions = std::get<std::vector<Function>>(discovered);
  outcome.functions = functions.size();
  std::vector<Cfg> cfgs;
  cfgs.reserve(functions.size());
  for (Function& function : functions) cfgs.push_back(build_cfg(std::move(function)));
  std::vector<IrFunction> lifted;
  lifted.reserve(cfgs.size());
  for (const Cfg& cfg : cfgs) lifted.push_back(lift_function(cfg));
  outcome.c_bytes = emit_c_program(lifted, binary.symbols).size();
  return outcome;
}

}  // namespace vesk::fuzz
