/* The real-mode part of the image as one 64 KiB segment. Offset 0 is the first byte of the part: the boot
 * sector area and the boot_header (0x1f1-0x26b) are the image builder's; the loader's jump at 0x200 lands
 * on realmode_setup_entry at 0x26c. Code stays below 0x4000, where the .compat records of the PE view begin;
 * initialised data starts at 0x4020 and ends with the setup signature; the zeroed storage follows it and is
 * cleared by the entry; the heap and the stack come after that. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(realmode_setup_entry)

SETUP_ENTRY = 0x26c;
SETUP_COMPAT = 0x4000;
SETUP_DATA = 0x4020;
SETUP_STACK_SIZE = 0x400;
/* The smallest heap the video code works with: a saved 80x25 text screen with its headroom (4000 + 512
 * bytes) and the mode lists of a VESA BIOS with every mode number up to 0x1ff (512 entries of 8 bytes). */
SETUP_HEAP_MIN = 4000 + 512 + 512 * 8;
SETUP_SEGMENT_END = 0x10000;

setup_loaded_part = 0;

SECTIONS {
    .setup.text SETUP_ENTRY : {
        *(.setup.entry)
        *(.text .text.*)
    }
    setup_code_end = .;
    ASSERT(setup_code_end <= SETUP_COMPAT, "real-mode setup code outgrows its room below .compat (0x4000)")

    .setup.data SETUP_DATA : {
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
        setup_signature = .;
        LONG(0x5a5aaa55)
    }
    setup_data_end = .;

    .setup.bss (NOLOAD) : ALIGN(4) {
        setup_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        setup_bss_end = .;
    }
    /* The value of the header's setup_heap_end for a loader that keeps the image's: the setup's end plus its
     * stack, counted from the start of the setup sectors. */
    setup_header_heap_end = setup_bss_end + SETUP_STACK_SIZE - 0x200;
    ASSERT(setup_bss_end + SETUP_HEAP_MIN + SETUP_STACK_SIZE <= SETUP_SEGMENT_END,
           "real-mode setup data and zeroed storage leave no room for its heap and stack in 64 KiB")

    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
}
