// The long-mode processor test of the 32-bit head and the 32-bit UEFI entry, and the silent stop taken
// when it fails. check_long_mode_cpu is written with instructions that decode the same in 32-bit
// protected mode and in 64-bit mode (no one-byte INC/DEC, no operand-size-dependent immediates), so one
// copy serves both; tests disassemble it both ways.
#define MSR_MISC_ENABLE 0x1a0
// Bit 34 of the register (execute-disable disable) is bit 2 of its high half.
#define XD_DISABLE_HIGH_BIT 2
// FPU, PSE, MSR, PAE, CX8, CMOV, FXSR, SSE, SSE2 in CPUID leaf 1 EDX.
#define REQUIRED_LEAF1_EDX 0x07008169
#define LONG_MODE_BIT 29

    .section .text.cpu_check, "ax"
    .code32
    .globl cpu_unsupported_halt
    .hidden cpu_unsupported_halt
cpu_unsupported_halt:
    hlt
    jmp cpu_unsupported_halt

    // EAX = 0 when the processor can run this image's 64-bit code, 1 when not. Changes EAX, EBX, ECX
    // and EDX; EFLAGS is cleared during the test and restored on return.
    .globl check_long_mode_cpu
    .hidden check_long_mode_cpu
check_long_mode_cpu:
    pushf
    pushl $0
    popf

    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb .Lunfit

    // Intel parts that can hide execute-disable get it back, or long mode would lack NX.
    cmpl $0x756e6547, %ebx // "Genu"
    jne .Lfeatures
    cmpl $0x49656e69, %edx // "ineI"
    jne .Lfeatures
    cmpl $0x6c65746e, %ecx // "ntel"
    jne .Lfeatures
    movl $1, %eax
    cpuid
    movl %eax, %ebx
    andl $0x0ff00f00, %ebx
    shrl $8, %ebx
    cmpl $6, %ebx
    ja .Lrestore_xd
    jb .Lfeatures
    andl $0x000f00f0, %eax
    shrl $4, %eax
    cmpl $0xd, %eax
    jb .Lfeatures
.Lrestore_xd:
    movl $MSR_MISC_ENABLE, %ecx
    rdmsr
    btrl $XD_DISABLE_HIGH_BIT, %edx
    jnc .Lfeatures
    wrmsr

.Lfeatures:
    movl $1, %eax
    cpuid
    andl $REQUIRED_LEAF1_EDX, %edx
    cmpl $REQUIRED_LEAF1_EDX, %edx
    jne .Lunfit

    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb .Lunfit
    movl $0x80000001, %eax
    cpuid
    btl $LONG_MODE_BIT, %edx
    jnc .Lunfit

    xorl %eax, %eax
    jmp .Ldone
.Lunfit:
    movl $1, %eax
.Ldone:
    popf
    ret
    .type check_long_mode_cpu, @function
    .size check_long_mode_cpu, . - check_long_mode_cpu
