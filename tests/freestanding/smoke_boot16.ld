/* One real-mode segment: code and data from offset 0, all of it inside 64 KiB. */
OUTPUT_FORMAT(binary)
SECTIONS {
    . = 0;
    .text : { *(.entry) *(.text .text.*) }
    .data : { *(.rodata .rodata.*) *(.data .data.*) *(.bss .bss.*) }
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) }
    ASSERT(. <= 0x10000, "real-mode code and data outgrow their 64 KiB segment")
}
