// The fixed start of every generated C file, written out by hand from the
// rules so that the tests do not read it back from the code under test.
#pragma once

#include <string>

namespace vesk::testing {

inline const std::string kExpectedHeader =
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

}  // namespace vesk::testing
