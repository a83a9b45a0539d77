// The code that flips CR4.LA57, which the processor accepts only with paging off, and paging can only be
// turned off from 32-bit code. Callers copy trampoline_block below 4 GiB, add the copy's address to the
// u32 at paging_mode_trampoline_fixup (the far jump back into 64-bit mode), and call the copy with the new
// top-level table (below 4 GiB) in RDI. The GDT in force must hold decomp_gdt's 32-bit and 64-bit code
// selectors. RBX, RBP, R12-R15 and RSP are kept; no stack is used in 32-bit mode.
//
// The offsets of the return path, the 32-bit part and the fix-up field are fixed (paging_trampoline.h): the
// EFI stub copies the same block. The assembly stops when an edit moves one of them.
#include "arch/x86/boot/compressed/decomp_gdt_selectors.h"
#include "asm/boot_params_offsets.h"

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

    AT_OFFSET TRAMPOLINE_RETURN_PATH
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

    AT_OFFSET TRAMPOLINE_32BIT_ENTRY
    .code32
.Lcompat32:
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0             // paging off: long mode is left
    movl %edi, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax    // written only when it was clear
    .byte 0x72, 0x02            // jc over the wrmsr (short form, so the offsets below are exact)
    wrmsr
    movl %cr4, %eax
    btcl $CR4_LA57_BIT, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    btsl $CR0_PG_BIT, %eax
    movl %eax, %cr0             // paging on: long mode again, with the other depth
    .byte 0xea                  // ljmp $SEL_CODE64, $(copy + .Lback64)
    AT_OFFSET TRAMPOLINE_FIXUP_FIELD
    .long .Lback64 - paging_mode_trampoline
    .word SEL_CODE64
    AT_OFFSET TRAMPOLINE_FIXUP_WORD
paging_mode_trampoline_fixup:
    .word TRAMPOLINE_FIXUP_FIELD
    .org trampoline_block + TRAMPOLINE_BLOCK_SIZE, 0
    .size trampoline_block, TRAMPOLINE_BLOCK_SIZE
