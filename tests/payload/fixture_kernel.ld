ENTRY(fixture_entry)
PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}
SECTIONS {
    . = 0x1000000;
    .text : { *(.text*) } :text
    . = ALIGN(0x200000);
    .data : { *(.data*) } :data
    .bss : { *(.bss*) } :data
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
