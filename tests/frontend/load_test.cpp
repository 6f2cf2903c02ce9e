// Loading tests. The fixtures are built from the readable sources in
// tests/frontend/fixtures by make_fixtures.sh; expected values come from each
// fixture's own layout (linker scripts, -Ttext, YAML) and from binutils
// (objcopy dumps of the code section, readelf), never from LLVM.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "base/log.h"
#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path fixture(const std::string& name) { return fs::path(VESK_FIXTURE_DIR) / "load" / name; }

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes hex(std::string_view text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// Collects the log records written while it lives.
class Capture {
 public:
  Capture() { log::set_capture(&records); }
  ~Capture() { log::set_capture(nullptr); }
  std::vector<std::string> records;
};

std::string info_line(const std::string& message) {
  return "[INFO  vesk::frontend] " + message + "\n";
}

std::string summary_line(const LoadedBinary& b) {
  return info_line(fmt::format("Loaded {} binary \u2014 entry 0x{:x}, .text @ 0x{:x} ({} bytes), {} symbols",
                               binary_format_name(b.format), b.entry_point, b.text_address,
                               b.text_bytes.size(), b.symbols.size()));
}

std::string fallback_line(const std::string& name, uint64_t start, uint64_t end) {
  return info_line(fmt::format("No .text section \u2014 using section \"{}\" (0x{:x}..0x{:x})", name,
                               start, end));
}

struct Case {
  std::string file;
  std::string error;               // non-empty: loading fails with exactly this text
  BinaryFormat format = BinaryFormat::Elf;
  uint64_t entry = 0;
  uint64_t text_address = 0;
  Bytes bytes;                     // the code section's bytes
  SymbolMap symbols;
  std::string fallback;            // the expected fall-back line, "" for none
};

// Values read off elf_funcs.s: _start is 11 bytes, the rest one or two each.
const SymbolMap kElfFuncs = {{0x401000, "_start"},     {0x40100b, "helper"},
                             {0x40100c, "dup_second"}, {0x401011, "ifunc_sym"},
                             {0x403001, "alt_entry"}};
const SymbolMap kPeFuncs = {{0x140001000, "start"}, {0x14000100b, "helper"}};
// pe_symbols.yaml: bad_section_fn follows undefined_fn and absolute_fn at 0.
const SymbolMap kPeSymbols = {{0x401000, "ext_fn"},    {0x401002, "static_fn"},
                              {0x401008, "a_long_function_name"}, {0x402004, "weak_fn"},
                              {0, "bad_section_fn"}};
const SymbolMap kYamlFuncs = {{0x401000, "main"}, {0x401005, "second"}};
const SymbolMap kLayoutFuncs = {{0x401000, "_start"}, {0x40100b, "helper"}};

Case fails(const std::string& file, const std::string& error) {
  Case c;
  c.file = file;
  c.error = error;
  return c;
}

std::vector<Case> cases() {
  const Bytes elf_text = read_bytes(fixture("elf_basic.text"));
  const Bytes pe_text = read_bytes(fixture("pe_basic.text"));
  const Bytes one = read_bytes(fixture("elf_layout_one.text"));
  const Bytes yaml_text = hex("554889E55DC3");
  const std::string no_section =
      "Could not locate a .text section or a section containing the entry point";
  const auto renamed = [&](const std::string& file, const std::string& name) {
    return Case{file, "", BinaryFormat::Elf, 0x401000, 0x401000, elf_text, kElfFuncs,
                fallback_line(name, 0x401000, 0x401012)};
  };
  Bytes pe_large = hex("554889E5C3");
  pe_large.resize(512);  // the raw size after file alignment, below the virtual size

  return {
      {"elf_basic", "", BinaryFormat::Elf, 0x401000, 0x401000, elf_text, kElfFuncs, ""},
      // .text wins even when the entry lies elsewhere.
      {"elf_entry_in_alt", "", BinaryFormat::Elf, 0x403001, 0x401000, elf_text, kElfFuncs, ""},
      renamed("elf_renamed_code", ".code"),
      renamed("elf_renamed_upper", ".TEXT"),
      renamed("elf_renamed_hot", ".text.hot"),
      renamed("elf_renamed_plain", "text"),
      fails("elf_text_removed", no_section),
      {"elf_stripped", "", BinaryFormat::Elf, 0x401000, 0x401000, elf_text, {}, ""},
      // Exported functions sit in .dynsym only; they never count.
      {"elf_dynsym_only", "", BinaryFormat::Elf, 0x1000, 0x1000, elf_text, {}, ""},
      // Undefined symbols keep their st_value; at 0 the last in table order wins.
      {"elf_object.o", "", BinaryFormat::Elf, 0, 0, elf_text,
       {{0, "ext_other"}, {0xb, "helper"}, {0xc, "dup_second"}, {0x11, "ifunc_sym"}, {1, "alt_entry"}},
       ""},
      // The size-0 .zero at the entry never qualifies; .one does from its start.
      {"elf_layout_0x401000", "", BinaryFormat::Elf, 0x401000, 0x401000, one, kLayoutFuncs,
       fallback_line(".one", 0x401000, 0x40100c)},
      // Held by .one and .three: the earlier one wins.
      {"elf_layout_0x401008", "", BinaryFormat::Elf, 0x401008, 0x401000, one, kLayoutFuncs,
       fallback_line(".one", 0x401000, 0x40100c)},
      // The end of .one belongs to .two.
      {"elf_layout_0x40100c", "", BinaryFormat::Elf, 0x40100c, 0x40100c, hex("90C3"), kLayoutFuncs,
       fallback_line(".two", 0x40100c, 0x40100e)},
      fails("elf_layout_0x40100e", no_section),
      {"elf_nobits", "", BinaryFormat::Elf, 0x401000, 0x402000, {}, {{0x401000, "_start"}}, ""},
      {"elf32", "", BinaryFormat::Elf, 0x8049000, 0x8049000, read_bytes(fixture("elf32.text")),
       {{0x8049000, "_start"}, {0x804900a, "helper"}}, ""},
      {"elf_other_machine", "", BinaryFormat::Elf, 0x10004, 0x10000, hex("D503201FD65F03C0"),
       {{0x10004, "_start"}}, ""},
      {"elf_yaml_valid", "", BinaryFormat::Elf, 0x401000, 0x401000, yaml_text, kYamlFuncs, ""},
      // A symbol table that cannot be read at all gives no symbols, never a failure.
      {"elf_symtab_entsize_1", "", BinaryFormat::Elf, 0x401000, 0x401000, yaml_text, {}, ""},
      {"elf_symtab_past_end", "", BinaryFormat::Elf, 0x401000, 0x401000, yaml_text, {}, ""},
      {"elf_symtab_bad_link", "", BinaryFormat::Elf, 0x401000, 0x401000, yaml_text, {}, ""},
      {"elf_symbol_name_past_strtab", "", BinaryFormat::Elf, 0x401000, 0x401000, yaml_text,
       {{0x401000, "main"}}, ""},
      {"elf_shstrndx_missing", "", BinaryFormat::Elf, 0x401000, 0x401000, yaml_text, kYamlFuncs,
       fallback_line("<unnamed>", 0x401000, 0x401006)},
      {"elf_text_name_empty", "", BinaryFormat::Elf, 0x401000, 0x401000, yaml_text, kYamlFuncs,
       fallback_line("", 0x401000, 0x401006)},
      fails("elf_text_offset_past_end", "Invalid ELF section size or offset"),
      fails("elf_text_size_past_end", "Invalid ELF section size or offset"),
      fails("elf_text_range_wraps", "Invalid ELF section size or offset"),
      fails("elf_shoff_past_end", "section header table goes past the end of the file: e_shoff = 0x100000"),
      {"pe_basic.exe", "", BinaryFormat::Pe, 0x140001000, 0x140001000, pe_text, kPeFuncs, ""},
      {"pe_stripped.exe", "", BinaryFormat::Pe, 0x140001000, 0x140001000, pe_text, {}, ""},
      {"pe_long_name.exe", "", BinaryFormat::Pe, 0x140001000, 0x140001000, pe_text, kPeFuncs,
       fallback_line(".text_long_section_name", 0x140001000, 0x140001030)},
      // Bytes: the smaller of virtual and raw size; the line: the virtual size.
      {"pe_virtual_larger.exe", "", BinaryFormat::Pe, 0x401004, 0x401000, pe_large, {},
       fallback_line(".code", 0x401000, 0x403000)},
      {"pe_virtual_smaller.exe", "", BinaryFormat::Pe, 0x404001, 0x404000, hex("C3C3C3"), {},
       fallback_line(".small", 0x404000, 0x404003)},
      fails("pe_entry_outside.exe", no_section),
      // Function type with storage class external, static or weak external;
      // ImageBase + section address + value, and 0 outside every section.
      {"pe_symbols.exe", "", BinaryFormat::Pe, 0x401000, 0x401000, Bytes(16, 0xc3), kPeSymbols, ""},
      // The same as PE32, with an import directory outside every section,
      // which loading never reads.
      {"pe32_symbols.exe", "", BinaryFormat::Pe, 0x401000, 0x401000, Bytes(16, 0xc3), kPeSymbols, ""},
      {"coff_object.o", "", BinaryFormat::Unknown, 0, 0, read_bytes(fixture("coff_object.text")),
       {{0, "start"}, {0xb, "helper"}}, ""},
      {"macho.o", "", BinaryFormat::Unknown, 0, 0, hex("554889E55DC3"), {{0, "_main"}}, ""},
      {"xcoff.o", "", BinaryFormat::Unknown, 0, 0, hex("4E800020"), {{0, ".foo"}}, ""},
      // The csect entry that marks a function is the last auxiliary entry.
      {"xcoff_aux_overflow.o", "", BinaryFormat::Unknown, 0, 0, hex("4E800020"), {}, ""},
      fails("plain.txt", "Unknown file magic"),
      fails("short_elf", "Could not read file magic"),
      fails("does_not_exist", "No such file or directory (os error 2)"),
  };
}

void check(const Case& c, const Result<LoadedBinary>& result, const std::vector<std::string>& records) {
  if (!c.error.empty()) {
    ASSERT_TRUE(std::holds_alternative<Error>(result)) << "expected the error " << c.error;
    EXPECT_EQ(std::get<Error>(result).message, c.error);
    EXPECT_TRUE(records.empty()) << records.front();
    return;
  }
  ASSERT_TRUE(std::holds_alternative<LoadedBinary>(result)) << std::get<Error>(result).message;
  const LoadedBinary& b = std::get<LoadedBinary>(result);
  EXPECT_EQ(b.format, c.format);
  EXPECT_EQ(b.entry_point, c.entry);
  EXPECT_EQ(b.text_address, c.text_address);
  EXPECT_EQ(b.text_bytes, c.bytes);
  EXPECT_EQ(b.symbols, c.symbols);
  std::vector<std::string> expected;
  if (!c.fallback.empty()) expected.push_back(c.fallback);
  expected.push_back(summary_line(b));
  EXPECT_EQ(records, expected);
}

TEST(LoadBinary, FixturesGiveTheirKnownLayout) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.file);
    Capture capture;
    const Result<LoadedBinary> result = load_binary(fixture(c.file));
    check(c, result, capture.records);
  }
}

// ---------------------------------------------------------------- crafted bytes

uint32_t get32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Offsets in pe_basic.exe, from the PE header layout.
struct PeOffsets {
  size_t coff;        // COFF file header
  size_t first_section;
};
PeOffsets pe_offsets(const Bytes& pe) {
  const size_t coff = get32(pe, 0x3c) + 4;
  const uint16_t optional_size = static_cast<uint16_t>(pe[coff + 16] | pe[coff + 17] << 8);
  return {coff, coff + 20 + optional_size};
}

struct Crafted {
  std::string name;
  std::string base;
  std::function<void(Bytes&)> edit;
  std::string error;        // "" when the load succeeds
  size_t symbols = 0;       // on success
};

std::vector<Crafted> crafted() {
  const auto truncate = [](size_t n) { return [n](Bytes& b) { b.resize(n); }; };
  return {
      {"empty", "elf_basic", truncate(0), "Could not read file magic", 0},
      {"elf_15_bytes", "elf_basic", truncate(15), "Could not read file magic", 0},
      {"elf_class_none", "elf_basic", [](Bytes& b) { b[4] = 0; }, "Unknown file magic", 0},
      {"elf_class_3", "elf_basic", [](Bytes& b) { b[4] = 3; }, "Unknown file magic", 0},
      {"elf_16_bytes", "elf_basic", truncate(16),
       "invalid buffer: the size (16) is smaller than an ELF header (64)", 0},
      {"elf_63_bytes", "elf_basic", truncate(63),
       "invalid buffer: the size (63) is smaller than an ELF header (64)", 0},
      {"elf_without_section_table", "elf_basic", truncate(4096),
       "section header table goes past the end of the file: e_shoff = 0x" +
           fmt::format("{:x}", get32(read_bytes(fixture("elf_basic")), 0x28)), 0},
      {"pe_text_offset_past_end", "pe_basic.exe",
       [](Bytes& b) { put32(b, pe_offsets(b).first_section + 20, 0x7fffffff); },
       "Invalid PE section offset or size", 0},
      {"pe_text_size_past_end", "pe_basic.exe",
       [](Bytes& b) {
         const size_t s = pe_offsets(b).first_section;
         put32(b, s + 8, 0xf00);     // VirtualSize, still short of .data
         put32(b, s + 16, 0x10000);  // SizeOfRawData
       },
       "Invalid PE section offset or size", 0},
      {"pe_truncated_in_headers", "pe_basic.exe", truncate(0x100),
       "The end of the file was unexpectedly encountered", 0},
      // Cut where .text's raw data ends: the import table and the symbols
      // are gone, the code is whole.
      {"pe_cut_after_code", "pe_basic.exe",
       [](Bytes& b) {
         const size_t s = pe_offsets(b).first_section;
         b.resize(get32(b, s + 20) + get32(b, s + 16));
       },
       "", 0},
      {"pe_cut_inside_code", "pe_basic.exe",
       [](Bytes& b) { b.resize(get32(b, pe_offsets(b).first_section + 20) + 0x10); },
       "Invalid PE section offset or size", 0},
      // Directories that loading never reads do not matter.
      {"pe_import_directory_outside", "pe_basic.exe",
       [](Bytes& b) { put32(b, pe_offsets(b).coff + 20 + 112 + 8, 0x7fff0000); }, "", 2},
      // An optional header too short to hold the directory count: the
      // section headers follow in its place and are left as they are.
      {"pe_optional_header_short", "pe_basic.exe",
       [](Bytes& b) {
         const PeOffsets pe = pe_offsets(b);
         const size_t optional = pe.coff + 20;
         const size_t count = b[pe.coff + 2];
         std::memmove(&b[optional + 108], &b[pe.first_section], count * 40);
         b[pe.coff + 16] = 108;
         b[pe.coff + 17] = 0;
       },
       "The end of the file was unexpectedly encountered", 0},
      {"pe_directory_count_huge", "pe_basic.exe",
       [](Bytes& b) { put32(b, pe_offsets(b).coff + 20 + 108, 0xffffffff); }, "", 2},
      // The library drops a COFF symbol table it cannot map: no symbols.
      {"pe_symbol_table_past_end", "pe_basic.exe",
       [](Bytes& b) { put32(b, pe_offsets(b).coff + 8, 0x7fffff00); }, "", 0},
      {"pe_symbol_count_past_end", "pe_basic.exe",
       [](Bytes& b) { put32(b, pe_offsets(b).coff + 12, 0x7fffff00); }, "", 0},
      // No table, whatever the count says.
      {"pe_symbol_table_at_0", "pe_basic.exe", [](Bytes& b) { put32(b, pe_offsets(b).coff + 8, 0); }, "", 0},
      // LLVM 14 checks the table's extent in 32 bits: 0x8000000d entries pass.
      {"coff_symbol_count_wraps", "coff_object.o", [](Bytes& b) { put32(b, 12, 0x8000000d); }, "", 0},
      // The table ends before the function's csect entry, which still
      // follows in the file: the symbol is not read.
      {"xcoff_aux_past_table", "xcoff.o", [](Bytes& b) { b[15] = 1; }, "", 0},
      // The string table runs to the end of the file without a terminator.
      {"macho_unterminated_string_table", "macho.o",
       [](Bytes& b) {
         put32(b, 32 + 152 + 20, 6);  // LC_SYMTAB strsize: "\0_main" only
         b.resize(312 + 6);
       },
       "", 1},
  };
}

TEST(LoadBinary, CraftedBytes) {
  for (const Crafted& c : crafted()) {
    SCOPED_TRACE(c.name);
    Bytes bytes = read_bytes(fixture(c.base));
    c.edit(bytes);
    Capture capture;
    // A copy has no spare capacity, so a read past the end is one the sanitizer sees.
    const Result<LoadedBinary> result = load_binary_from_memory(Bytes(bytes));
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<Error>(result));
      EXPECT_EQ(std::get<Error>(result).message, c.error);
      EXPECT_TRUE(capture.records.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<LoadedBinary>(result)) << std::get<Error>(result).message;
      EXPECT_EQ(std::get<LoadedBinary>(result).symbols.size(), c.symbols);
    }
  }
}

// Every prefix of every fixture either loads or fails with one line of text.
// Crash reproducers live here too: this test only has to finish.
TEST(LoadBinary, EveryTruncationIsHandled) {
  std::vector<std::string> sink;
  log::set_capture(&sink);
  for (const char* name : {"elf_basic", "elf32", "elf_object.o", "elf_other_machine",
                           "elf_yaml_valid", "pe_basic.exe", "coff_object.o", "macho.o", "xcoff.o"}) {
    SCOPED_TRACE(name);
    const Bytes whole = read_bytes(fixture(name));
    for (size_t n = 0; n <= whole.size(); ++n) {
      const Result<LoadedBinary> result = load_binary_from_memory(Bytes(whole.begin(), whole.begin() + n));
      if (const Error* error = std::get_if<Error>(&result)) {
        ASSERT_FALSE(error->message.empty()) << n;
        ASSERT_EQ(error->message.find('\n'), std::string::npos) << n;
      }
      sink.clear();
    }
  }
  log::set_capture(nullptr);
}

// ---------------------------------------------------------------- the program

// Every bad input: status 1, exactly one error line, no output file.
TEST(LoadBinary, ProgramReportsBadInputOnOneLine) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::pair<fs::path, std::string>> inputs;
  for (const Case& c : cases())
    if (!c.error.empty()) inputs.emplace_back(fixture(c.file), c.error);
  for (const Crafted& c : crafted()) {
    if (c.error.empty()) continue;
    Bytes bytes = read_bytes(fixture(c.base));
    c.edit(bytes);
    const fs::path path = dir / c.name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    inputs.emplace_back(path, c.error);
  }
  for (const auto& [input, error] : inputs) {
    SCOPED_TRACE(input.string());
    const fs::path output = dir / "out.c";
    const testing::RunResult run = testing::run_vesk("VESK_LOG=info", input, output);
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> errors;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("[ERROR", 0) == 0) errors.push_back(line);
    EXPECT_EQ(errors, std::vector<std::string>{"[ERROR vesk] Failed to load binary: " + error});
    EXPECT_EQ(run.err.find("Loaded"), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- real binaries

struct ReadelfFacts {
  uint64_t entry = 0;
  uint64_t text_address = 0;
  uint64_t text_size = 0;
  size_t symbols = 0;  // distinct addresses of named FUNC/IFUNC symbols in .symtab
};

std::optional<ReadelfFacts> readelf_facts(const fs::path& path) {
  const std::string q = testing::shell_quote(path.string());
  const auto field = [&](const std::string& pipeline) {
    const testing::RunResult r = testing::run_command(pipeline);
    return r.status == 0 ? std::optional<std::string>(r.out) : std::nullopt;
  };
  const auto entry = field("LC_ALL=C readelf -hW " + q + " | awk '/Entry point/ {print $4}'");
  const auto text = field("LC_ALL=C readelf -SW " + q +
                          " | sed 's/^ *\\[ *[0-9]*\\]//' | awk '$1 == \".text\" "
                          "{print $3, ($2 == \"NOBITS\" ? 0 : $5); exit}'");
  const auto syms = field("LC_ALL=C readelf -sW " + q +
                          " | awk '/^Symbol table/ {t = index($0, \".symtab\") > 0} "
                          "t && ($4 == \"FUNC\" || $4 == \"IFUNC\") && NF >= 8 {print $2}' | sort -u | wc -l");
  if (!entry || !text || !syms || text->empty()) return std::nullopt;
  ReadelfFacts facts;
  std::istringstream t(*text);
  std::string address, size;
  t >> address >> size;
  facts.entry = std::stoull(*entry, nullptr, 16);
  facts.text_address = std::stoull(address, nullptr, 16);
  facts.text_size = std::stoull(size, nullptr, 16);
  facts.symbols = std::stoul(*syms);
  return facts;
}

TEST(LoadBinary, AgreesWithReadelfOnRealExecutables) {
  std::vector<std::string> sink;
  log::set_capture(&sink);
  for (const fs::path& path : {fs::path("/usr/bin/ls"), fs::path("/usr/bin/gdb"), fs::path(VESK_EXE),
                               fixture("elf_basic")}) {
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(path.string());
    const std::optional<ReadelfFacts> facts = readelf_facts(path);
    ASSERT_TRUE(facts);
    const Result<LoadedBinary> result = load_binary(path);
    ASSERT_TRUE(std::holds_alternative<LoadedBinary>(result)) << std::get<Error>(result).message;
    const LoadedBinary& b = std::get<LoadedBinary>(result);
    EXPECT_EQ(b.entry_point, facts->entry);
    EXPECT_EQ(b.text_address, facts->text_address);
    EXPECT_EQ(b.text_bytes.size(), facts->text_size);
    // elf_basic holds one non-UTF-8 and one empty name, which readelf counts.
    EXPECT_EQ(b.symbols.size() + (path == fixture("elf_basic") ? 1 : 0), facts->symbols);
  }
  log::set_capture(nullptr);
}

}  // namespace
}  // namespace vesk
