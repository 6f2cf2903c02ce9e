// The driver: runs the four stages in order, logs their summaries and
// writes the output file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/result.h"
#include "cfg/cfg.h"
#include "frontend/frontend.h"
#include "ir/ir.h"
#include "main/cli.h"

namespace vesk {

// One graph per function, in order; the instructions move into the graphs and
// `functions` is left empty.
std::vector<Cfg> build_all_cfgs(std::vector<Function>& functions);

// One lifted function per graph, in order. Each graph is released once it is
// lifted, so that the IR reuses its memory; `cfgs` is left empty.
std::vector<IrFunction> lift_all_functions(std::vector<Cfg>& cfgs);

// What the stages after loading make of a loaded binary.
struct Decompiled {
  std::vector<IrFunction> lifted;  // held, like every result, until the output is written
  std::string text;                // the C text
};

// The steps of decompile, for a caller that watches them (bench/phases).
enum class Step : uint8_t { Discover, Graphs, Lift, Emit };

// Stages 2 to 4 on a loaded binary, with their headings and summaries in the
// log: the one pipeline that the program, the fuzz target, the crash
// reproducers and the benchmarks all run. Fails only where discovery fails;
// the caller logs that. `after`, when set, is called as each step ends.
Result<Decompiled> decompile(const LoadedBinary& binary,
                             const std::function<void(Step)>& after = {});

// Stages 1 to 4 and the write; returns the process's exit status (0 or 1).
int run(const Args& args);

}  // namespace vesk
