// Stand-ins for the decompressor's C++ entry points, the UEFI entries and the packed payload, so that the
// image-format tests link a complete protected-mode part of known content whatever the decompressor and the
// EFI stub hold. Never part of a bootable image.
#include FIXTURE_SIZES
#include "asm/boot_params_offsets.h"

    .text
    .globl install_empty_idt, install_boot_gates, switch_paging_levels, build_boot_ident_map
    .globl boot_fault_handler, boot_nmi_handler, extract_kernel
install_empty_idt:
install_boot_gates:
switch_paging_levels:
build_boot_ident_map:
boot_fault_handler:
boot_nmi_handler:
    ret
extract_kernel:
    hlt
    jmp extract_kernel

    .globl efi_image_entry, efi_image_entry32, efi_handover32, efi_handover64, mixed_mode_resume64
efi_image_entry:
efi_image_entry32:
mixed_mode_resume64:
    ret
    .balign 16
efi_handover32:
    ret
    .org efi_handover32 + HANDOVER64_DISTANCE, 0xcc
efi_handover64:
    ret

    .section .payload, "a"
    .globl input_data
input_data:
    .incbin FIXTURE_PAYLOAD
input_data_end:

    .section .rodata
    .balign 8
    .globl image_sizes
image_sizes:
    .quad FIXTURE_KERNEL_TOTAL_SIZE
    .quad FIXTURE_KERNEL_TEXT_SPAN
    .long input_data_end - input_data
    .long FIXTURE_OUTPUT_LEN

    .data
    .globl firmware_is_64bit
firmware_is_64bit:
    .byte 1
