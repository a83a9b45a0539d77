// The real-mode part of the image as one 64 KiB segment. Offset 0 is the first byte of the part: the boot
// sector area and the boot_header are the image builder's; the loader's jump lands on realmode_setup_entry
// right after the header. Code stays below the .compat records of the PE view; initialised data starts after
// them and ends with the setup signature; the zeroed storage follows it and is cleared by the entry; the heap
// and the stack come after that. The places are the generated constants of setup_layout.h.
#include "asm/boot_params_offsets.h"

OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(realmode_setup_entry)

// The smallest heap the video code works with: a saved 80x25 text screen with its headroom (4000 + 512
// bytes) and the mode lists of a VESA BIOS with every mode number up to 0x1ff (512 entries of 8 bytes).
SETUP_HEAP_MIN = 4000 + 512 + 512 * 8;

setup_loaded_part = 0;

SECTIONS {
    .setup.text SETUP_ENTRY_OFFSET : {
        *(.setup.entry)
        *(.text .text.*)
    }
    setup_code_end = .;
    ASSERT(setup_code_end <= COMPAT_OFFSET, "real-mode setup code outgrows its room below .compat")

    .setup.data SETUP_DATA_OFFSET : {
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
        setup_signature = .;
        LONG(SETUP_SIGNATURE)
    }
    setup_data_end = .;

    .setup.bss (NOLOAD) : ALIGN(4) {
        setup_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        setup_bss_end = .;
    }
    // The value of the header's setup_heap_end for a loader that keeps the image's: the setup's end plus its
    // stack, counted from the start of the setup sectors.
    setup_header_heap_end = setup_bss_end + SETUP_STACK_SIZE - REALMODE_OFFSET_BIAS;
    ASSERT(setup_bss_end + SETUP_HEAP_MIN + SETUP_STACK_SIZE <= REALMODE_SEGMENT_SIZE,
           "real-mode setup data and zeroed storage leave no room for its heap and stack in 64 KiB")

    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
