/* The stand-in setup at offset 0 of the real-mode part: entry at 0x26c, data from 0x4020. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(realmode_setup_entry)
SECTIONS {
    .setup.text 0x26c : { *(.setup.text) }
    .setup.data 0x4020 : { *(.setup.data) }
    .setup.bss (NOLOAD) : { *(.setup.bss) }
    /DISCARD/ : { *(.note.*) *(.comment) }
}
