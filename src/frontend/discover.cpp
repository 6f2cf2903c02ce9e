// Decoding and function discovery.
//
// The whole code section is decoded front to back with capstone, one
// instruction at a time straight into the Instruction list, until the end of
// the buffer or the first bytes that do not decode; nothing after such bytes
// is looked at. Detail records stay off: nothing here reads them, and with
// detail on capstone spends about 2 KB per instruction.
//
// Function starts are guesses, which is all a stripped binary allows:
//   - every text symbol and the entry point that lie in the code range, even
//     inside an instruction or past the decoded prefix;
//   - every one-byte `push rbp` (0x55), wherever it stands, because that is
//     how frame-pointer prologues begin (the REX-prefixed form does not count);
//   - every direct `call` whose printed target is a decoded instruction.
// A function runs from its start to the next start, or to the end of the code
// range for the last one; a start whose range holds no instruction is dropped
// but still ends the function before it. Code that no call reaches and that
// has no symbol and no frame-pointer prologue stays inside its predecessor,
// and instructions below the lowest start belong to no function.
//
// The decoded list ascends by address, so the bodies are contiguous runs cut
// in one walk. A body is a run of the decoded list itself, shared and never
// changed, so cutting copies nothing.
//
// Each fast path below names the test that holds it to the plain reading.
// With graph building's they took bench/stage2 on gdb from 1.63x to 1.46x
// the plain decode; none was timed on its own.
#include <capstone/capstone.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "frontend/frontend.h"
#include "base/check.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vesk {
namespace {

// capstone's cs_strerror words these differently ("Out of memory (CS_ERR_MEM)"),
// and the error messages must read exactly as below.
std::string_view capstone_error_text(cs_err code) {
  switch (code) {
    case CS_ERR_MEM: return "Out-Of-Memory error";
    case CS_ERR_ARCH: return "Unsupported architecture";
    case CS_ERR_HANDLE: return "Invalid handle";
    case CS_ERR_CSH: return "Invalid csh argument";
    case CS_ERR_MODE: return "Invalid/unsupported mode";
    case CS_ERR_OPTION: return "Invalid/unsupported option";
    case CS_ERR_DETAIL: return "Information is unavailable because detail option is OFF";
    case CS_ERR_MEMSETUP: return "Dynamic memory management uninitialized (see CS_OPT_MEM)";
    case CS_ERR_VERSION: return "Unsupported version (bindings)";
    case CS_ERR_DIET: return "Access irrelevant data in \"diet\" engine";
    case CS_ERR_SKIPDATA:
      return "Access irrelevant data for \"data\" instruction in SKIPDATA mode";
    case CS_ERR_X86_ATT: return "X86 AT&T syntax is unsupported (opt-out at compile time)";
    case CS_ERR_X86_INTEL: return "X86 Intel syntax is unsupported (opt-out at compile time)";
    case CS_ERR_X86_MASM: return "X86 MASM syntax is unsupported (opt-out at compile time)";
    default: break;
  }
  return "Encountered Unknown Capstone Return Error";
}

Error capstone_error(std::string_view step, cs_err code) {
  return Error{fmt::format("capstone {}: {}", step, capstone_error_text(code))};
}

// Owns an open handle and the one record that decoding reuses.
struct Decoder {
  csh handle = 0;
  bool open = false;
  cs_insn* record = nullptr;
  ~Decoder() {
    if (record != nullptr) cs_free(record, 1);
    if (open) cs_close(&handle);
  }
};

// The one-byte form of `push rbp`, with which frame-pointer prologues begin.
bool is_one_byte_push_rbp(const Instruction& insn) {
  return insn.size != 0 && insn.bytes[0] == 0x55 && insn.mnemonic == "push" &&
         insn.op_str.view().find("rbp") != std::string_view::npos;
}

// convert_instruction into an existing Instruction. Every copy has a fixed
// size, so none of them is a call: this runs once per decoded instruction.
// Held to capstone's record by Discover.ConvertInstructionReadsOnlyTheValidPartOfTheRecord
// and Discover.DecodesAsOneCallWithDetailWould (tests/frontend/discover_test.cpp);
// gain not measured on its own.
void fill_instruction(Instruction& out, const cs_insn& insn) {
  static_assert(sizeof insn.bytes >= 16, "the bytes are read as two words");
  // One fixed-size block for a short text. Held to a plain length-and-copy by
  // InlineText.TakesTextsFromFixedBuffers (tests/base/inline_text_test.cpp);
  // gain not measured on its own.
  out.mnemonic.assign_terminated(insn.mnemonic);
  out.op_str.assign_terminated(insn.op_str);
  const size_t size = std::min<size_t>(insn.size, out.bytes.size());
  // The bytes past `size` are zero, as in a value-initialised Instruction.
  // Both words go from registers to their place: a copy through a buffer
  // would reload bytes 7 to 14 across two stores, which cannot be forwarded.
  if constexpr (std::endian::native == std::endian::little) {
    const auto keep = [](size_t n) { return n >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1; };
    uint64_t low, high;
    std::memcpy(&low, insn.bytes, sizeof low);
    std::memcpy(&high, insn.bytes + 8, sizeof high);
    low &= keep(size);
    high &= size > 8 ? keep(size - 8) : 0;
    std::memcpy(out.bytes.data(), &low, sizeof low);
    std::memcpy(out.bytes.data() + 8, &high, out.bytes.size() - 8);
  } else {
    out.bytes = {};
    std::memcpy(out.bytes.data(), insn.bytes, size);
  }
  out.address = insn.address;
  out.size = static_cast<uint8_t>(size);
}

// The decoded list, kept in chunks that become the function bodies. A chunk
// ends before an instruction known to start a function (a symbol, the entry
// point, a push rbp, or the target of a call already decoded) once it holds
// kChunkSoft instructions, so a function hardly ever spans two chunks, and
// at kChunkHard in any case; a function that spans two is copied.
// Instructions are decoded into one reused buffer that stays in cache and
// moved from there into a chunk of exactly their number, so no chunk has
// room it never uses. Held to a plain cut by
// Discover.LongCodeIsCutAlikeWhereverItsStorageEnds and
// Discover.GeneratedCodeIsCutAsSortedListsWould (tests/frontend/discover_test.cpp);
// on gdb a whole run's peak stays at 317 MB, where chunks of 2,000 reserved
// places raised it by 50 MB (time not measured on its own).
class DecodedList {
 public:
  // 128,000 bytes at most: heap memory, below malloc's 128 KiB mmap threshold.
  static_assert(kChunkHard * sizeof(Instruction) == 128'000);
  static_assert(kChunkHard * sizeof(Instruction) <= 128 * 1024);

  DecodedList() { open_.reserve(kChunkHard); }

  size_t size() const { return closed_ + open_.size(); }

  // Converts the record in place, sparing a move per instruction.
  const Instruction& push_back(const cs_insn& record) {
    if (open_.size() == kChunkHard) close(open_.size());
    Instruction& insn = open_.emplace_back();
    fill_instruction(insn, record);
    return insn;
  }

  // The instruction just added starts a function: it opens a new chunk when
  // the open one is long enough.
  void starts_function() {
    if (open_.size() > kChunkSoft) close(open_.size() - 1);
  }

  // Decoding is over: the open chunk joins the others.
  void finish() {
    if (!open_.empty()) close(open_.size());
  }

  // The address at position `i` of the finished list. Positions asked for
  // never go down, so the cursor only moves forward: `i` never lies in a
  // chunk before the last one asked for.
  uint64_t address(size_t i) {
    VESK_ASSERT(i < closed_ && i >= firsts_[cursor_]);
    while (i - firsts_[cursor_] >= chunks_[cursor_].size()) ++cursor_;
    return chunks_[cursor_][i - firsts_[cursor_]].address;
  }

  // Positions [first, last) of the finished list, never empty, as one list:
  // a run of their chunk, or a copy when they span chunks.
  InstructionList take(size_t first, size_t last) const {
    VESK_ASSERT(first < last && last <= closed_);
    size_t c = static_cast<size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), first) -
                                   firsts_.begin()) - 1;
    if (last - firsts_[c] <= chunks_[c].size())
      return chunks_[c].run(first - firsts_[c], last - first);
    std::vector<Instruction> copy;
    copy.reserve(last - first);
    for (size_t i = first; i < last; ++i) {
      if (i - firsts_[c] >= chunks_[c].size()) ++c;
      copy.push_back(chunks_[c][i - firsts_[c]]);
    }
    return InstructionList(std::move(copy));
  }

 private:
  // Moves the first `count` instructions of the buffer into a new chunk.
  void close(size_t count) {
    VESK_ASSERT(count != 0 && count <= kChunkHard);
    std::vector<Instruction> chunk(std::make_move_iterator(open_.begin()),
                                   std::make_move_iterator(open_.begin() + count));
    open_.erase(open_.begin(), open_.begin() + count);
    firsts_.push_back(closed_);
    closed_ += count;
    chunks_.emplace_back(std::move(chunk));
  }

  std::vector<InstructionList> chunks_;
  std::vector<size_t> firsts_;    // position of each chunk's first instruction
  std::vector<Instruction> open_;  // the chunk being decoded
  size_t closed_ = 0;             // instructions in closed chunks
  size_t cursor_ = 0;  // the chunk of the last address asked for
};

// One bit per byte of the code range. Marking starts here and reading them
// back in order replaces sorting and searching address lists: an eighth of a
// byte per code byte against eight bytes per instruction or candidate. Held
// to sorted lists by Discover.GeneratedCodeIsCutAsSortedListsWould
// (tests/frontend/discover_test.cpp); on gdb the 12 MB list of addresses and
// the search over its 1.5 million entries are gone (time not measured on its own).
class AddressBits {
 public:
  AddressBits(uint64_t first, uint64_t length)
      : first_(first), words_(static_cast<size_t>(length / 64 + 1)) {}

  // `address` must lie in the range.
  void set(uint64_t address) {
    VESK_ASSERT(address >= first_ && (address - first_) / 64 < words_.size());
    const uint64_t bit = address - first_;
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool test(uint64_t address) const {
    VESK_ASSERT(address >= first_ && (address - first_) / 64 < words_.size());
    const uint64_t bit = address - first_;
    return (words_[bit / 64] >> (bit % 64)) & 1;
  }
  // Keeps the bits that are also set in `other`, a map of the same range.
  void keep_common(const AddressBits& other) {
    VESK_ASSERT(other.first_ == first_ && other.words_.size() == words_.size());
    for (size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
  }
  void add(const AddressBits& other) {
    VESK_ASSERT(other.first_ == first_ && other.words_.size() == words_.size());
    for (size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
  }
  // Calls `visit` with every set address, ascending.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (size_t i = 0; i < words_.size(); ++i)
      for (uint64_t word = words_[i]; word != 0; word &= word - 1)
        visit(first_ + i * 64 + static_cast<unsigned>(std::countr_zero(word)));
  }

 private:
  uint64_t first_;
  std::vector<uint64_t> words_;
};

// The decoded list with what it says about function starts, gathered while
// each instruction is still at hand.
struct Decoded {
  DecodedList instructions;
  AddressBits starts;        // decoded instruction addresses
  AddressBits call_targets;  // printed call targets in the range, not yet checked
  AddressBits candidates;    // symbols, the entry point and push rbp instructions
};

// Decodes `size` bytes at `address` until the end or the first bytes that do
// not decode; an error only when nothing decodes and capstone reports one.
// `candidates` holds the starts known before decoding.
Result<Decoded> decode(csh handle, cs_insn* record, const uint8_t* code, size_t size,
                       uint64_t address, AddressBits candidates) {
  Decoded out{{}, {address, size}, {address, size}, std::move(candidates)};
  const uint64_t range_first = address;
  const uint64_t range_end = address + size;
  while (size != 0 && cs_disasm_iter(handle, &code, &size, &address, record)) {
    const Instruction& insn = out.instructions.push_back(*record);
    const uint64_t at = insn.address;
    out.starts.set(at);
    if (is_one_byte_push_rbp(insn)) {
      out.candidates.set(at);
    } else if (insn.mnemonic == "call") {
      if (const std::optional<uint64_t> target = parse_hex_target(insn.op_str))
        if (*target >= range_first && *target < range_end) out.call_targets.set(*target);
    }
    // A call target here is an instruction start, so a function start.
    if (out.candidates.test(at) || out.call_targets.test(at)) out.instructions.starts_function();
  }
  out.instructions.finish();
  if (out.instructions.size() == 0) {
    const cs_err code_error = cs_errno(handle);
    if (code_error != CS_ERR_OK) return capstone_error("disasm", code_error);
  }
  return out;
}

}  // namespace

Instruction convert_instruction(const cs_insn& insn) {
  Instruction out;
  fill_instruction(out, insn);
  return out;
}

std::vector<Instruction> instructions_in_range(const std::vector<Instruction>& instructions,
                                               uint64_t start, uint64_t end) {
  // A list that ascends by address (as decoding builds it) holds the matches
  // as one run; any other list is filtered element by element.
  const auto ascends = [](const Instruction& a, const Instruction& b) {
    return a.address < b.address;
  };
  if (!std::is_sorted(instructions.begin(), instructions.end(), ascends)) {
    std::vector<Instruction> out;
    std::copy_if(instructions.begin(), instructions.end(), std::back_inserter(out),
                 [&](const Instruction& insn) {
                   return start <= insn.address && insn.address < end;
                 });
    return out;
  }
  const auto below = [](const Instruction& insn, uint64_t value) { return insn.address < value; };
  const auto first = std::lower_bound(instructions.begin(), instructions.end(), start, below);
  const auto last = end <= start ? first : std::lower_bound(first, instructions.end(), end, below);
  return std::vector<Instruction>(first, last);
}

Result<std::vector<Function>> discover_functions(const LoadedBinary& binary) {
  Decoder decoder;
  if (const cs_err code = cs_open(CS_ARCH_X86, CS_MODE_64, &decoder.handle); code != CS_ERR_OK)
    return capstone_error("init", code);
  decoder.open = true;
  if (const cs_err code = cs_option(decoder.handle, CS_OPT_DETAIL, CS_OPT_OFF); code != CS_ERR_OK)
    return capstone_error("init", code);
  decoder.record = cs_malloc(decoder.handle);
  if (decoder.record == nullptr) return capstone_error("disasm", cs_errno(decoder.handle));

  // A section that would run past the top of the address space ends just
  // below it: wrapped addresses would no longer ascend.
  const uint64_t range_start = binary.text_address;
  const uint64_t length =
      std::min<uint64_t>(binary.text_bytes.size(), UINT64_MAX - binary.text_address);
  const uint64_t range_end = range_start + length;
  // The starts known before decoding: symbols and the entry point in the range.
  AddressBits known(range_start, length);
  for (auto it = binary.symbols.lower_bound(range_start);
       it != binary.symbols.end() && it->first < range_end; ++it)
    known.set(it->first);
  if (binary.entry_point >= range_start && binary.entry_point < range_end)
    known.set(binary.entry_point);
  Result<Decoded> result = decode(decoder.handle, decoder.record, binary.text_bytes.data(),
                                  static_cast<size_t>(length), range_start, std::move(known));
  if (auto* error = std::get_if<Error>(&result)) return std::move(*error);
  Decoded& decoded = std::get<Decoded>(result);
  DecodedList& instructions = decoded.instructions;
  log::info(log::kFrontend, "Disassembled {} instructions from text section",
            instructions.size());

  // Starts, ascending and each once: those known before, push rbp
  // instructions, and call targets that begin an instruction.
  AddressBits& candidates = decoded.candidates;
  decoded.call_targets.keep_common(decoded.starts);
  candidates.add(decoded.call_targets);
  std::vector<uint64_t> starts;
  candidates.for_each([&](uint64_t address) { starts.push_back(address); });
  log::debug(log::kFrontend, "Discovered {} candidate function starts", starts.size());

  std::vector<Function> functions;
  functions.reserve(starts.size());
  // Starts ascend, so one walk down the list cuts every body; instructions
  // below the first start belong to no function. Held to a plain cut by
  // Discover.GeneratedCodeIsCutAsSortedListsWould; gain not measured on its own.
  size_t k = 0;
  const size_t count = instructions.size();
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint64_t start = starts[i];
    const uint64_t end = i + 1 < starts.size() ? starts[i + 1] : range_end;
    while (k < count && instructions.address(k) < start) ++k;
    size_t last = k;
    while (last < count && instructions.address(last) < end) ++last;
    if (last == k) continue;
    Function function;
    const auto symbol = binary.symbols.find(start);
    function.name =
        symbol != binary.symbols.end() ? symbol->second : fmt::format("func_0x{:x}", start);
    // Runs never overlap, so each decoded instruction goes to one function.
    function.instructions = instructions.take(k, last);
    k = last;
    function.start = start;
    function.end = end;
    log::info(log::kFrontend, "Function: {} @ 0x{:x} ({} insns)", function.name, function.start,
              function.instructions.size());
    functions.push_back(std::move(function));
  }
  return functions;
}

}  // namespace vesk
