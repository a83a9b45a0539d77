// call_firmware32(function, a1 .. a8) -> u32 status: the stub's one way to 32-bit firmware. It leaves long
// mode, puts the firmware's descriptor tables, segments and paging state back, calls the function with the
// eight words as its stack arguments, and comes back to the stub's own paging, tables and segments.
// Maskable interrupts are off in the stub; the firmware may turn them on inside the call, under its own
// interrupt table, and they are off again before the stub's tables return.
#include "arch/x86/boot/compressed/decomp_gdt_selectors.h"
#include "asm/boot_params_offsets.h"

// The call frame, at the stack pointer while the firmware runs: the callee's eight argument words, then
// what the way back needs. The callee may write its arguments, nothing above them.
#define FRAME_ARGS 0
#define FRAME_GDTR 32
#define FRAME_IDTR 48
#define FRAME_CR0 64
#define FRAME_CR3 68
#define FRAME_CR4 72
#define FRAME_RETURN 76
#define FRAME_SIZE 80
// RBP, RBX, R12 .. R15, DS, ES and SS pushed before the frame; a6 .. a8 lie above the return address.
#define SAVED_BYTES 72
#define STACK_ARG(n) (FRAME_SIZE + SAVED_BYTES + 8 * (n))

    .text
    .code64
    .globl call_firmware32
    .hidden call_firmware32
call_firmware32:
    // A 32-bit mode leaves the upper halves of the registers and R8 .. R15 undefined: every register the
    // caller keeps is saved here in full.
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movl %ds, %eax
    pushq %rax
    movl %es, %eax
    pushq %rax
    movl %ss, %eax
    pushq %rax
    subq $FRAME_SIZE, %rsp

    movl %esi, (FRAME_ARGS + 0)(%rsp)
    movl %edx, (FRAME_ARGS + 4)(%rsp)
    movl %ecx, (FRAME_ARGS + 8)(%rsp)
    movl %r8d, (FRAME_ARGS + 12)(%rsp)
    movl %r9d, (FRAME_ARGS + 16)(%rsp)
    movl STACK_ARG(1)(%rsp), %eax
    movl %eax, (FRAME_ARGS + 20)(%rsp)
    movl STACK_ARG(2)(%rsp), %eax
    movl %eax, (FRAME_ARGS + 24)(%rsp)
    movl STACK_ARG(3)(%rsp), %eax
    movl %eax, (FRAME_ARGS + 28)(%rsp)

    sgdt FRAME_GDTR(%rsp)
    sidt FRAME_IDTR(%rsp)
    movq %cr0, %rax
    movl %eax, FRAME_CR0(%rsp)
    movq %cr3, %rax
    movl %eax, FRAME_CR3(%rsp)
    movq %cr4, %rax
    movl %eax, FRAME_CR4(%rsp)
    leaq .Lback_in_long_mode(%rip), %rax
    movl %eax, FRAME_RETURN(%rsp)

    // Under 32-bit firmware the image, its state and this stack lie below 4 GiB: their low halves are
    // their addresses in 32-bit mode.
    movl %edi, %esi
    leaq firmware32_state(%rip), %rbx
    lidt F32_firmware_idtr(%rbx)
    lgdt F32_firmware_gdtr(%rbx)
    movzwl F32_firmware_cs(%rbx), %eax
    pushq %rax
    leaq .Lcompatibility_mode(%rip), %rax
    pushq %rax
    lretq

    .code32
.Lcompatibility_mode:
    movzwl F32_firmware_ds(%ebx), %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss

    // Long mode off: paging off first (this code is identity-mapped), then EFER.LME.
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr

    // The firmware's paging as it was at the entry; CR0 last, as it may turn paging on.
    movl F32_firmware_cr4(%ebx), %eax
    movl %eax, %cr4
    movl F32_firmware_cr3(%ebx), %eax
    movl %eax, %cr3
    movl F32_firmware_cr0(%ebx), %eax
    movl %eax, %cr0

    call *%esi
    cli
    movl %eax, %edi

    // Back: paging off under the firmware's tables, then the stub's CR4, CR3 and EFER.LME.
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl FRAME_CR4(%esp), %eax
    movl %eax, %cr4
    movl FRAME_CR3(%esp), %eax
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    lidtl FRAME_IDTR(%esp)
    lgdtl FRAME_GDTR(%esp)
    xorl %eax, %eax
    lldt %ax

    // The stub's CR0 turns paging on and activates long mode; the far return enters its 64-bit code.
    movl FRAME_CR0(%esp), %eax
    movl FRAME_RETURN(%esp), %ecx
    pushl $SEL_CODE64
    pushl %ecx
    movl %eax, %cr0
    lretl

    .code64
.Lback_in_long_mode:
    // The stack lies below 4 GiB; its pointer's upper half is made defined again. Then the tables with
    // their full 64-bit bases.
    movl %esp, %esp
    lgdt FRAME_GDTR(%rsp)
    lidt FRAME_IDTR(%rsp)
    movl %edi, %eax
    addq $FRAME_SIZE, %rsp
    popq %rcx
    movl %ecx, %ss
    popq %rcx
    movl %ecx, %es
    popq %rcx
    movl %ecx, %ds
    xorl %ecx, %ecx
    movl %ecx, %fs
    movl %ecx, %gs
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .type call_firmware32, @function
    .size call_firmware32, . - call_firmware32
