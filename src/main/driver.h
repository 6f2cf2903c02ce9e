// The driver: runs the four stages in order, logs their summaries and
// writes the output file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "backend/backend.h"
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

// Writes `text` as the whole content of `path` (created or truncated).
// Returns the display text of the error, or nothing on success.
std::optional<std::string> write_whole_file(const std::filesystem::path& path,
                                            std::string_view text);

// Stages 1 to 4 and the write; returns the process's exit status (0 or 1).
int run(const Args& args);

}  // namespace vesk
