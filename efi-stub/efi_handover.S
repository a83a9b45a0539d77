// The handover entries: a boot loader that has loaded the image and filled a boot_params record calls
// efi_handover32 (32-bit firmware) at the protected-mode part's start + handover_entry_offset, or
// efi_handover64 (64-bit firmware) HANDOVER64_DISTANCE bytes further on. Both end in efi_stub_entry; the
// kernel proper is entered with a jump from there (enter_kernel_proper).
#include "arch/x86/boot/compressed/zero_init.inc"
#include "asm/boot_params_offsets.h"

    .text
    .code32
    .balign 16
    .globl efi_handover32
    .hidden efi_handover32
efi_handover32:
    jmp efi_handover32_start

    .org efi_handover32 + HANDOVER64_DISTANCE, 0xcc
    .code64
    .globl efi_handover64
    .hidden efi_handover64
efi_handover64:
    jmp efi_handover_start

    // RDI = image handle, RSI = system table, RDX = the loader's boot_params (System V convention). No PE
    // loader ran over the image, so nothing has cleared its zero-initialised data: clear it here, up to
    // page_table_area, which the legacy road alone uses.
    .globl efi_handover_start
    .hidden efi_handover_start
efi_handover_start:
    cld
    movq %rdi, %r8
    CLEAR_ZERO_INIT
    movq %r8, %rdi
    andq $-16, %rsp
    call efi_stub_entry
1:  hlt
    jmp 1b

    // enter_kernel_proper(address, bp): a jump, so that nothing of the stub stays on the stack; RSI already
    // holds bp, the kernel proper's one argument.
    .globl enter_kernel_proper
    .hidden enter_kernel_proper
enter_kernel_proper:
    jmp *%rdi
