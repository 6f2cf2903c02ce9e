# also-pe
# Frame-pointer functions, direct and indirect calls, both jump kinds, a loop,
# lock-prefixed and flag-reading instructions, string ops and an odd tail.
        .intel_syntax noprefix
        .text
        .globl _start
_start:
        push rbp
        mov rbp, rsp
        sub rsp, 32
        mov edi, 5
        call count_down
        lea rax, [rip + table]
        call qword ptr [rax + 8*rcx]
        mov rcx, 3
        xor edx, edx
        call rax
        leave
        ret

count_down:
        push rbp
        mov rbp, rsp
.Lloop:
        cmp edi, 0
        jle .Ldone
        dec edi
        lock add dword ptr [rbp - 4], 1
        lock xadd qword ptr [rsp], rax
        setne al
        cmovg rax, rbx
        imul rax, qword ptr [rbx + 2*rsi + 0x10], 7
        shl rax, cl
        sar rdx, 3
        test al, al
        jne .Lloop
        jmp .Lloop
.Ldone:
        movzx eax, byte ptr fs:[rax]
        rep movsb
        pop rbp
        ret

tail:
        push rbp
        mov rbp, rsp
        jmp qword ptr [rip + table]
        cqo
        idiv rcx
        vpxor xmm0, xmm1, xmm2
        syscall
        ud2
        .byte 0x0f, 0xff

        .data
table:
        .quad count_down, tail
