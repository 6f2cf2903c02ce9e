#include "main/driver.h"

#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/version.h"

namespace vesk {
namespace {

std::string display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace

std::vector<Cfg> build_all_cfgs(std::vector<Function>& functions) {
  std::vector<Cfg> cfgs;
  cfgs.reserve(functions.size());
  for (Function& function : functions) {
    // Nothing reads a function's instructions after its graph is built.
    Cfg cfg = build_cfg(std::move(function));
    // Graph building logged its own summary in other words; both lines are the program's output.
    log::info(log::kDriver, "  CFG for {} @ 0x{:x}: {} block(s), {} edge(s)", cfg.name, cfg.start,
              cfg.blocks.size(), cfg.edges.size());
    cfgs.push_back(std::move(cfg));
  }
  functions.clear();
  return cfgs;
}

std::vector<IrFunction> lift_all_functions(std::vector<Cfg>& cfgs) {
  std::vector<IrFunction> lifted;
  lifted.reserve(cfgs.size());
  for (Cfg& cfg : cfgs) {
    IrFunction function = lift_function(cfg);
    cfg = Cfg{};  // nothing reads a graph after it is lifted
    // The lifter logged its own summary in other words; both lines are the program's output.
    if (log::enabled(log::Level::Info, log::kDriver)) {
      size_t count = 0;
      for (const IrBlock& block : function.blocks) count += block.instructions.size();
      log::info(log::kDriver, "  Lifted {} @ 0x{:x}: {} block(s), {} IR instruction(s)",
                function.name, function.start, function.blocks.size(), count);
    }
    lifted.push_back(std::move(function));
  }
  cfgs.clear();
  return lifted;
}

Result<Decompiled> decompile(const LoadedBinary& binary, const std::function<void(Step)>& after) {
  using log::kDriver;
  const auto step_done = [&](Step step) {
    if (after) after(step);
  };
  log::info(kDriver, "═══ Stage 2/4: Discovering functions & building CFGs ═══");
  Result<std::vector<Function>> discovered = discover_functions(binary);
  if (auto* error = std::get_if<Error>(&discovered)) return std::move(*error);
  std::vector<Function>& functions = std::get<std::vector<Function>>(discovered);
  // Discovery logged its own count in other words; both lines are the program's output.
  log::info(kDriver, "Discovered {} function(s)", functions.size());
  step_done(Step::Discover);
  std::vector<Cfg> cfgs = build_all_cfgs(functions);
  step_done(Step::Graphs);

  log::info(kDriver, "═══ Stage 3/4: Lifting to SSA IR ═══");
  Decompiled out;
  out.lifted = lift_all_functions(cfgs);
  step_done(Step::Lift);

  log::info(kDriver, "═══ Stage 4/4: Emitting C99 code ═══");
  out.text = emit_c_program(out.lifted, binary.symbols);
  step_done(Step::Emit);
  return out;
}

int run(const Args& args) {
  using log::kDriver;
  log::info(kDriver, "vESK decompiler v{}", kVersion);
  log::info(kDriver, "Input:  {}", display(args.input));
  log::info(kDriver, "Output: {}", display(args.output));

  log::info(kDriver, "═══ Stage 1/4: Loading binary ═══");
  Result<LoadedBinary> loaded = load_binary(args.input);
  if (auto* error = std::get_if<Error>(&loaded)) {
    log::error(kDriver, "Failed to load binary: {}", error->message);
    return 1;
  }
  const LoadedBinary& binary = std::get<LoadedBinary>(loaded);
  // The loader logged its own summary in other words; both lines are the program's output.
  log::info(kDriver, "Loaded {} binary, entry=0x{:x}, .text={} bytes, {} symbols", binary.format,
            binary.entry_point, binary.text_bytes.size(), binary.symbols.size());

  Result<Decompiled> decompiled = decompile(binary);
  if (auto* error = std::get_if<Error>(&decompiled)) {
    log::error(kDriver, "Failed to discover functions: {}", error->message);
    return 1;
  }
  const std::string& text = std::get<Decompiled>(decompiled).text;
  if (auto error = write_whole_file(args.output, text)) {
    log::error(kDriver, "Failed to write output: {}", *error);
    return 1;
  }
  // The back end logged the same count in other words; both lines are the program's output.
  log::info(kDriver, "Wrote {} bytes of C source to {}", text.size(), display(args.output));
  log::info(kDriver, "═══ Decompilation complete ═══");
  return 0;
}

}  // namespace vesk
