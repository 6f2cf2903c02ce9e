// The translation unit: fixed header, extern declarations, forward
// declarations and one C function per lifted function.
//
// The file has no entry point of its own: it defines `init_state` (stack
// register at the top of `process_memory`) but never calls it, and a `main`
// appears only when a lifted function is called that. Names are sanitized but
// never made unique, so functions whose names sanitize alike, or that share a
// name with a called library function, give C that a compiler rejects.
//
// Every collection that decides an output order is ordered (addresses
// ascending, names byte-wise), so the text is the same from run to run.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>

#include "backend/backend.h"
#include "backend/writer.h"
#include "base/log.h"

namespace vesk {

const std::array<LibcPrototype, 34> LIBC_PROTOTYPES = {{
    {"printf", "int printf(const char *fmt, ...)"},
    {"puts", "int puts(const char *s)"},
    {"malloc", "void *malloc(size_t size)"},
    {"free", "void free(void *ptr)"},
    {"exit", "void exit(int status)"},
    {"memcpy", "void *memcpy(void *dst, const void *src, size_t n)"},
    {"memset", "void *memset(void *s, int c, size_t n)"},
    {"strlen", "size_t strlen(const char *s)"},
    {"strcmp", "int strcmp(const char *s1, const char *s2)"},
    {"fprintf", "int fprintf(void *stream, const char *fmt, ...)"},
    {"fopen", "void *fopen(const char *path, const char *mode)"},
    {"fclose", "int fclose(void *stream)"},
    {"read", "long read(int fd, void *buf, unsigned long count)"},
    {"write", "long write(int fd, const void *buf, unsigned long count)"},
    {"open", "int open(const char *path, int flags, ...)"},
    {"close", "int close(int fd)"},
    {"mmap", "void *mmap(void *addr, unsigned long len, int prot, int flags, int fd, long off)"},
    {"munmap", "int munmap(void *addr, unsigned long len)"},
    {"brk", "int brk(void *addr)"},
    {"syscall", "long syscall(long number, ...)"},
    {"calloc", "void *calloc(size_t nmemb, size_t size)"},
    {"realloc", "void *realloc(void *ptr, size_t size)"},
    {"atoi", "int atoi(const char *s)"},
    {"atol", "long atol(const char *s)"},
    {"getenv", "char *getenv(const char *name)"},
    {"abort", "void abort(void)"},
    {"perror", "void perror(const char *s)"},
    {"snprintf", "int snprintf(char *str, size_t size, const char *fmt, ...)"},
    {"sprintf", "int sprintf(char *str, const char *fmt, ...)"},
    {"strncmp", "int strncmp(const char *s1, const char *s2, size_t n)"},
    {"strcpy", "char *strcpy(char *dst, const char *src)"},
    {"strncpy", "char *strncpy(char *dst, const char *src, size_t n)"},
    {"strcat", "char *strcat(char *dst, const char *src)"},
    {"strncat", "char *strncat(char *dst, const char *src, size_t n)"},
}};

namespace {

constexpr std::string_view kHeader =
    "/* Decompiled by vESK */\n"
    "#include <stdint.h>\n"
    "#include <string.h>\n"
    "#include <stdlib.h>\n"
    "#include <stddef.h>\n"
    "#include <stdatomic.h>\n"
    "\n"
    "typedef struct {\n"
    "    uint64_t rax, rbx, rcx, rdx;\n"
    "    uint64_t rsi, rdi, rsp, rbp;\n"
    "    uint64_t r8, r9, r10, r11;\n"
    "    uint64_t r12, r13, r14, r15;\n"
    "    uint64_t rflags;\n"
    "} CPU_State;\n"
    "CPU_State cpu = {0};\n"
    "uint8_t process_memory[16 * 1024 * 1024]; // 16MB\n"
    "void init_state(void) {\n"
    "    cpu.rsp = (uintptr_t)&process_memory[sizeof(process_memory) - 8];\n"
    "}\n"
    "\n";

constexpr size_t kInitialCapacity = 65536;

using Prototypes = std::unordered_map<std::string_view, std::string_view>;

// Call targets that are not lifted functions and so need an extern line.
struct CallTargets {
  std::vector<uint64_t> stub_addresses;       // ascending, distinct
  std::vector<std::string_view> named_targets;  // byte-wise ascending, distinct; raw texts
  size_t blocks = 0;                            // counted on the way, to size the text
  size_t instructions = 0;
};

template <typename T>
void sort_unique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

CallTargets scan_calls(const std::vector<IrFunction>& functions,
                       const FunctionNames& function_names) {
  CallTargets targets;
  for (const IrFunction& function : functions) {
    targets.blocks += function.blocks.size();
    for (const IrBlock& block : function.blocks) {
      targets.instructions += block.instructions.size();
      for (const IrInstruction& instruction : block.instructions) {
        const auto* call = std::get_if<op::Call>(&instruction.op);
        if (call == nullptr) continue;
        if (const auto* direct = std::get_if<Direct>(&call->target)) {
          if (!function_names.contains(direct->address))
            targets.stub_addresses.push_back(direct->address);
        } else if (const auto* named = std::get_if<Named>(&call->target)) {
          targets.named_targets.emplace_back(named->text);
        }
      }
    }
  }
  // std::string_view compares as unsigned bytes, which is the byte-wise order.
  sort_unique(targets.stub_addresses);
  sort_unique(targets.named_targets);
  return targets;
}

void write_prototype_line(std::string& out, std::string_view prototype) {
  fmt::format_to(std::back_inserter(out), "extern {};\n", prototype);
}

void write_plain_extern(std::string& out, std::string_view raw_name) {
  out.append("extern uint64_t ");
  append_identifier(out, raw_name);
  out.append("(void);\n");
}

void write_externs(std::string& out, const CallTargets& targets, const SymbolMap& symbols) {
  Prototypes prototypes;
  prototypes.reserve(LIBC_PROTOTYPES.size());
  for (const LibcPrototype& row : LIBC_PROTOTYPES) prototypes.emplace(row.name, row.prototype);

  std::set<std::string_view> declared_names;
  // Library functions called by name come first, whatever their byte order.
  for (const std::string_view name : targets.named_targets) {
    if (auto row = prototypes.find(name); row != prototypes.end()) {
      write_prototype_line(out, row->second);
      declared_names.insert(name);
    }
  }
  // These are not recorded as declared, so a stub symbol of the same name is declared again.
  for (const std::string_view name : targets.named_targets)
    if (!declared_names.contains(name)) write_plain_extern(out, name);

  for (const uint64_t address : targets.stub_addresses) {
    const auto symbol = symbols.find(address);
    if (symbol == symbols.end()) {
      fmt::format_to(std::back_inserter(out), "extern uint64_t stub_0x{:x}(void);\n", address);
      continue;
    }
    const std::string_view name = symbol->second;
    if (declared_names.contains(name)) continue;
    if (auto row = prototypes.find(name); row != prototypes.end())
      write_prototype_line(out, row->second);
    else
      write_plain_extern(out, name);
    declared_names.insert(name);
  }
  if (!targets.named_targets.empty() || !targets.stub_addresses.empty()) out.push_back('\n');
}

void write_function(CWriter& w, const IrFunction& function, const FunctionNames& function_names,
                    const SymbolMap& symbols, std::vector<const IrBlock*>& order) {
  w.begin_piece();
  w.lit("uint64_t ");
  write_identifier(w, function.name);
  w.lit("(void) {\n");
  w.lit("    uint64_t tmp = 0; (void)tmp;\n");

  order.clear();
  for (const IrBlock& block : function.blocks) order.push_back(&block);
  std::stable_sort(order.begin(), order.end(),
                   [](const IrBlock* a, const IrBlock* b) { return a->start < b->start; });

  for (const IrBlock* block : order) {
    w.begin_piece();
    w.lit("BLOCK_0x");
    w.hex(block->start);
    w.lit(":\n");
    w.lit("    {\n");
    for (const IrInstruction& instruction : block->instructions) {
      w.begin_piece();
      w.lit("        ");
      write_statement(w, instruction.op, function_names, symbols);
      w.ch('\n');
    }
    w.begin_piece();
    w.lit("    }\n");
  }
  w.begin_piece();
  w.lit("    return cpu.rax;\n");
  w.lit("}\n");
  w.ch('\n');
}

}  // namespace

std::string emit_c_program(const std::vector<IrFunction>& functions, const SymbolMap& symbols) {
  std::string out;
  out.reserve(kInitialCapacity);
  out.append(kHeader);

  FunctionNames function_names;
  for (const IrFunction& function : functions)
    function_names.emplace(function.start, sanitize_identifier(function.name));

  const CallTargets targets = scan_calls(functions, function_names);
  write_externs(out, targets, symbols);

  out.append("/* Forward declarations */\n");
  for (const IrFunction& function : functions) {
    out.append("uint64_t ");
    append_identifier(out, function.name);
    out.append("(void);\n");
  }
  out.push_back('\n');

  // Grow once to about the final size instead of doubling through it: the
  // bodies of a large binary run to hundreds of megabytes.
  out.reserve(out.size() + functions.size() * 96 + targets.blocks * 48 +
              targets.instructions * 72);
  std::vector<const IrBlock*> order;
  {
    CWriter w(out);
    for (const IrFunction& function : functions)
      write_function(w, function, function_names, symbols, order);
  }

  log::info(log::kBackend, "Generated {} bytes of C source", out.size());
  return out;
}

}  // namespace vesk
