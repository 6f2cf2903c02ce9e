// parse_memory_operand reads the address forms capstone prints by a shortcut;
// these tests hold it to the term-by-term reading on real capstone texts and
// on generated texts around every edge of the shortcut.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ir/ir.h"
#include "ir_text.h"

namespace vesk {
namespace {

// Advances Rbx twice and the others once, so Rbx should carry a different version from Rax and
// R13; a reading that looked up the wrong register could then show as a difference.
VersionMap some_versions() {
  VersionMap map;
  next_version(map, Reg::Rax);
  next_version(map, Reg::Rbx);
  next_version(map, Reg::Rbx);
  next_version(map, Reg::R13);
  return map;
}

// Compares the whole Operand from both parsers, and on a mismatch prints the text with both
// readings. It uses EXPECT, so a caller's loop goes on to the next text.
void expect_same(const std::string& text, const VersionMap& map) {
  const Operand fast = parse_memory_operand(text, map);
  const Operand terms = parse_memory_operand_by_terms(text, map);
  EXPECT_TRUE(fast == terms) << "'" << text << "': " << test::describe(fast) << " vs "
                             << test::describe(terms);
}

TEST(AddressShortcut, RealCapstoneOperandTexts) {
  // Random bytes decode into every addressing form capstone has, valid or not.
  csh handle;
  ASSERT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
  cs_insn* insn = cs_malloc(handle);
  // The fixed seed gives the same byte stream on every run, so a failing operand can be
  // reproduced.
  std::mt19937_64 random(7);
  const VersionMap map = some_versions();
  size_t memory_operands = 0;
  std::vector<std::string_view> operands;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes(256);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    const uint8_t* code = bytes.data();
    size_t size = bytes.size();
    uint64_t address = 0x401000;
    while (size != 0) {
      // A successful decode moves code, size and address past the instruction. A failed one leaves
      // them in place, so they are stepped by one byte here; without that the loop would never
      // end.
      if (!cs_disasm_iter(handle, &code, &size, &address, insn)) {
        ++code;
        --size;
        ++address;
        continue;
      }
      split_operands(insn->op_str, operands);
      for (const std::string_view operand : operands) {
        if (operand.find('[') == std::string_view::npos) continue;
        ++memory_operands;
        expect_same(std::string(operand), map);
      }
    }
  }
  cs_free(insn, 1);
  cs_close(&handle);
  // Keeps the test from passing on too little input: 2000 rounds of 256 bytes are 512000 bytes,
  // and more than 50000 bracketed operands must come out of them.
  EXPECT_GT(memory_operands, 50000u);
}

TEST(AddressShortcut, GeneratedTextsAroundItsEdges) {
  // Several entries sit in pairs around a limit: 0x7fffffffffffffff and 0x8000000000000000 around
  // the signed 64-bit maximum, rcx*255 and rcx*256 around one byte. 99999999999999999999 exceeds
  // even unsigned 64 bits.
  const std::vector<std::string> terms = {
      "rax", "ebx", "r13d", "spl", "rip", "xmm0", "fs", "RAX", "rAx", "r16", "st(0)",
      "0", "8", "08", "9", "123456789012345678", "1234567890123456789", "99999999999999999999",
      "0x0", "0x10", "0xff", "0xFF", "0X10", "0x", "0x7fffffffffffffff", "0x8000000000000000",
      "0xffffffffffffffff", "0x0000000000000000f", "0x10000000000000000",
      "rbx*1", "rbx*8", "rbx*08", "rcx*255", "rcx*256", "rdx*1000", "rip*2", "8*rbx", "rbx*",
      "rbx*8*2", "-rax", "-0x10", "+0x10", "", " ", "a", "-"};
  const std::vector<std::string> joins = {" + ", " - ", "+", "-", " +", "+ ", "  + ", " - -",
                                          " + -", " -  "};
  // The unbracketed and unclosed forms matter too: both parsers must agree on malformed text.
  const std::vector<std::string> wraps = {"[{}]", "qword ptr [{}]", "byte ptr fs:[{}]", "[ {} ]",
                                          "{}", "[{}", "xmmword ptr [{}] "};
  std::mt19937_64 random(11);
  const VersionMap map = some_versions();
  const auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[random() % from.size()];
  };
  for (int round = 0; round < 200000; ++round) {
    std::string address = pick(terms);
    const size_t more = random() % 4;
    for (size_t k = 0; k < more; ++k) address += pick(joins) + pick(terms);
    std::string text = pick(wraps);
    text.replace(text.find("{}"), 2, address);
    expect_same(text, map);
    // One mismatch is enough; without this stop, 200000 rounds could flood the output.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vesk
