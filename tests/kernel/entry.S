// Entry of the test kernel: entered in 64-bit mode on the loader's or image's identity map, interrupts off,
// RSI = boot_params, at whatever address the kernel was placed. Everything here is RIP-relative.

#define KERNEL_STACK_SIZE 0x4000
#define SELECTOR_CODE64 0x08
#define SELECTOR_DATA 0x10

    .section .text.entry, "ax"
    .globl _start
_start:
    // The entry state is part of what is reported, so it is taken before anything changes it; the stack
    // (in the zero-initialised data) is used for that moment only, and everything is kept in registers
    // until the clearing is done: boot_params in R15, RFLAGS in R14, the interrupt table's base and limit
    // in R13 and R12.
    movq %rsi, %r15
    leaq kernel_stack_top(%rip), %rsp
    pushfq
    popq %r14
    cli
    cld
    subq $16, %rsp
    sidt (%rsp)
    movzwq (%rsp), %r12
    movq 2(%rsp), %r13
    leaq __bss_start(%rip), %rdi
    leaq __bss_end(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb
    leaq kernel_stack_top(%rip), %rsp

    // Our own descriptor table, so that the interrupt gates do not depend on the loader's, which the kernel
    // is free to overwrite.
    leaq kernel_gdt(%rip), %rax
    movq %rax, kernel_gdt_descriptor+2(%rip)
    lgdt kernel_gdt_descriptor(%rip)
    pushq $SELECTOR_CODE64
    leaq 1f(%rip), %rax
    pushq %rax
    lretq
1:  movl $SELECTOR_DATA, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    xorl %eax, %eax
    movw %ax, %fs
    movw %ax, %gs

    movq %r15, %rdi
    movq %r14, %rsi
    movq %r13, %rdx
    movq %r12, %rcx
    call kernel_main
2:  hlt
    jmp 2b

// One 16-byte stub per exception vector; the interrupt table points at exception_stubs + 16 * vector.
// Vectors without a processor error code push a zero so that every frame has the same shape.
    .macro exception_stub vector, has_error_code
    .balign 16
    .if \has_error_code == 0
    pushq $0
    .endif
    pushq $\vector
    jmp exception_common
    .endm

    .balign 16
    .globl exception_stubs
exception_stubs:
    exception_stub 0, 0
    exception_stub 1, 0
    exception_stub 2, 0
    exception_stub 3, 0
    exception_stub 4, 0
    exception_stub 5, 0
    exception_stub 6, 0
    exception_stub 7, 0
    exception_stub 8, 1
    exception_stub 9, 0
    exception_stub 10, 1
    exception_stub 11, 1
    exception_stub 12, 1
    exception_stub 13, 1
    exception_stub 14, 1
    exception_stub 15, 0
    exception_stub 16, 0
    exception_stub 17, 1
    exception_stub 18, 0
    exception_stub 19, 0
    exception_stub 20, 0
    exception_stub 21, 1
    exception_stub 22, 0
    exception_stub 23, 0
    exception_stub 24, 0
    exception_stub 25, 0
    exception_stub 26, 0
    exception_stub 27, 0
    exception_stub 28, 0
    exception_stub 29, 1
    exception_stub 30, 1
    exception_stub 31, 0

exception_common:
    // Frame: vector, error code, then what the processor pushed (RIP, CS, RFLAGS, RSP, SS).
    movq %rsp, %rdi
    andq $-16, %rsp
    call kernel_exception
3:  hlt
    jmp 3b

    .section .data, "aw"
    .balign 16
kernel_gdt:
    .quad 0
    .quad 0x00af9a000000ffff   // 0x08: 64-bit code
    .quad 0x00cf92000000ffff   // 0x10: data
kernel_gdt_end:
    .balign 8
    .skip 6
kernel_gdt_descriptor:
    .word kernel_gdt_end - kernel_gdt - 1
    .quad 0                    // base, written at run time

    .section .bss, "aw", @nobits
    .balign 16
kernel_stack:
    .skip KERNEL_STACK_SIZE
kernel_stack_top:

    .section .note.GNU-stack, "", @progbits
