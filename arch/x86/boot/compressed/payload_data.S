// The packed payload and the sizes measured from the kernel proper, as the payload packer wrote them. Each
// image assembles its own copy with PAYLOAD_FILE and PAYLOAD_SIZES_FILE naming the packer's outputs.
#include "asm/boot_params_offsets.h"

    .section .payload, "a"
    .globl input_data
    .hidden input_data
input_data:
    .incbin PAYLOAD_FILE

    .section .rodata.image_sizes, "a"
    .balign 8
    .globl image_sizes
    .hidden image_sizes
image_sizes:
    .incbin PAYLOAD_SIZES_FILE
    // The two UART base ports the serial console options name, right after the sizes.
    .long SERIAL_PORT_BASE_FIRST, SERIAL_PORT_BASE_SECOND
