// The code that flips CR4.LA57, which the processor accepts only with paging off, and paging can only be
// turned off from 32-bit code. Callers copy trampoline_block below 4 GiB, add the copy's address to the
// u32 at paging_mode_trampoline_fixup (the far jump back into 64-bit mode), and call the copy with the new
// top-level table (below 4 GiB) in RDI. The GDT in force must hold 32-bit code at 0x08 and 64-bit code at
// 0x10. RBX, RBP, R12-R15 and RSP are kept; no stack is used in 32-bit mode.
//
// The offsets of the return path (0x1d), the 32-bit part (0x2f) and the fix-up field (0x60) are fixed:
// the EFI stub copies the same block. The assembly stops when an edit moves one of them.
#define SEL_CODE32 0x08
#define SEL_CODE64 0x10
#define MSR_EFER 0xc0000080

.macro AT_OFFSET offset
    .if . - paging_mode_trampoline - \offset
    .error "paging_mode_trampoline: a fixed offset moved"
    .endif
.endm

    .section .rodata.paging_trampoline, "a"
    .balign 16
    .globl trampoline_block, paging_mode_trampoline, paging_mode_trampoline_fixup
    .hidden trampoline_block, paging_mode_trampoline, paging_mode_trampoline_fixup
trampoline_block:
paging_mode_trampoline:
    .code64
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    // Compatibility mode leaves the upper halves of the registers undefined: keep RSP's in EBX.
    movq %rsp, %rbx
    shrq $32, %rbx
    pushq $SEL_CODE32
    leaq .Lcompat32(%rip), %rax
    pushq %rax
    lretq

    AT_OFFSET 0x1d
.Lback64:
    shlq $32, %rbx
    orq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret

    AT_OFFSET 0x2f
    .code32
.Lcompat32:
    movl %cr0, %eax
    btrl $31, %eax
    movl %eax, %cr0             // paging off: long mode is left
    movl %edi, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $8, %eax               // LME; written only when it was clear
    .byte 0x72, 0x02            // jc over the wrmsr (short form, so the offsets below are exact)
    wrmsr
    movl %cr4, %eax
    btcl $12, %eax              // LA57
    movl %eax, %cr4
    movl %cr0, %eax
    btsl $31, %eax
    movl %eax, %cr0             // paging on: long mode again, with the other depth
    .byte 0xea                  // ljmp $SEL_CODE64, $(copy + .Lback64)
    AT_OFFSET 0x60
    .long .Lback64 - paging_mode_trampoline
    .word SEL_CODE64
    AT_OFFSET 102
paging_mode_trampoline_fixup:
    .word 0x60
    .org trampoline_block + 160, 0
    .size trampoline_block, 160
