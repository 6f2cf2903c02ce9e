// vesk on binaries built by real tool chains: Debian's own /usr/bin/ls and
// /usr/bin/true (stripped), and a small program with full symbol tables built
// by gcc (ELF) and mingw gcc (PE). What vesk reports loading must equal what
// readelf and objdump read from the same file, the reported sizes must equal
// the file written, and two runs must write the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;

struct Loaded {
  std::string format;
  uint64_t entry = 0;
  uint64_t text_address = 0;
  uint64_t text_size = 0;
  size_t symbols = 0;  // distinct addresses of text symbols
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Hexadecimal text of a tool's output, with or without "0x".
uint64_t hex(const std::string& text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
  EXPECT_TRUE(!text.empty() && *end == '\0') << "not a number: '" << text << "'";
  return value;
}

std::string tool(const std::string& command) {
  const auto result = run_command(command);
  EXPECT_EQ(result.status, 0) << command << ": " << result.err;
  return result.out;
}

// An ELF file as readelf reads it: e_entry, .text's sh_addr and sh_size, and
// the values of FUNC and IFUNC symbols of .symtab (never .dynsym).
Loaded from_readelf(const std::string& path) {
  Loaded loaded{"Elf"};
  for (const std::string& line : lines_of(tool("readelf -hW " + shell_quote(path)))) {
    const auto words = words_of(line);
    if (line.find("Entry point address:") != std::string::npos) loaded.entry = hex(words.back());
  }
  for (const std::string& line : lines_of(tool("readelf -SW " + shell_quote(path)))) {
    // "  [16] .text  PROGBITS  0000000000004740 004740 012ef2 00  AX  0   0 16"
    const auto close = line.find("] ");
    if (close == std::string::npos) continue;
    const auto words = words_of(line.substr(close + 2));
    if (words.size() >= 5 && words[0] == ".text") {
      loaded.text_address = hex(words[2]);
      loaded.text_size = hex(words[4]);
    }
  }
  std::set<uint64_t> addresses;
  bool in_symtab = false;
  for (const std::string& line : lines_of(tool("readelf -sW " + shell_quote(path)))) {
    if (line.starts_with("Symbol table ")) in_symtab = line.find("'.symtab'") != std::string::npos;
    const auto words = words_of(line);
    // Num: Value Size Type Bind Vis Ndx Name
    if (in_symtab && words.size() >= 8 && (words[3] == "FUNC" || words[3] == "IFUNC"))
      addresses.insert(hex(words[1]));
  }
  loaded.symbols = addresses.size();
  return loaded;
}

// A PE file as objdump reads it: ImageBase + AddressOfEntryPoint, .text's VMA
// and size (bfd reports the smaller of the virtual and the raw size), and the
// COFF symbols of function type with storage class external (2), static (3)
// or weak external (105), at their section's VMA plus their value.
Loaded from_objdump_pe(const std::string& path) {
  Loaded loaded{"Pe"};
  uint64_t image_base = 0;
  uint64_t entry_rva = 0;
  for (const std::string& line : lines_of(tool("objdump -p " + shell_quote(path)))) {
    const auto words = words_of(line);
    if (words.size() == 2 && words[0] == "ImageBase") image_base = hex(words[1]);
    if (words.size() == 2 && words[0] == "AddressOfEntryPoint") entry_rva = hex(words[1]);
  }
  loaded.entry = image_base + entry_rva;
  std::vector<uint64_t> section_vma;  // by section number - 1
  for (const std::string& line : lines_of(tool("objdump -h " + shell_quote(path)))) {
    // "  0 .text  00006cb8  0000000140001000  0000000140001000  00000600  2**4"
    const auto words = words_of(line);
    if (words.size() == 7 && words[6].starts_with("2**")) {
      section_vma.push_back(hex(words[3]));
      if (words[1] == ".text") {
        loaded.text_address = hex(words[3]);
        loaded.text_size = hex(words[2]);
      }
    }
  }
  std::set<uint64_t> addresses;
  for (const std::string& line : lines_of(tool("objdump -t " + shell_quote(path)))) {
    // "[ 56](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 0) 0x00000000000004b0 WinMainCRTStartup"
    int section = 0;
    unsigned type = 0;
    int storage = 0;
    unsigned long long value = 0;
    if (std::sscanf(line.c_str(), "[%*d](sec %d)(fl %*x)(ty %x)(scl %d) (nx %*d) 0x%llx", &section,
                    &type, &storage, &value) != 4)
      continue;
    if (((type >> 4) & 3) != 2 || (storage != 2 && storage != 3 && storage != 105)) continue;
    if (section >= 1 && static_cast<size_t>(section) <= section_vma.size())
      addresses.insert(section_vma[section - 1] + value);
    else
      addresses.insert(0);
  }
  loaded.symbols = addresses.size();
  return loaded;
}

struct VeskRun {
  int status = -1;
  std::string err;
  std::string output;
};

VeskRun run_vesk(const std::string& input, const fs::path& output) {
  fs::remove(output);
  const auto result = testing::run_vesk("VESK_LOG=info VESK_LOG_STYLE=never", input, output);
  return {result.status, result.err, read_file(output)};
}

// The one line of `err` that starts with `prefix`; empty when there is none.
std::string only_line(const std::string& err, const std::string& prefix) {
  std::string found;
  int count = 0;
  for (const std::string& line : lines_of(err)) {
    if (!line.starts_with(prefix)) continue;
    found = line;
    ++count;
  }
  EXPECT_EQ(count, 1) << prefix;
  return found;
}

TEST(RealBinaries, ReportWhatTheToolsReadAndWriteTheSameFileTwice) {
  struct Row {
    std::string path;
    bool pe;
  };
  const Row rows[] = {
      {"/usr/bin/ls", false},
      {"/usr/bin/true", false},
      {VESK_FIXTURE_DIR "/realbin_hello.elf", false},
      {VESK_FIXTURE_DIR "/realbin_hello.exe", true},
  };
  const fs::path dir = fs::temp_directory_path() / ("vesk-realbin-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(fs::exists(row.path));
    const Loaded want = row.pe ? from_objdump_pe(row.path) : from_readelf(row.path);
    ASSERT_NE(want.text_size, 0u);

    const VeskRun first = run_vesk(row.path, dir / "first.c");
    ASSERT_EQ(first.status, 0) << first.err;
    // Both summaries of the load; %n checks that the whole line matched.
    char format[16] = {};
    unsigned long long entry = 0, address = 0, bytes = 0, symbols = 0;
    int used = -1;
    const std::string frontend = only_line(first.err, "[INFO  vesk::frontend] Loaded ");
    ASSERT_EQ(std::sscanf(frontend.c_str(),
                          "[INFO  vesk::frontend] Loaded %15s binary — entry 0x%llx, .text @ "
                          "0x%llx (%llu bytes), %llu symbols%n",
                          format, &entry, &address, &bytes, &symbols, &used),
              5)
        << frontend;
    EXPECT_EQ(static_cast<size_t>(used), frontend.size()) << frontend;
    EXPECT_EQ(format, want.format);
    EXPECT_EQ(entry, want.entry);
    EXPECT_EQ(address, want.text_address);
    EXPECT_EQ(bytes, want.text_size);
    EXPECT_EQ(symbols, want.symbols);

    used = -1;
    const std::string driver = only_line(first.err, "[INFO  vesk] Loaded ");
    ASSERT_EQ(std::sscanf(driver.c_str(),
                          "[INFO  vesk] Loaded %15s binary, entry=0x%llx, .text=%llu bytes, "
                          "%llu symbols%n",
                          format, &entry, &bytes, &symbols, &used),
              4)
        << driver;
    EXPECT_EQ(static_cast<size_t>(used), driver.size()) << driver;
    EXPECT_EQ(format, want.format);
    EXPECT_EQ(entry, want.entry);
    EXPECT_EQ(bytes, want.text_size);
    EXPECT_EQ(symbols, want.symbols);

    ASSERT_FALSE(first.output.empty());
    EXPECT_EQ(fs::file_size(dir / "first.c"), first.output.size());
    const std::string size = std::to_string(first.output.size());
    EXPECT_EQ(only_line(first.err, "[INFO  vesk::backend] Generated "),
              "[INFO  vesk::backend] Generated " + size + " bytes of C source");
    EXPECT_EQ(only_line(first.err, "[INFO  vesk] Wrote "),
              "[INFO  vesk] Wrote " + size + " bytes of C source to " + (dir / "first.c").string());

    const VeskRun second = run_vesk(row.path, dir / "second.c");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.output == first.output) << "the two runs wrote different C text";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesk
