# ELF function symbols (two at one address, one undefined) and a body that
# ends in bytes that do not decode.
        .intel_syntax noprefix
        .text
        .globl _start
        .type _start, @function
        .globl alias
        .type alias, @function
_start:
alias:
        call helper
        call 0x401000
        jmp _start
        .type helper, @function
helper:
        mov rax, qword ptr [rsp + 8]
        add rax, -1
        ret
        .type missing, @function
        .globl missing
        .weak missing
        call missing
        .byte 0x06, 0x07
