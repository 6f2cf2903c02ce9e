#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "frontend/frontend.h"
#include "base/log.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBase = 0x1000;

// Captures every log record of one discovery run.
struct Discovery {
  Result<std::vector<Function>> result;
  std::vector<std::string> log;
};

Discovery discover(const LoadedBinary& binary) {
  Discovery run;
  log::set_capture(&run.log);
  run.result = discover_functions(binary);
  log::set_capture(nullptr);
  return run;
}

LoadedBinary binary_of(std::vector<uint8_t> bytes, SymbolMap symbols = {},
                       uint64_t entry = 0x9000) {
  LoadedBinary binary;
  binary.text_bytes = std::move(bytes);
  binary.text_address = kBase;
  binary.entry_point = entry;
  binary.symbols = std::move(symbols);
  binary.format = BinaryFormat::Elf;
  return binary;
}

// What one function should look like.
struct Expected {
  std::string name;
  uint64_t start;
  uint64_t end;
  std::vector<uint64_t> addresses;
};

std::string info(const std::string& message) { return "[INFO  vesk::frontend] " + message + "\n"; }
std::string debug(const std::string& message) {
  return "[DEBUG vesk::frontend] " + message + "\n";
}

// Checks the functions and the whole log of a run that decoded `decoded`
// instructions and counted `candidates` starts.
void expect_run(const Discovery& run, size_t decoded, size_t candidates,
                const std::vector<Expected>& expected) {
  ASSERT_TRUE(std::holds_alternative<std::vector<Function>>(run.result))
      << std::get<Error>(run.result).message;
  const auto& functions = std::get<std::vector<Function>>(run.result);
  std::vector<std::string> log = {
      info(fmt::format("Disassembled {} instructions from text section", decoded)),
      debug(fmt::format("Discovered {} candidate function starts", candidates))};
  ASSERT_EQ(functions.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Function& f = functions[i];
    const Expected& e = expected[i];
    EXPECT_EQ(f.name, e.name) << i;
    EXPECT_EQ(f.start, e.start) << e.name;
    EXPECT_EQ(f.end, e.end) << e.name;
    std::vector<uint64_t> addresses;
    for (const Instruction& insn : f.instructions) addresses.push_back(insn.address);
    EXPECT_EQ(addresses, e.addresses) << e.name;
    log.push_back(info(fmt::format("Function: {} @ 0x{:x} ({} insns)", e.name, e.start,
                                   e.addresses.size())));
  }
  EXPECT_EQ(run.log, log);
}

// 0x1000 push rbp; 0x1001 mov rbp, rsp; 0x1004 call 0x1010; 0x1009 pop rbp;
// 0x100a ret; 0x100b..0x100f nop x5; 0x1010 xor eax, eax; 0x1012 ret
const std::vector<uint8_t> kFrame = {0x55, 0x48, 0x89, 0xe5, 0xe8, 0x07, 0x00, 0x00, 0x00, 0x5d,
                                     0xc3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x31, 0xc0, 0xc3};
const std::vector<uint64_t> kFrameMain = {0x1000, 0x1001, 0x1004, 0x1009, 0x100a,
                                          0x100b, 0x100c, 0x100d, 0x100e, 0x100f};

TEST(Discover, SymbolEntryAndPushAtOneAddressAreOneCandidate) {
  const Discovery run = discover(binary_of(kFrame, {{0x1000, "main"}}, 0x1000));
  expect_run(run, 12, 2,
             {{"main", 0x1000, 0x1010, kFrameMain},
              {"func_0x1010", 0x1010, 0x1013, {0x1010, 0x1012}}});
  const Function& main = std::get<std::vector<Function>>(run.result)[0];
  EXPECT_EQ(main.instructions[1].mnemonic, "mov");
  EXPECT_EQ(main.instructions[1].op_str, "rbp, rsp");
  EXPECT_EQ(main.instructions[1].size, 3);
  EXPECT_EQ(main.instructions[2].op_str, "0x1010");
  EXPECT_EQ(std::vector<uint8_t>(main.instructions[2].bytes.begin(),
                                 main.instructions[2].bytes.begin() + 5),
            std::vector<uint8_t>(kFrame.begin() + 4, kFrame.begin() + 9));
  EXPECT_EQ(main.instructions[4].op_str, "");
}

TEST(Discover, SymbolsAndEntryOutsideTheRangeAddNothing) {
  // Just below the range, its exclusive end, and far away.
  const Discovery run = discover(
      binary_of(kFrame, {{0x0fff, "below"}, {0x1013, "at_end"}, {0x8000, "far"}}, 0x1013));
  expect_run(run, 12, 2,
             {{"func_0x1000", 0x1000, 0x1010, kFrameMain},
              {"func_0x1010", 0x1010, 0x1013, {0x1010, 0x1012}}});
}

TEST(Discover, SymbolsInsideInstructionsAndRepeatedNames) {
  // 0x1002 lies inside the mov at 0x1001, which stays with the function before it.
  const Discovery run = discover(binary_of(kFrame, {{0x1002, "dup"}, {0x100b, "dup"}}));
  expect_run(run, 12, 4,
             {{"func_0x1000", 0x1000, 0x1002, {0x1000, 0x1001}},
              {"dup", 0x1002, 0x100b, {0x1004, 0x1009, 0x100a}},
              {"dup", 0x100b, 0x1010, {0x100b, 0x100c, 0x100d, 0x100e, 0x100f}},
              {"func_0x1010", 0x1010, 0x1013, {0x1010, 0x1012}}});
}

TEST(Discover, DecodingStopsAtTheFirstUndecodableBytes) {
  {
    // 0x1000 push rbp; 0x1001 ret; 0x1002 (0x06: no instruction in 64-bit
    // mode); 0x1003 push rbp; 0x1004 ret. The symbol after the gap still ends
    // the function before it, and is dropped for its empty body.
    const Discovery run = discover(binary_of({0x55, 0xc3, 0x06, 0x55, 0xc3}, {{0x1003, "after"}}));
    expect_run(run, 2, 2, {{"func_0x1000", 0x1000, 0x1003, {0x1000, 0x1001}}});
  }
  {
    // 0x1000 nop; 0x1001 push rbp; 0x1002 ret; 0x1003 (0x06); 0x1004 nop.
    // The nop below the lowest start belongs to no function, and the last
    // function ends at the end of the range, not where decoding stopped.
    const Discovery run = discover(binary_of({0x90, 0x55, 0xc3, 0x06, 0x90}));
    expect_run(run, 3, 1, {{"func_0x1001", 0x1001, 0x1005, {0x1001, 0x1002}}});
  }
}

TEST(Discover, CodeEndsAtTheTopOfTheAddressSpace) {
  // A section placed so that it would run past 2^64: its code range and the
  // decoding stop below the top, so addresses never wrap back to 0.
  // 0x...f8 push rbp; f9 ret; fa push rbp; fb xor eax, eax; fd ret; fe nop;
  // then push rbp at 0x...ff and ret at 0x0, which lie past the range.
  LoadedBinary binary = binary_of({0x55, 0xc3, 0x55, 0x31, 0xc0, 0xc3, 0x90, 0x55, 0xc3},
                                  {{0xfffffffffffffff8, "a"}, {0xffffffffffffffff, "top"},
                                   {0x1, "low"}},
                                  0xfffffffffffffff8);
  binary.text_address = 0xfffffffffffffff8;
  expect_run(discover(binary), 6, 2,
             {{"a", 0xfffffffffffffff8, 0xfffffffffffffffa,
               {0xfffffffffffffff8, 0xfffffffffffffff9}},
              {"func_0xfffffffffffffffa", 0xfffffffffffffffa, 0xffffffffffffffff,
               {0xfffffffffffffffa, 0xfffffffffffffffb, 0xfffffffffffffffd, 0xfffffffffffffffe}}});
}

TEST(Discover, NothingDecodedIsAnEmptyListNotAnError) {
  // An empty section: nothing lies in an empty range.
  expect_run(discover(binary_of({}, {{0x1000, "none"}}, 0x1000)), 0, 0, {});
  // 0x06 first: nothing decodes, yet the symbol and the entry point are counted.
  expect_run(discover(binary_of({0x06, 0x55, 0xc3}, {{0x1000, "f"}}, 0x1001)), 0, 2, {});
}

TEST(Discover, OnlyDirectCallsToInstructionsInTheRangeAddStarts) {
  // 0x1000 call 0x1019 (an instruction)
  // 0x1005 call 0x101a (inside the mov at 0x1019)
  // 0x100a call 0x5000 (outside the range)
  // 0x100f call rax
  // 0x1011 call qword ptr [rip + 0xfe2]
  // 0x1017 jmp 0x101c (not a call)
  // 0x1019 mov rbp, rsp
  // 0x101c ret
  const std::vector<uint8_t> bytes = {0xe8, 0x14, 0x00, 0x00, 0x00, 0xe8, 0x10, 0x00, 0x00, 0x00,
                                      0xe8, 0xf1, 0x3f, 0x00, 0x00, 0xff, 0xd0, 0xff, 0x15, 0xe2,
                                      0x0f, 0x00, 0x00, 0xeb, 0x03, 0x48, 0x89, 0xe5, 0xc3};
  const Discovery run = discover(binary_of(bytes, {{0x1000, "caller"}}));
  expect_run(run, 8, 2,
             {{"caller", 0x1000, 0x1019, {0x1000, 0x1005, 0x100a, 0x100f, 0x1011, 0x1017}},
              {"func_0x1019", 0x1019, 0x101d, {0x1019, 0x101c}}});
  const auto& caller = std::get<std::vector<Function>>(run.result)[0];
  EXPECT_EQ(caller.instructions[4].op_str, "qword ptr [rip + 0xfe2]");
}

TEST(Discover, OnlyTheOneBytePushRbpStartsAFunction) {
  // 0x1000 push rbp behind a REX prefix (0x40 0x55); 0x1002 push rbx;
  // 0x1003 push qword ptr [rbp + 8]; 0x1006 nop; 0x1007 push rbp; 0x1008 ret
  const Discovery run =
      discover(binary_of({0x40, 0x55, 0x53, 0xff, 0x75, 0x08, 0x90, 0x55, 0xc3}, {{0x1000, "f"}}));
  expect_run(run, 6, 2,
             {{"f", 0x1000, 0x1007, {0x1000, 0x1002, 0x1003, 0x1006}},
              {"func_0x1007", 0x1007, 0x1009, {0x1007, 0x1008}}});
  const auto& f = std::get<std::vector<Function>>(run.result)[0];
  EXPECT_EQ(f.instructions[0].mnemonic, "push");
  EXPECT_EQ(f.instructions[0].op_str, "rbp");
}

TEST(Discover, InstructionsInRangeCopiesTheRun) {
  std::vector<Instruction> list(4);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].address = 0x10 + 2 * i;
    list[i].size = 2;
    list[i].mnemonic = "nop";
  }
  struct Row {
    uint64_t start, end;
    std::vector<uint64_t> addresses;
  };
  const Row rows[] = {
      {0x10, 0x18, {0x10, 0x12, 0x14, 0x16}},
      {0x11, 0x16, {0x12, 0x14}},  // starts inside an instruction
      {0x12, 0x13, {0x12}},
      {0x13, 0x14, {}},
      {0x00, 0x10, {}},
      {0x18, 0x40, {}},
      {0x16, 0x12, {}},  // reversed bounds
  };
  for (const Row& row : rows) {
    std::vector<uint64_t> addresses;
    for (const Instruction& insn : instructions_in_range(list, row.start, row.end))
      addresses.push_back(insn.address);
    EXPECT_EQ(addresses, row.addresses) << std::hex << row.start << ".." << row.end;
  }
  EXPECT_EQ(list[0].mnemonic, "nop");  // the source is left whole

  // A list out of address order still yields every match, in list order.
  std::swap(list[0], list[3]);  // 0x16 0x12 0x14 0x10
  std::vector<uint64_t> addresses;
  for (const Instruction& insn : instructions_in_range(list, 0x11, 0x17))
    addresses.push_back(insn.address);
  EXPECT_EQ(addresses, (std::vector<uint64_t>{0x16, 0x12, 0x14}));
}

// ---------------------------------------------------------------- capstone

// Assembles Intel-syntax `source` with `as` and returns the raw .text bytes.
std::vector<uint8_t> assemble(const std::string& name, const std::string& source) {
  const fs::path dir = fs::path(VESK_FIXTURE_DIR) / "discover";
  fs::create_directories(dir);
  const fs::path s = dir / (name + ".s"), o = dir / (name + ".o"), bin = dir / (name + ".bin");
  std::ofstream(s) << ".intel_syntax noprefix\n.text\n" << source << "\n";
  const std::string cmd = "as --64 -o '" + o.string() + "' '" + s.string() +
                          "' && objcopy -O binary -j .text '" + o.string() + "' '" +
                          bin.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(bin, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The decode that discovery replaces: detail on, the whole buffer in one call.
std::vector<Instruction> one_call_decode(const std::vector<uint8_t>& bytes, uint64_t address) {
  csh handle;
  EXPECT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* records = nullptr;
  const size_t count = cs_disasm(handle, bytes.data(), bytes.size(), address, 0, &records);
  std::vector<Instruction> out;
  for (size_t i = 0; i < count; ++i) out.push_back(convert_instruction(records[i]));
  if (count != 0) cs_free(records, count);
  cs_close(&handle);
  return out;
}

TEST(Discover, DecodesAsOneCallWithDetailWould) {
  const std::vector<uint8_t> bytes = assemble("mixed", R"(
    push rbp
    mov rbp, rsp
    sub rsp, 0x40
    mov qword ptr [rbp - 0x18], rdi
    lock add dword ptr [rax + rcx*4 + 8], 1
    rep movsb
    movaps xmm0, xmmword ptr [rip + 0x100]
    vaddps ymm0, ymm1, ymm2
    imul r12, qword ptr fs:[0x28], 0x7f
    cmp al, 0x7f
    je 1f
    call 2f
1:  movabs rax, 0x1122334455667788
    xchg ax, ax
    cmovne r15d, eax
    jmp rax
2:  push 0x12345678
    lea r8, [r9 + r10*8 - 0x80]
    ret
    .byte 0x06
    nop
    ret
  )");
  ASSERT_FALSE(bytes.empty()) << "as or objcopy failed";
  const std::vector<Instruction> reference = one_call_decode(bytes, kBase);
  ASSERT_EQ(reference.size(), 19u);  // everything up to the 0x06 byte

  const Discovery run = discover(binary_of(bytes, {{kBase, "all"}}));
  ASSERT_TRUE(std::holds_alternative<std::vector<Function>>(run.result));
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log[0], info("Disassembled 19 instructions from text section"));
  std::vector<Instruction> decoded;
  for (const Function& f : std::get<std::vector<Function>>(run.result))
    decoded.insert(decoded.end(), f.instructions.begin(), f.instructions.end());
  ASSERT_EQ(decoded.size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) {
    const Instruction& a = decoded[i];
    const Instruction& b = reference[i];
    EXPECT_EQ(a.mnemonic, b.mnemonic) << i;
    EXPECT_EQ(a.op_str, b.op_str) << i;
    EXPECT_EQ(a.address, b.address) << i;
    EXPECT_EQ(a.size, b.size) << i;
    EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.begin() + a.size, b.bytes.begin())) << i;
  }
}

TEST(Discover, LongCodeIsCutAlikeWhereverItsStorageEnds) {
  // Decoding keeps the list in chunks that end near function starts; the
  // bodies must be the same as a plain cut wherever the chunks end. The
  // counts follow the chunk sizes: a forward call target after more than a
  // soft chunk, a function that begins inside the next chunk, reaches past
  // its hard end and is called only from behind, then frame prologues closer
  // together than a soft chunk, several to a chunk.
  constexpr size_t kLead = kChunkSoft + kChunkSoft / 2;  // nops between `call fwd` and fwd
  constexpr size_t kToMid = kChunkHard - kChunkSoft;     // nops from fwd to mid
  constexpr size_t kMid = 2 * kChunkSoft;                // nops of mid, then its ret
  constexpr size_t kGap = kChunkSoft / 4;                // a prologue's push rbp and nops
  constexpr size_t kPrologues = 2 * kChunkSoft / kGap + 1;
  static_assert(kLead + 1 > kChunkSoft && kLead + 1 < kChunkHard, "a soft cut just before fwd");
  static_assert(kToMid < kChunkHard && kToMid + kMid + 1 > kChunkHard, "mid spans the hard cut");
  static_assert(kGap > 1 && kPrologues * kGap > 2 * kChunkSoft, "soft cuts among the prologues");
  const std::vector<uint8_t> bytes = assemble("long", fmt::format(R"(
    call fwd
    .rept {}
    nop
    .endr
fwd:
    .rept {}
    nop
    .endr
mid:
    .rept {}
    nop
    .endr
    ret
    .rept {}
    push rbp
    .rept {}
    nop
    .endr
    .endr
    call mid
    ret
  )", kLead, kToMid, kMid, kPrologues, kGap - 1));
  ASSERT_FALSE(bytes.empty()) << "as or objcopy failed";
  const std::vector<Instruction> all = one_call_decode(bytes, kBase);
  ASSERT_EQ(all.size(), 1 + kLead + kToMid + kMid + 1 + kPrologues * kGap + 2);
  const uint64_t fwd = kBase + 5 + kLead, mid = fwd + kToMid, pushes = mid + kMid + 1;
  const uint64_t end = kBase + bytes.size();
  std::vector<uint64_t> starts = {kBase, fwd, mid};
  for (uint64_t p = pushes; p < pushes + kPrologues * kGap; p += kGap) starts.push_back(p);
  std::vector<Expected> expected;
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t to = i + 1 < starts.size() ? starts[i + 1] : end;
    Expected e{i == 0 ? "all" : fmt::format("func_0x{:x}", starts[i]), starts[i], to, {}};
    for (const Instruction& insn : instructions_in_range(all, starts[i], to))
      e.addresses.push_back(insn.address);
    expected.push_back(std::move(e));
  }
  const Discovery run = discover(binary_of(bytes, {{kBase, "all"}}));
  expect_run(run, all.size(), starts.size(), expected);
  // Every instruction, not just its address, arrives intact.
  std::vector<Instruction> decoded;
  for (const Function& f : std::get<std::vector<Function>>(run.result))
    decoded.insert(decoded.end(), f.instructions.begin(), f.instructions.end());
  ASSERT_EQ(decoded.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(decoded[i].mnemonic, all[i].mnemonic) << i;
    EXPECT_EQ(decoded[i].op_str, all[i].op_str) << i;
    EXPECT_EQ(decoded[i].size, all[i].size) << i;
  }
}

// Discovery as its rules read with sorted lists and searches: the starts are
// the symbols and the entry point in the range, every one-byte push rbp and
// every direct call's printed target that is a decoded instruction; each
// function holds the instructions from its start to the next.
std::vector<Expected> plain_cut(const LoadedBinary& binary, const std::vector<Instruction>& all,
                                size_t& candidates) {
  const uint64_t first = binary.text_address, last = first + binary.text_bytes.size();
  std::vector<uint64_t> addresses;
  for (const Instruction& insn : all) addresses.push_back(insn.address);
  std::set<uint64_t> starts;
  for (const auto& symbol : binary.symbols)
    if (symbol.first >= first && symbol.first < last) starts.insert(symbol.first);
  if (binary.entry_point >= first && binary.entry_point < last) starts.insert(binary.entry_point);
  for (const Instruction& insn : all) {
    if (insn.size == 1 && insn.mnemonic == "push" && insn.op_str == "rbp")
      starts.insert(insn.address);
    if (insn.mnemonic != "call") continue;
    const std::optional<uint64_t> target = parse_hex_target_fully(insn.op_str);
    if (target && std::binary_search(addresses.begin(), addresses.end(), *target))
      starts.insert(*target);
  }
  candidates = starts.size();
  std::vector<Expected> out;
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    const uint64_t to = std::next(it) != starts.end() ? *std::next(it) : last;
    const auto symbol = binary.symbols.find(*it);
    Expected e{symbol != binary.symbols.end() ? symbol->second : fmt::format("func_0x{:x}", *it),
               *it, to, {}};
    for (const Instruction& insn : instructions_in_range(all, *it, to))
      e.addresses.push_back(insn.address);
    if (!e.addresses.empty()) out.push_back(std::move(e));
  }
  return out;
}

// Generated code of a few to several thousand instructions: frame prologues
// and calls to instruction starts, to the middle of instructions, below,
// past and at the end of the range at every density, symbols and the entry
// point anywhere near the range, sometimes bytes that stop the decoding.
// The bit maps over the code range and the chunks of the decoded list must
// cut exactly what the plain reading cuts, at every placement of the range
// in the maps' words and wherever the chunks end.
TEST(Discover, GeneratedCodeIsCutAsSortedListsWould) {
  const std::vector<uint8_t> push_rbp = {0x55}, call = {0xe8, 0, 0, 0, 0};  // aimed later
  const std::vector<uint8_t> others[] = {
      {0x90},                          // nop
      {0x40, 0x55},                    // push rbp behind a REX prefix: no start
      {0x53},                          // push rbx
      {0x48, 0x89, 0xe5},              // mov rbp, rsp
      {0xc3},                          // ret
      {0xff, 0xd0},                    // call rax
      {0xeb, 0x00},                    // jmp to the next instruction: no call
      {0x0f, 0x1f, 0x44, 0x00, 0x00},  // five-byte nop
  };
  const size_t lengths[] = {1, 2, 63, 64, 65, kChunkSoft - 1, kChunkSoft + 1, kChunkHard - 1,
                            kChunkHard + 1, 2 * kChunkHard + kChunkSoft, 3 * kChunkHard + 17};
  // Prologues and calls from none (bodies over several chunks) to a third.
  const double densities[] = {0.0, 0.0002, 0.0005, 0.001, 0.01, 0.3};
  std::mt19937_64 random(3);
  const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const size_t count = lengths[below(std::size(lengths))];
    // Every other round has few starts, so that bodies span chunks.
    const size_t sparse = round % 2 == 0 ? 3 : std::size(densities);
    const double pushes = densities[below(sparse)];
    const double calls = densities[below(sparse)];
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    LoadedBinary binary = binary_of({});
    binary.text_address = kBase + below(130);  // anywhere in the bit maps' words
    std::vector<size_t> offsets, call_offsets;
    std::vector<uint8_t>& bytes = binary.text_bytes;
    for (size_t i = 0; i < count; ++i) {
      const double roll = chance(random);
      const std::vector<uint8_t>& piece = roll < pushes           ? push_rbp
                                          : roll < pushes + calls ? call
                                                                  : others[below(std::size(others))];
      offsets.push_back(bytes.size());
      if (&piece == &call) call_offsets.push_back(bytes.size());
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    const size_t decodable = bytes.size();
    if (below(4) == 0) bytes.insert(bytes.end(), {0x06, 0x55, 0xc3, 0x90});  // 0x06 stops decoding
    const uint64_t first = binary.text_address, last = first + bytes.size();
    // Addresses worth aiming at: instruction starts, their second bytes, and
    // the range's edges, the undecoded tail and far away.
    const auto somewhere = [&]() -> uint64_t {
      switch (below(8)) {
        case 0: return first - 1 - below(3);
        case 1: return last - below(2);
        case 2: return first + decodable + below(last - first - decodable + 1);
        case 3: return last + 0x1000;
        case 4: return first + offsets[below(offsets.size())] + 1;
        default: return first + offsets[below(offsets.size())];
      }
    };
    for (const size_t at : call_offsets) {
      const auto offset = static_cast<uint32_t>(somewhere() - (first + at + 5));
      std::memcpy(bytes.data() + at + 1, &offset, sizeof offset);
    }
    for (size_t i = below(5); i > 0; --i) binary.symbols[somewhere()] = fmt::format("s{}", i);
    binary.entry_point = below(3) == 0 ? 0 : somewhere();

    const std::vector<Instruction> all = one_call_decode(bytes, first);
    size_t candidates = 0;
    const std::vector<Expected> expected = plain_cut(binary, all, candidates);
    expect_run(discover(binary), all.size(), candidates, expected);
  }
}

TEST(Discover, ConvertInstructionReadsOnlyTheValidPartOfTheRecord) {
  // A reused record keeps junk from earlier instructions past every end.
  for (const uint16_t size : {1, 7, 8, 9, 15, 16}) {
    cs_insn record;
    std::memset(&record, 0xA5, sizeof record);
    record.address = 0x401000;
    record.size = size;
    for (uint16_t i = 0; i < size; ++i) record.bytes[i] = static_cast<uint8_t>(i + 1);
    std::strcpy(record.mnemonic, "lock add");
    std::strcpy(record.op_str, "dword ptr [rax + rcx*4 + 0x12345678], 0x7fffffff");
    const Instruction insn = convert_instruction(record);
    const size_t kept = std::min<size_t>(size, 15);
    EXPECT_EQ(insn.size, kept);
    EXPECT_EQ(insn.address, 0x401000u);
    EXPECT_EQ(insn.mnemonic, "lock add");
    EXPECT_EQ(insn.op_str, "dword ptr [rax + rcx*4 + 0x12345678], 0x7fffffff");
    for (size_t i = 0; i < insn.bytes.size(); ++i)
      EXPECT_EQ(insn.bytes[i], i < kept ? i + 1 : 0) << "size " << size << " byte " << i;
  }
}

// An allocator for capstone that fails once `budget` allocations are spent.
long g_budget = -1;
long g_allocations = 0;
bool spend() {
  ++g_allocations;
  return g_budget < 0 || g_allocations <= g_budget;
}
void* test_malloc(size_t n) { return spend() ? std::malloc(n) : nullptr; }
void* test_calloc(size_t n, size_t size) { return spend() ? std::calloc(n, size) : nullptr; }
void* test_realloc(void* p, size_t n) { return spend() ? std::realloc(p, n) : nullptr; }

void use_capstone_allocator(bool counting) {
  cs_opt_mem mem{};
  mem.malloc = counting ? test_malloc : std::malloc;
  mem.calloc = counting ? test_calloc : std::calloc;
  mem.realloc = counting ? test_realloc : std::realloc;
  mem.free = std::free;
  mem.vsnprintf = std::vsnprintf;
  ASSERT_EQ(cs_option(0, CS_OPT_MEM, reinterpret_cast<size_t>(&mem)), CS_ERR_OK);
}

TEST(Discover, CapstoneAllocationFailuresBecomeErrors) {
  // How many allocations opening a handle takes.
  use_capstone_allocator(true);
  g_budget = -1;
  g_allocations = 0;
  csh handle;
  ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
  const long open_cost = g_allocations;
  cs_close(&handle);

  struct Row {
    long budget;
    std::string message;
  };
  const Row rows[] = {
      {0, "capstone init: Out-Of-Memory error"},
      {open_cost, "capstone disasm: Out-Of-Memory error"},
  };
  for (const Row& row : rows) {
    g_budget = row.budget;
    g_allocations = 0;
    const Discovery run = discover(binary_of(kFrame, {{0x1000, "main"}}));
    ASSERT_TRUE(std::holds_alternative<Error>(run.result)) << row.budget;
    EXPECT_EQ(std::get<Error>(run.result).message, row.message);
    EXPECT_TRUE(run.log.empty());  // the driver writes the one error line
  }
  use_capstone_allocator(false);
  g_budget = -1;
  expect_run(discover(binary_of(kFrame, {{0x1000, "main"}})), 12, 2,
             {{"main", 0x1000, 0x1010, kFrameMain},
              {"func_0x1010", 0x1010, 0x1013, {0x1010, 0x1012}}});
}

}  // namespace
}  // namespace vesk
