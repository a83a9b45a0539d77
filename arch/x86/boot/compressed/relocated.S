// First code of the moved image, directly behind the payload: clears the zero-initialised data, installs
// the boot interrupt gates and identity map, runs the decompressor and enters the kernel proper.
// Entered from head64_start with R15 = boot_params and RBP = relocation_target.
#include "arch/x86/boot/compressed/zero_init.inc"

    .section .text.relocated, "ax"
    .code64
    .globl relocated_start
    .hidden relocated_start
relocated_start:
    // The stack lies inside the span cleared here; nothing lives on it yet.
    CLEAR_ZERO_INIT

    call install_boot_gates
    movq %r15, %rdi
    call build_boot_ident_map
    movq %r15, %rdi
    movq %rbp, %rsi
    call extract_kernel
    movq %r15, %rsi
    jmp *%rax
