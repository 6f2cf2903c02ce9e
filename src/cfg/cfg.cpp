// Control-flow graphs from decoded text.
//
// A block starts at the function's first instruction, after every
// block-ending instruction, and at every jump target that is one of the
// function's instruction addresses. The mnemonic of a block's last
// instruction picks its terminator and its out-edges. Only the closed lists
// below count: anything else (loop, jrcxz, retf, syscall, a mnemonic with a
// prefix word) is an ordinary instruction, and call targets never split a
// block, because the callee is another function's business.
//
// Targets come from the printed operand only, so indirect jumps end a block
// with no known successor, and a jump into another function or into the middle
// of an instruction does not resolve.
//
// Instructions arrive in ascending address order (as discovery cuts them), so
// each block is a contiguous run of the list, and a jump target's block is
// found by the target's position. A list out of order, which discovery never
// builds, is still placed correctly, instruction by instruction, with the
// leaders searched by bisection.
//
// Each fast path below names the test that holds it to the plain reading.
// The position lookup, the addresses side by side and the reused lists came
// with discovery's bit maps and chunks, which together took bench/stage2 on
// gdb from 1.63x to 1.46x the plain decode; none was timed on its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "cfg/cfg.h"
#include "base/check.h"
#include "base/log.h"
#include "base/name_key.h"

namespace vesk {
namespace {

enum class Kind : uint8_t { Ordinary, Jmp, CondJump, Call, Ret, Stop };

// The block-ending mnemonics: the jumps, then call, the returns and the stops.
using KindTable = NameTable<Kind, 64>;
constexpr KindTable::Entry kBlockEndingNames[] = {
    {"jmp", Kind::Jmp},
    {"je", Kind::CondJump}, {"jz", Kind::CondJump}, {"jne", Kind::CondJump},
    {"jnz", Kind::CondJump}, {"jg", Kind::CondJump}, {"jge", Kind::CondJump},
    {"jl", Kind::CondJump}, {"jle", Kind::CondJump}, {"ja", Kind::CondJump},
    {"jae", Kind::CondJump}, {"jb", Kind::CondJump}, {"jbe", Kind::CondJump},
    {"jo", Kind::CondJump}, {"jno", Kind::CondJump}, {"js", Kind::CondJump},
    {"jns", Kind::CondJump}, {"jp", Kind::CondJump}, {"jnp", Kind::CondJump},
    {"call", Kind::Call},
    {"ret", Kind::Ret}, {"retn", Kind::Ret},
    {"hlt", Kind::Stop}, {"ud2", Kind::Stop}, {"int3", Kind::Stop},
};
constexpr KindTable kBlockEnding(kBlockEndingNames);

// Every other mnemonic is ordinary at once when its length lies outside the
// names' or its first letter begins none of them.
constexpr size_t kShortestName = 2, kLongestName = 4;
constexpr std::string_view kFirstLetters = "jcrhui";
static_assert(names_within(kBlockEndingNames, kFirstLetters, kShortestName, kLongestName));

// Inline: it runs for every instruction of every function. The length and
// first-letter tests only spare most mnemonics the table's probe. Held to
// plain text comparisons by BuildCfg.GeneratedFunctionsAgreeWithAPlainReading
// (tests/cfg/cfg_test.cpp); the first-letter test cut build_all_cfgs' executed
// instructions by 7.5 % on bash (callgrind), the packed key's gain was not
// measured on its own.
inline __attribute__((always_inline)) Kind classify(std::string_view mnemonic) {
  if (mnemonic.size() < kShortestName || mnemonic.size() > kLongestName) return Kind::Ordinary;
  switch (mnemonic[0]) {  // kFirstLetters
    case 'j': case 'c': case 'r': case 'h': case 'u': case 'i': break;
    default: return Kind::Ordinary;
  }
  return kBlockEnding.get(name_key(mnemonic), Kind::Ordinary);
}

bool is_jump(Kind kind) { return kind == Kind::Jmp || kind == Kind::CondJump; }

// Position of `address` among the sorted leaders, if it is one.
std::optional<size_t> leader_index(const std::vector<uint64_t>& leaders, uint64_t address) {
  const auto it = std::lower_bound(leaders.begin(), leaders.end(), address);
  if (it == leaders.end() || *it != address) return std::nullopt;
  return static_cast<size_t>(it - leaders.begin());
}

// What a block-ending instruction says: its kind and, for jumps and calls,
// the target its operand text gives.
struct Ending {
  Kind kind = Kind::Ordinary;
  std::optional<uint64_t> target;
  std::optional<size_t> leader;  // of a jump: the block at its target, once the leaders are known
};

Ending ending_of(const Instruction& insn, Kind kind) {
  if (is_jump(kind) || kind == Kind::Call)
    return {kind, parse_hex_target(insn.op_str), std::nullopt};
  return {kind, std::nullopt, std::nullopt};
}

// Picks the terminator of block `x` from its last instruction and appends its edges.
Terminator terminate(const Instruction& last, const Ending& ending, size_t x, bool has_next,
                     std::vector<std::pair<size_t, size_t>>& edges) {
  switch (ending.kind) {
    case Kind::Ret:
      return term::Return{};
    case Kind::Jmp:
      if (const auto target = ending.leader) {
        edges.emplace_back(x, *target);
        return term::Jump{*target};
      }
      return term::Unknown{};
    case Kind::CondJump: {
      const auto target = ending.leader;
      if (target && has_next) {
        edges.emplace_back(x, *target);
        edges.emplace_back(x, x + 1);
        return term::CondJump{last.mnemonic, *target, x + 1};
      }
      if (target) {
        edges.emplace_back(x, *target);
        return term::Jump{*target};
      }
      if (has_next) {
        log::warn(log::kCfg, "Unresolvable conditional target at 0x{:x}, falling through",
                  last.address);
        edges.emplace_back(x, x + 1);
        return term::FallThrough{x + 1};
      }
      return term::Unknown{};
    }
    case Kind::Call: {
      const uint64_t target = ending.target.value_or(0);
      if (has_next) {
        edges.emplace_back(x, x + 1);
        return term::Call{target, x + 1};
      }
      return term::Call{target, x};
    }
    case Kind::Stop:
      return term::Unknown{};
    case Kind::Ordinary:
      break;
  }
  if (has_next) {
    edges.emplace_back(x, x + 1);
    return term::FallThrough{x + 1};
  }
  return term::Return{};
}

// The working lists of build(), kept from one function to the next: graphs
// are built by the ten thousand, and most of their lists are short. Held to
// fresh lists by BuildCfg.GeneratedFunctionsAgreeWithAPlainReading
// (tests/cfg/cfg_test.cpp), which builds graphs of every size one after the
// other; gain not measured on its own.
struct ReusedLists {
  struct Leader {
    uint64_t address;
    size_t position;
  };
  struct End {
    size_t position;
    Ending ending;
    size_t target_position = SIZE_MAX;  // of a jump to one of the instructions, ascending case
  };
  std::vector<Leader> found;
  std::vector<End> ends;  // block-ending instructions, in list order
  std::vector<uint64_t> addresses;
  std::vector<size_t> leader_at;  // block number by the position of its leader
};

Cfg build(std::string name, uint64_t start, const InstructionList& instructions) {
  Cfg cfg;
  cfg.name = std::move(name);
  cfg.start = start;
  const size_t m = instructions.size();
  if (m == 0) {
    log::info(log::kCfg, "CFG for {} @ 0x{:x}: 0 blocks (empty function)", cfg.name, cfg.start);
    return cfg;
  }

  // Leaders with the position of their instruction. In a list that ascends
  // by address (as discovery cuts it) block x is then simply the run from
  // leader x's position to leader x + 1's.
  thread_local ReusedLists reused;
  using Leader = ReusedLists::Leader;
  std::vector<Leader>& found = reused.found;
  std::vector<ReusedLists::End>& ends = reused.ends;
  found.clear();
  ends.clear();
  // The addresses side by side: jump targets are looked up among them, not
  // among the instructions. Held to a plain reading by
  // BuildCfg.GeneratedFunctionsAgreeWithAPlainReading; gain not measured on its own.
  std::vector<uint64_t>& addresses = reused.addresses;
  addresses.resize(m);
  found.push_back({instructions[0].address, 0});
  bool ascending = true;
  size_t conditional = 0;  // conditional jumps: the only blocks with two out-edges
  for (size_t i = 0; i < m; ++i) {
    addresses[i] = instructions[i].address;
    if (i != 0 && addresses[i] <= addresses[i - 1]) ascending = false;
    const Kind kind = classify(instructions[i].mnemonic);
    if (kind == Kind::Ordinary) continue;
    if (i + 1 < m) found.push_back({instructions[i + 1].address, i + 1});
    ends.push_back({i, ending_of(instructions[i], kind)});
    conditional += kind == Kind::CondJump;
  }
  // A jump target leads a block only when it is one of the function's instructions.
  const size_t in_order = ascending ? found.size() : 0;
  if (!ascending) std::sort(addresses.begin(), addresses.end());
  for (ReusedLists::End& end : ends) {
    if (!is_jump(end.ending.kind) || !end.ending.target) continue;
    const uint64_t target = *end.ending.target;
    const auto it = std::lower_bound(addresses.begin(), addresses.end(), target);
    if (it == addresses.end() || *it != target) continue;
    // Positions serve only the ascending case.
    const size_t position = ascending ? static_cast<size_t>(it - addresses.begin()) : 0;
    found.push_back({target, position});
    end.target_position = position;
  }
  // The leaders after block-ending instructions came in address order; only
  // the jump targets behind them need sorting before the merge.
  const auto by_address = [](const Leader& a, const Leader& b) { return a.address < b.address; };
  const auto targets_begin = found.begin() + static_cast<std::ptrdiff_t>(in_order);
  VESK_ASSERT(std::is_sorted(found.begin(), targets_begin, by_address));
  std::sort(targets_begin, found.end(), by_address);
  std::inplace_merge(found.begin(), targets_begin, found.end(), by_address);
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Leader& a, const Leader& b) { return a.address == b.address; }),
              found.end());
  const size_t n = found.size();
  std::vector<uint64_t>& leaders = cfg.leaders;
  leaders.reserve(n);
  for (const Leader& leader : found) leaders.push_back(leader.address);
  // Each jump's block at its target: by position in the ascending case, by
  // address otherwise. Held to the search by address by
  // BuildCfg.GeneratedFunctionsAgreeWithAPlainReading; gain not measured on its own.
  if (ascending) {
    std::vector<size_t>& leader_at = reused.leader_at;
    leader_at.resize(m);
    for (size_t x = 0; x < n; ++x) leader_at[found[x].position] = x;
    for (ReusedLists::End& end : ends) {
      if (end.target_position != SIZE_MAX) {
        // Only the slots of this graph's leaders are read, never an earlier graph's.
        VESK_ASSERT(found[leader_at[end.target_position]].position == end.target_position);
        end.ending.leader = leader_at[end.target_position];
      }
    }
  }

  // Block x's instructions: a run of the function's list in the ascending
  // case; out of order, an instruction at a leader switches to that
  // leader's block.
  std::vector<std::vector<Instruction>> lists;
  if (!ascending) {
    lists.resize(n);
    size_t c = 0;
    for (size_t i = 0; i < m; ++i) {
      if (const auto number = leader_index(leaders, instructions[i].address)) c = *number;
      lists[c].push_back(instructions[i]);
    }
  }

  cfg.blocks.reserve(n);
  cfg.edges.reserve(n + conditional);
  size_t next_end = 0;  // the first entry of `ends` not behind the current block
  for (size_t x = 0; x < n; ++x) {
    InstructionList run;
    Ending ending;
    if (ascending) {
      const size_t first = found[x].position;
      const size_t last = x + 1 < n ? found[x + 1].position : m;
      VESK_ASSERT(first < last);
      run = instructions.run(first, last - first);
      while (next_end < ends.size() && ends[next_end].position < last - 1) ++next_end;
      if (next_end < ends.size() && ends[next_end].position == last - 1)
        ending = ends[next_end].ending;
    } else {
      run = std::move(lists[x]);
      VESK_ASSERT(!run.empty());
      ending = ending_of(run.back(), classify(run.back().mnemonic));
      if (is_jump(ending.kind) && ending.target)
        ending.leader = leader_index(leaders, *ending.target);
    }
    const Instruction& last = run.back();
    Terminator terminator = terminate(last, ending, x, x + 1 < n, cfg.edges);
    const uint64_t block_start = run.front().address;
    const uint64_t block_end = last.address + last.size;
    cfg.blocks.push_back(
        BasicBlock{std::move(run), std::move(terminator), x, block_start, block_end});
  }
  cfg.entry = leader_index(leaders, start).value_or(0);
  log::info(log::kCfg, "CFG for {} @ 0x{:x}: {} blocks, {} edges", cfg.name, cfg.start, n,
            cfg.edges.size());
  return cfg;
}

}  // namespace

Cfg build_cfg(const Function& function) {
  return build(function.name, function.start, function.instructions);
}

Cfg build_cfg(Function&& function) {
  // Taking the list releases it when the graph is done, whatever the caller keeps.
  const InstructionList instructions = std::move(function.instructions);
  return build(std::move(function.name), function.start, instructions);
}

}  // namespace vesk
