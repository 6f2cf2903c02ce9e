#include "main/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "main/log.h"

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

std::optional<std::string> write_whole_file(const std::filesystem::path& path,
                                            std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error_text(errno);
  std::optional<std::string> error = write_fully(fd, text);
  ::close(fd);
  return error;
}

int run(const Args& args) {
  using log::kDriver;
  log::info(kDriver, "vESK decompiler v0.1.1");
  log::info(kDriver, "Input:  {}", display(args.input));
  log::info(kDriver, "Output: {}", display(args.output));

  log::info(kDriver, "═══ Stage 1/4: Loading binary ═══");
  Result<LoadedBinary> loaded = load_binary(args.input);
  if (auto* error = std::get_if<Error>(&loaded)) {
    log::error(kDriver, "Failed to load binary: {}", error->message);
    return 1;
  }
  const LoadedBinary& binary = std::get<LoadedBinary>(loaded);
  log::info(kDriver, "Loaded {} binary, entry=0x{:x}, .text={} bytes, {} symbols", binary.format,
            binary.entry_point, binary.text_bytes.size(), binary.symbols.size());

  log::info(kDriver, "═══ Stage 2/4: Discovering functions & building CFGs ═══");
  Result<std::vector<Function>> discovered = discover_functions(binary);
  if (auto* error = std::get_if<Error>(&discovered)) {
    log::error(kDriver, "Failed to discover functions: {}", error->message);
    return 1;
  }
  std::vector<Function>& functions = std::get<std::vector<Function>>(discovered);
  log::info(kDriver, "Discovered {} function(s)", functions.size());
  std::vector<Cfg> cfgs = build_all_cfgs(functions);

  log::info(kDriver, "═══ Stage 3/4: Lifting to SSA IR ═══");
  const std::vector<IrFunction> lifted = lift_all_functions(cfgs);

  log::info(kDriver, "═══ Stage 4/4: Emitting C99 code ═══");
  const std::string text = emit_c_program(lifted, binary.symbols);
  if (auto error = write_whole_file(args.output, text)) {
    log::error(kDriver, "Failed to write output: {}", *error);
    return 1;
  }
  log::info(kDriver, "Wrote {} bytes of C source to {}", text.size(), display(args.output));
  log::info(kDriver, "═══ Decompilation complete ═══");
  return 0;
}

}  // namespace vesk
