/*
 * Stand-ins for the decompressor's C++ entry points and the packed payload, so that the image-format tests
 * link a complete protected-mode part of known content. Never part of a bootable image.
 */
#include FIXTURE_SIZES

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
    .long 0x11223344
