/* The test loader: one 32-bit ELF that QEMU loads at 128 MiB, high enough that the areas a boot image
   relocates into (from 16 MiB up) and the low-memory pages the paging switch borrows stay clear of it. The
   multiboot header must lie in the first 8 KiB of the file. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS {
    . = 0x8000000;
    __loader_start = .;
    .text : { *(.multiboot) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    . = ALIGN(0x1000);
    __loader_end = .;
    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) }
}
