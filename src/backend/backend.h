// C back end: stage 4. Turns the lifted functions into one C99 translation
// unit that re-enacts them on a global register record `cpu`.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/frontend.h"
#include "ir/ir.h"

namespace vesk {

// Function start → sanitized function name.
using FunctionNames = std::map<uint64_t, std::string>;

// C name of a register: "cpu.rax" ... "cpu.rflags", "tmp".
std::string_view register_c_name(Reg reg);

std::string format_operand(const Operand& operand);
std::string format_address(std::optional<Reg> base, std::optional<Reg> index, uint8_t scale,
                           int64_t disp);
std::string condition_to_c(Condition cond);
// The same text, as a view of the constant.
std::string_view condition_text(Condition cond);
std::string sanitize_identifier(std::string_view name);

// One C statement line (no indentation, no line end) for one operation.
std::string format_statement(const IrOp& op, const FunctionNames& function_names,
                             const SymbolMap& symbols);

// The whole translation unit; logs its size.
std::string emit_c_program(const std::vector<IrFunction>& functions, const SymbolMap& symbols);

// ---------------------------------------------------------------- appending forms
// The same texts written straight onto the end of `out`, so that the whole
// translation unit is built in one buffer without per-line temporaries.

void append_operand(std::string& out, const Operand& operand);
void append_address(std::string& out, std::optional<Reg> base, std::optional<Reg> index,
                    uint8_t scale, int64_t disp);
void append_identifier(std::string& out, std::string_view name);
void append_statement(std::string& out, const IrOp& op, const FunctionNames& function_names,
                      const SymbolMap& symbols);

// The same texts through a CWriter (backend/writer.h), which the whole
// translation unit is built with.
class CWriter;
void write_operand(CWriter& w, const Operand& operand);
void write_address(CWriter& w, std::optional<Reg> base, std::optional<Reg> index, uint8_t scale,
                   int64_t disp);
void write_identifier(CWriter& w, std::string_view name);
// Begins a piece of its own (see CWriter::begin_piece).
void write_statement(CWriter& w, const IrOp& op, const FunctionNames& function_names,
                     const SymbolMap& symbols);

// Library functions that get a real prototype as an extern line: name and
// prototype without the closing semicolon.
struct LibcPrototype {
  std::string_view name;
  std::string_view prototype;
};
extern const std::array<LibcPrototype, 34> LIBC_PROTOTYPES;

}  // namespace vesk
