/*
 * Checks build_cfg() in two ways: against hand-written rows of leaders, terminators, edges and
 * warnings, and against plain_graph(), a second builder that derives the same facts with sets and
 * maps. Both sides turn a terminator into a short text, so one string comparison covers its kind
 * and its block numbers. Log lines belong to the expected result, so each build whose log is
 * compared runs between set_capture(&log) and set_capture(nullptr). The last test is about
 * InstructionList, whose runs must stay usable after the list or graph they came from is gone.
 */
#include "cfg/cfg.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include "base/log.h"

namespace vesk {
namespace {

// The operand text is the only place where a jump target is given. Sizes are taken as passed, not
// derived from the text, and they decide where a block ends: insn(0x1000, 2, "je", "0x1002") ends
// exactly where the next instruction of its row begins.
Instruction insn(uint64_t address, uint8_t size, std::string mnemonic, std::string op_str = "") {
  Instruction out;
  out.mnemonic = std::move(mnemonic);
  out.op_str = std::move(op_str);
  out.address = address;
  out.size = size;
  return out;
}

// std::visit needs an overload for every alternative, so a new kind of terminator does not compile
// here until it gets a text. Numbers without 0x are block indices, not addresses: "cond jne 1 2"
// is taken to block 1 and falls through to block 2.
std::string describe(const Terminator& terminator) {
  struct {
    std::string operator()(const term::FallThrough& t) { return fmt::format("fall {}", t.next); }
    std::string operator()(const term::Jump& t) { return fmt::format("jump {}", t.target); }
    std::string operator()(const term::CondJump& t) {
      return fmt::format("cond {} {} {}", t.mnemonic, t.taken, t.fallthrough);
    }
    std::string operator()(const term::Return&) { return "return"; }
    // A call mixes both notations: "call 0x1006 1" calls an address and returns to block 1. A call
    // through a register prints target 0x0, and a call that ends the function names its own block
    // as the return block.
    std::string operator()(const term::Call& t) {
      return fmt::format("call 0x{:x} {}", t.target, t.return_block);
    }
    std::string operator()(const term::Unknown&) { return "unknown"; }
  } visitor;
  return std::visit(visitor, terminator);
}

using Edges = std::vector<std::pair<size_t, size_t>>;

// Each list is compared exactly, order and duplicates included. Edges are sorted by source block,
// the taken edge before the fall-through edge, and the number of terminators is also the expected
// number of blocks.
struct Row {
  std::string what;
  std::vector<Instruction> instructions;
  std::vector<uint64_t> leaders;
  std::vector<std::string> terminators;  // one per block
  Edges edges;
  std::vector<uint64_t> warnings;  // addresses named in warning lines
};

// Functions start at 0x1000 unless a row says otherwise.
const Row kRows[] = {
    {"a lone ret", {insn(0x1000, 1, "ret")}, {0x1000}, {"return"}, {}, {}},
    {"code that simply stops",
     {insn(0x1000, 3, "mov", "rbp, rsp")}, {0x1000}, {"return"}, {}, {}},
    {"retn, then code after it",
     {insn(0x1000, 3, "retn", "8"), insn(0x1003, 1, "nop"), insn(0x1004, 1, "ret")},
     {0x1000, 0x1003}, {"return", "return"}, {}, {}},
    {"hlt, ud2 and int3 end blocks without successor",
     {insn(0x1000, 1, "hlt"), insn(0x1001, 2, "ud2"), insn(0x1003, 1, "int3"),
      insn(0x1004, 1, "nop")},
     {0x1000, 0x1001, 0x1003, 0x1004}, {"unknown", "unknown", "unknown", "return"},
     {}, {}},
    {"jmp forward splits the block at its target",
     {insn(0x1000, 2, "jmp", "0x1005"), insn(0x1002, 3, "mov", "eax, 1"),
      insn(0x1005, 1, "nop"), insn(0x1006, 1, "ret")},
     {0x1000, 0x1002, 0x1005}, {"jump 2", "fall 2", "return"}, {{0, 2}, {1, 2}}, {}},
    {"jmp that does not resolve: register, memory, outside, mid-instruction",
     {insn(0x1000, 2, "jmp", "rax"), insn(0x1002, 6, "jmp", "qword ptr [rip + 0x10]"),
      insn(0x1008, 5, "jmp", "0x2000"), insn(0x100d, 5, "jmp", "0x1009"),
      insn(0x1012, 1, "ret")},
     {0x1000, 0x1002, 0x1008, 0x100d, 0x1012},
     {"unknown", "unknown", "unknown", "unknown", "return"}, {}, {}},
    {"conditional jump backwards with a next block",
     {insn(0x1000, 1, "nop"), insn(0x1001, 3, "cmp", "eax, 1"), insn(0x1004, 2, "jne", "0x1001"),
      insn(0x1006, 1, "ret")},
     {0x1000, 0x1001, 0x1006}, {"fall 1", "cond jne 1 2", "return"},
     {{0, 1}, {1, 1}, {1, 2}}, {}},
    {"conditional jump to the next instruction doubles the edge",
     {insn(0x1000, 2, "je", "0x1002"), insn(0x1002, 1, "ret")},
     {0x1000, 0x1002}, {"cond je 1 1", "return"}, {{0, 1}, {0, 1}}, {}},
    {"conditional jump to itself is a self-loop",
     {insn(0x1000, 1, "nop"), insn(0x1001, 2, "jz", "0x1001"), insn(0x1003, 1, "ret")},
     {0x1000, 0x1001, 0x1003}, {"fall 1", "cond jz 1 2", "return"},
     {{0, 1}, {1, 1}, {1, 2}}, {}},
    {"resolved conditional jump as the last instruction",
     {insn(0x1000, 1, "nop"), insn(0x1001, 2, "jb", "0x1000")},
     {0x1000}, {"jump 0"}, {{0, 0}}, {}},
    {"unresolved conditional jumps: warned only when a block follows",
     {insn(0x1000, 2, "ja", "0x2000"), insn(0x1002, 2, "jl", "0x1003"), insn(0x1004, 1, "nop"),
      insn(0x1005, 2, "jp", "rax")},
     {0x1000, 0x1002, 0x1004}, {"fall 1", "fall 2", "unknown"}, {{0, 1}, {1, 2}},
     {0x1000, 0x1002}},
    {"call in the middle; its target inside the function is no leader",
     {insn(0x1000, 5, "call", "0x1006"), insn(0x1005, 1, "nop"), insn(0x1006, 1, "nop"),
      insn(0x1007, 2, "call", "rax"), insn(0x1009, 1, "ret")},
     {0x1000, 0x1005, 0x1009}, {"call 0x1006 1", "call 0x0 2", "return"},
     {{0, 1}, {1, 2}}, {}},
    {"call as the last instruction",
     {insn(0x1000, 1, "nop"), insn(0x1001, 5, "call", "0x5000")},
     {0x1000}, {"call 0x5000 0"}, {}, {}},
    {"mnemonics outside the closed lists end no block",
     {insn(0x1000, 2, "loop", "0x1000"), insn(0x1002, 2, "jrcxz", "0x1000"),
      insn(0x1004, 1, "retf"), insn(0x1005, 2, "syscall"), insn(0x1007, 3, "bnd jmp", "0x1000"),
      insn(0x100a, 1, "JMP", "0x1000"), insn(0x100b, 2, "int", "0x80"),
      insn(0x100d, 1, "retf"), insn(0x100e, 2, "jmp", "0x100e")},
     {0x1000, 0x100e}, {"fall 1", "jump 1"}, {{0, 1}, {1, 1}}, {}},
};

TEST(BuildCfg, TerminatorsEdgesAndLeaders) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    // The end 0x2000 lies past the code of every row, so a row can use 0x2000 as a jump target at
    // which no instruction stands.
    Function function{"f", row.instructions, 0x1000, 0x2000};
    std::vector<std::string> log;
    log::set_capture(&log);
    const Cfg cfg = build_cfg(function);
    // Capture ends before the first check, because a failing ASSERT leaves the test at once and
    // would otherwise leave the logger pointing at a destroyed vector.
    log::set_capture(nullptr);

    EXPECT_EQ(cfg.name, "f");
    EXPECT_EQ(cfg.start, 0x1000u);
    EXPECT_EQ(cfg.entry, 0u);
    EXPECT_EQ(cfg.leaders, row.leaders);
    EXPECT_EQ(cfg.edges, row.edges);
    // Fatal on mismatch, since the loop below indexes row.terminators by block number.
    ASSERT_EQ(cfg.blocks.size(), row.terminators.size());
    // Collects the instruction addresses block after block. As the rows are in address order, the
    // result must equal the input list, which shows that no instruction was lost, doubled or
    // moved.
    std::vector<uint64_t> placed;
    for (size_t x = 0; x < cfg.blocks.size(); ++x) {
      const BasicBlock& block = cfg.blocks[x];
      EXPECT_EQ(describe(block.terminator), row.terminators[x]) << "block " << x;
      EXPECT_EQ(block.index, x);
      // Must hold before back() is called on the list.
      ASSERT_FALSE(block.instructions.empty());
      EXPECT_EQ(block.start, cfg.leaders[x]);
      // The end is one past the block's last byte: a final ret of size 1 at 0x1006 gives 0x1007.
      EXPECT_EQ(block.end, block.instructions.back().address + block.instructions.back().size);
      for (const Instruction& i : block.instructions) placed.push_back(i.address);
    }
    std::vector<uint64_t> original;
    for (const Instruction& i : row.instructions) original.push_back(i.address);
    EXPECT_EQ(placed, original);

    // Warnings come first, in block order, and the summary line last. In the row of unresolved
    // conditional jumps, ja at 0x1000 and jl at 0x1002 each give a warning, while the final jp
    // gives none because no block follows it. Comparing the whole log also catches surplus lines.
    std::vector<std::string> expected_log;
    for (uint64_t address : row.warnings)
      expected_log.push_back(fmt::format(
          "[WARN  vesk::cfg] Unresolvable conditional target at 0x{:x}, falling through\n",
          address));
    expected_log.push_back(
        fmt::format("[INFO  vesk::cfg] CFG for f @ 0x1000: {} blocks, {} edges\n",
                    row.terminators.size(), row.edges.size()));
    EXPECT_EQ(log, expected_log);

    // The moving form builds the same graph and takes the instructions.
    std::vector<std::string> moved_log;
    log::set_capture(&moved_log);
    // Comes after the copying build because it consumes the function; from here on only its
    // emptied instruction list is looked at.
    const Cfg moved = build_cfg(std::move(function));
    log::set_capture(nullptr);
    EXPECT_EQ(moved_log, log);
    EXPECT_TRUE(function.instructions.empty());
    EXPECT_EQ(moved.leaders, cfg.leaders);
    EXPECT_EQ(moved.edges, cfg.edges);
    ASSERT_EQ(moved.blocks.size(), cfg.blocks.size());
    for (size_t x = 0; x < cfg.blocks.size(); ++x) {
      EXPECT_EQ(describe(moved.blocks[x].terminator), describe(cfg.blocks[x].terminator));
      ASSERT_EQ(moved.blocks[x].instructions.size(), cfg.blocks[x].instructions.size());
      for (size_t k = 0; k < cfg.blocks[x].instructions.size(); ++k) {
        // Comparing the texts as well shows that the strings arrived in the blocks and not just
        // the right number of instructions.
        EXPECT_EQ(moved.blocks[x].instructions[k].mnemonic, cfg.blocks[x].instructions[k].mnemonic);
        EXPECT_EQ(moved.blocks[x].instructions[k].op_str, cfg.blocks[x].instructions[k].op_str);
      }
    }
  }
}

// Two adjacent rets give two blocks and no edge, so only the entry depends on the start: 0x0fff
// matches no leader and gives 0, 0x1000 is the leader of block 0, and 0x1001 is that of block 1.
TEST(BuildCfg, StartAndEntry) {
  struct Case {
    uint64_t start;
    size_t entry;
  };
  // A start before the first instruction (inside the code before it) keeps
  // entry 0; a start on a later leader names that block.
  for (const Case c : {Case{0x0fff, 0}, Case{0x1000, 0}, Case{0x1001, 1}}) {
    const Function function{"g", {insn(0x1000, 1, "ret"), insn(0x1001, 1, "ret")}, c.start,
                            0x1002};
    std::vector<std::string> log;
    log::set_capture(&log);
    const Cfg cfg = build_cfg(function);
    log::set_capture(nullptr);
    // The graph keeps the start as given, even when no block begins there, and the summary line
    // prints that same value.
    EXPECT_EQ(cfg.start, c.start);
    EXPECT_EQ(cfg.entry, c.entry);
    ASSERT_EQ(cfg.blocks.size(), 2u);
    EXPECT_EQ(cfg.blocks[0].start, 0x1000u);
    EXPECT_EQ(cfg.blocks[0].end, 0x1001u);
    EXPECT_EQ(log, std::vector<std::string>{fmt::format(
                       "[INFO  vesk::cfg] CFG for g @ 0x{:x}: 2 blocks, 0 edges\n", c.start)});
  }
}

TEST(BuildCfg, InstructionsOutOfOrderStillGetTheirLeadersBlocks) {
  // Not what discovery hands over, but nothing may break: the instruction at
  // a leader switches to that leader's block whatever its position.
  const Function function{"o",
                          {insn(0x1001, 2, "jmp", "0x1000"), insn(0x1000, 1, "nop"),
                           insn(0x1003, 1, "nop")},
                          0x1000, 0x1004};
  std::vector<std::string> log;
  log::set_capture(&log);
  const Cfg cfg = build_cfg(function);
  log::set_capture(nullptr);
  // 0x1001 leads as the first instruction of the list, 0x1000 as the jump's target and successor.
  // Sorted by address, the jump's block becomes number 1 although the jump comes first in the
  // list.
  EXPECT_EQ(cfg.leaders, (std::vector<uint64_t>{0x1000, 0x1001}));
  ASSERT_EQ(cfg.blocks.size(), 2u);
  ASSERT_EQ(cfg.blocks[0].instructions.size(), 2u);  // both nops: 0x1003 leads no block
  EXPECT_EQ(cfg.blocks[0].instructions[1].address, 0x1003u);
  // The end follows the last instruction placed in the block, not the next leader. Block 0
  // therefore reaches to 0x1004, across block 1's start at 0x1001.
  EXPECT_EQ(cfg.blocks[0].end, 0x1004u);
  EXPECT_EQ(describe(cfg.blocks[0].terminator), "fall 1");
  EXPECT_EQ(describe(cfg.blocks[1].terminator), "jump 0");
  EXPECT_EQ(cfg.edges, (Edges{{0, 1}, {1, 0}}));
  EXPECT_EQ(cfg.entry, 0u);
}

// A function without instructions still yields a named graph and has its own log line. Its entry
// is 0 although there is no block 0, so code that uses the entry as an index has to look at blocks
// first.
TEST(BuildCfg, EmptyFunction) {
  std::vector<std::string> log;
  log::set_capture(&log);
  const Cfg cfg = build_cfg(Function{"e", {}, 0x1234, 0x1240});
  log::set_capture(nullptr);
  EXPECT_EQ(cfg.name, "e");
  EXPECT_EQ(cfg.start, 0x1234u);
  EXPECT_TRUE(cfg.blocks.empty());
  EXPECT_TRUE(cfg.edges.empty());
  EXPECT_TRUE(cfg.leaders.empty());
  EXPECT_EQ(cfg.entry, 0u);
  EXPECT_EQ(log, std::vector<std::string>{
                     "[INFO  vesk::cfg] CFG for e @ 0x1234: 0 blocks (empty function)\n"});
}

// Graph building as its rules read: block-ending mnemonics by comparing
// texts, leaders in a set, each block and jump target found by address.
struct PlainGraph {
  // Ascending and without duplicates. The position of a leader is its block number, which also
  // indexes blocks and terminators and is what edges and entry refer to.
  std::vector<uint64_t> leaders;
  std::vector<std::vector<uint64_t>> blocks;  // the addresses of each block's instructions
  std::vector<std::string> terminators;
  Edges edges;
  size_t entry = 0;
  // Addresses of the unresolved conditional jumps that fall through, in block order.
  std::vector<uint64_t> warnings;
};

// Every kind but No closes its block and makes the next instruction of the list a leader. Ret and
// Stop both lack successors but stay apart because they are described differently, as "return" and
// "unknown".
enum class Ends { No, Jmp, CondJump, Call, Ret, Stop };

// Compares whole names with case, so "JMP", "jmp " with its blank and "jrcxz" all end no block.
Ends plain_ending(std::string_view mnemonic) {
  if (mnemonic == "jmp") return Ends::Jmp;
  for (const char* name : {"je", "jz", "jne", "jnz", "jg", "jge", "jl", "jle", "ja", "jae", "jb",
                           "jbe", "jo", "jno", "js", "jns", "jp", "jnp"})
    if (mnemonic == name) return Ends::CondJump;
  if (mnemonic == "call") return Ends::Call;
  if (mnemonic == "ret" || mnemonic == "retn") return Ends::Ret;
  if (mnemonic == "hlt" || mnemonic == "ud2" || mnemonic == "int3") return Ends::Stop;
  return Ends::No;
}

// Needs a non-empty list, as the first instruction is read unconditionally. One pass finds the
// leaders, a second one places each instruction into a block, and a last one derives each block's
// terminator and edges from its final instruction.
PlainGraph plain_graph(const std::vector<Instruction>& list, uint64_t start) {
  const auto is_jump = [](Ends e) { return e == Ends::Jmp || e == Ends::CondJump; };
  std::set<uint64_t> addresses, leaders = {list[0].address};
  // All addresses are gathered before any jump is looked at, so that a forward jump finds its
  // target too.
  for (const Instruction& i : list) addresses.insert(i.address);
  for (size_t i = 0; i < list.size(); ++i) {
    const Ends ending = plain_ending(list[i].mnemonic);
    if (ending == Ends::No) continue;
    // The successor is taken by list position, not as address plus size, so gaps between
    // instructions do not matter.
    if (i + 1 < list.size()) leaders.insert(list[i + 1].address);
    const auto target = parse_hex_target_fully(list[i].op_str);
    // Calls are left out: a called address inside the function begins no block on that account. A
    // jump into the middle of an instruction matches no address and adds no leader either.
    if (is_jump(ending) && target && addresses.count(*target)) leaders.insert(*target);
  }
  PlainGraph g;
  g.leaders.assign(leaders.begin(), leaders.end());
  std::map<uint64_t, size_t> block_at;
  for (size_t x = 0; x < g.leaders.size(); ++x) block_at[g.leaders[x]] = x;
  g.blocks.resize(g.leaders.size());
  // Points into the caller's list. Each leader is the address of an instruction in the list, so
  // every block receives at least one and no entry stays null.
  std::vector<const Instruction*> lasts(g.leaders.size());
  size_t current = 0;
  for (const Instruction& i : list) {
    // The current block changes only at a leader; any other instruction joins the block of the one
    // before it in the list, even when its address lies elsewhere.
    if (block_at.count(i.address)) current = block_at[i.address];
    g.blocks[current].push_back(i.address);
    lasts[current] = &i;
  }
  const size_t n = g.leaders.size();
  for (size_t x = 0; x < n; ++x) {
    const Instruction& last = *lasts[x];
    const Ends ending = plain_ending(last.mnemonic);
    const auto target = parse_hex_target_fully(last.op_str);
    // The next block is the one with the next higher leader, which in a list out of address order
    // need not hold the next instruction of the list.
    const bool next = x + 1 < n;
    const bool known = target && block_at.count(*target);
    const size_t to = known ? block_at[*target] : 0;
    std::string t;
    if (ending == Ends::Ret) {
      t = "return";
    } else if (ending == Ends::Jmp || (ending == Ends::CondJump && known && !next)) {
      // A conditional jump lands here when its target is known but no block follows it: nop at
      // 0x1000 and then jb 0x1000 give "jump 0" and the single edge 0 to 0.
      t = known ? fmt::format("jump {}", to) : "unknown";
      if (known) g.edges.emplace_back(x, to);
    } else if (ending == Ends::CondJump && known) {
      t = fmt::format("cond {} {} {}", last.mnemonic, to, x + 1);
      // Both edges are added even when they are equal, so a je to the very next instruction
      // records the edge 0 to 1 twice.
      g.edges.emplace_back(x, to);
      g.edges.emplace_back(x, x + 1);
    } else if (ending == Ends::CondJump && next) {
      // With its target unknown, a conditional jump keeps only the fall-through and is reported.
      // If no block follows either, it reaches the last branch, becomes "unknown" and gives no
      // warning.
      t = fmt::format("fall {}", x + 1);
      g.edges.emplace_back(x, x + 1);
      g.warnings.push_back(last.address);
    } else if (ending == Ends::Call) {
      // A target that does not parse prints as 0x0. Without a next block the call names its own
      // block and gets no edge.
      t = fmt::format("call 0x{:x} {}", target.value_or(0), next ? x + 1 : x);
      if (next) g.edges.emplace_back(x, x + 1);
    } else if (ending == Ends::No && next) {
      t = fmt::format("fall {}", x + 1);
      g.edges.emplace_back(x, x + 1);
    } else {
      // Three cases remain: plain code that runs out counts as "return", while stopping
      // instructions and unresolved conditional jumps with no block after them count as "unknown".
      t = ending == Ends::No ? "return" : "unknown";
    }
    g.terminators.push_back(t);
  }
  // Looked up among the leaders only, so a start in the middle of a block gives entry 0.
  g.entry = block_at.count(start) ? block_at[start] : 0;
  return g;
}

// Generated functions of every size, built one after the other as the
// driver does: every block-ending name, near misses of them (other lengths,
// capitals, prefix words, letters that begin a name), targets at the
// function's instructions, inside them, outside, in registers and memory
// and in forms only the full reading takes. The packed-key classification,
// the jump targets' positions and the reused lists must give the graph of
// the plain reading; a few lists out of address order take the other path.
TEST(BuildCfg, GeneratedFunctionsAgreeWithAPlainReading) {
  const std::vector<std::string> mnemonics = {
      "jmp", "je", "jz", "jne", "jnz", "jg", "jge", "jl", "jle", "ja", "jae", "jb", "jbe", "jo",
      "jno", "js", "jns", "jp", "jnp", "call", "ret", "retn", "hlt", "ud2", "int3",
      "j", "jmpq", "jrcxz", "jecxz", "jnae", "JMP", "Je", "CALL", "calll", "c", "cal", "re",
      "rets", "retf", "r", "hl", "hlt2", "ud1", "ud", "u", "int", "int1", "into", "i", "iret",
      "bnd jmp", "notrack jmp", "rep ret", "lock call", "jmp ", "",
      "mov", "nop", "add", "lea", "cmp", "test", "xor", "push", "pop", "vpunpckhqdq"};
  // The seed is fixed and the engine's output is defined by the C++ standard, so the round named
  // in a failure trace can be repeated.
  std::mt19937_64 random(9);
  const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const size_t sizes[] = {1, 2, 3, 5, 8, 20, 64, 300, 2500};
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const size_t m = sizes[below(std::size(sizes))];
    // At least 0x1000, so the targets just below the function, at most 16 bytes before base,
    // cannot wrap past zero.
    const uint64_t base = 0x1000 + below(0x100000);
    std::vector<Instruction> list;
    uint64_t address = base;
    for (size_t i = 0; i < m; ++i) {
      // Sizes run from 1 to 15 bytes, the longest an x86 instruction may be.
      const auto size = static_cast<uint8_t>(1 + below(15));
      list.push_back(insn(address, size, mnemonics[below(mnemonics.size())]));
      // After the loop, address lies at or past the end of the last instruction and serves as the
      // function's end.
      address += size + (below(8) == 0 ? below(4) : 0);  // now and then a gap
    }
    // Operands are filled in by a second pass because a target may be any instruction of the list,
    // including later ones. Calls and plain instructions get them too, which must not create
    // leaders.
    for (Instruction& i : list) {
      const uint64_t at = list[below(m)].address;
      switch (below(10)) {
        case 0: i.op_str = "rax"; break;
        case 1: i.op_str = "qword ptr [rip + 0x10]"; break;
        // Usually a target inside an instruction, but after a one-byte instruction without a gap
        // it is the start of the next one.
        case 2: i.op_str = fmt::format("0x{:x}", at + 1); break;
        case 3: i.op_str = fmt::format("0x{:x}", base - 1 - below(16)); break;
        case 4: i.op_str = fmt::format("0X{:X}", at); break;
        case 5: i.op_str = fmt::format(" 0x{:x}", at); break;
        // One zero and 16 padded digits make 17, more than a 64-bit number needs, though the value
        // is still that of the address.
        case 6: i.op_str = fmt::format("0x0{:016x}", at); break;
        default: i.op_str = fmt::format("0x{:x}", at); break;
      }
    }
    // One list in eight gets one to three swaps. Whole instructions trade places and keep their
    // addresses, so list order and address order part.
    if (below(8) == 0)
      for (size_t k = below(3) + 1; k > 0 && m > 1; --k) std::swap(list[below(m)], list[below(m)]);
    // A quarter of the starts lie just before the code and must give entry 0; the others fall on
    // any instruction, whether it leads a block or not.
    const uint64_t start = below(4) == 0 ? base - 1 : list[below(m)].address;

    const PlainGraph plain = plain_graph(list, start);
    std::vector<std::string> log;
    log::set_capture(&log);
    const Cfg cfg = build_cfg(Function{"g", list, start, address});
    log::set_capture(nullptr);

    EXPECT_EQ(cfg.leaders, plain.leaders);
    EXPECT_EQ(cfg.edges, plain.edges);
    EXPECT_EQ(cfg.entry, plain.entry);
    ASSERT_EQ(cfg.blocks.size(), plain.blocks.size());
    for (size_t x = 0; x < cfg.blocks.size(); ++x) {
      const BasicBlock& block = cfg.blocks[x];
      std::vector<uint64_t> addresses;
      for (const Instruction& i : block.instructions) addresses.push_back(i.address);
      EXPECT_EQ(addresses, plain.blocks[x]) << "block " << x;
      EXPECT_EQ(describe(block.terminator), plain.terminators[x]) << "block " << x;
      EXPECT_EQ(block.index, x);
      EXPECT_EQ(block.start, plain.leaders[x]);
      EXPECT_EQ(block.end, block.instructions.back().address + block.instructions.back().size);
    }
    std::vector<std::string> expected_log;
    for (const uint64_t at : plain.warnings)
      expected_log.push_back(fmt::format(
          "[WARN  vesk::cfg] Unresolvable conditional target at 0x{:x}, falling through\n", at));
    expected_log.push_back(fmt::format("[INFO  vesk::cfg] CFG for g @ 0x{:x}: {} blocks, {} edges\n",
                                       start, plain.blocks.size(), plain.edges.size()));
    EXPECT_EQ(log, expected_log);
  }
}

// The blocks' lists: runs of one body that outlive the list they came from,
// the graph they came with and every copy, each released exactly once (the
// sanitizer build reports a leak or a double release).
TEST(InstructionList, RunsShareOneBodyAndOutliveTheirSource) {
  const auto addresses = [](const InstructionList& list) {
    std::vector<uint64_t> out;
    for (const Instruction& i : list) out.push_back(i.address);
    return out;
  };
  // Declared outside the inner scope so that it outlives the list whose instructions it shares.
  InstructionList tail;
  {
    const InstructionList whole(std::vector<Instruction>{insn(1, 1, "a"), insn(2, 1, "b"),
                                                         insn(3, 1, "c"), insn(4, 1, "d")});
    // A run is given by first position and count, relative to the list it is taken from: run(1, 3)
    // of 1 2 3 4 is 2 3 4, and run(1, 2) of that is 3 4. The run in between is a temporary that
    // dies at the end of this statement.
    tail = whole.run(1, 3).run(1, 2);
    EXPECT_EQ(addresses(whole), (std::vector<uint64_t>{1, 2, 3, 4}));
  }
  EXPECT_EQ(addresses(tail), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(tail.front().mnemonic, "c");
  EXPECT_EQ(tail.back().mnemonic, "d");

  InstructionList copy = tail;
  InstructionList& same = copy;
  // Self-assignment by way of a reference, since Clang warns about a plain copy = copy. The list
  // must come out unchanged.
  copy = same;
  EXPECT_EQ(addresses(copy), addresses(tail));
  InstructionList moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty
  // The target already holds a share of the same body, so this assignment has to give up one share
  // and take over another without losing the instructions.
  moved = std::move(tail);
  EXPECT_TRUE(tail.empty());  // NOLINT
  EXPECT_EQ(addresses(moved), (std::vector<uint64_t>{3, 4}));
  EXPECT_TRUE(InstructionList(std::vector<Instruction>{}).empty());

  Cfg cfg = build_cfg(Function{"f", {insn(0x10, 2, "jmp", "0x12"), insn(0x12, 1, "ret")}, 0x10, 0x13});
  const InstructionList kept = cfg.blocks[1].instructions;
  // Drops the whole graph, after which the copied list has to keep the ret alive by itself.
  cfg = Cfg{};
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].mnemonic, "ret");
}

}  // namespace
}  // namespace vesk
