// The stand-in setup at offset 0 of the real-mode part, placed where the real one is: code at the entry, data
// after the .compat records.
#include "asm/boot_params_offsets.h"

OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(realmode_setup_entry)
SECTIONS {
    .setup.text SETUP_ENTRY_OFFSET : { *(.setup.text) }
    .setup.data SETUP_DATA_OFFSET : { *(.setup.data) }
    .setup.bss (NOLOAD) : { *(.setup.bss) }
    /DISCARD/ : { *(.note.*) *(.comment) }
}
