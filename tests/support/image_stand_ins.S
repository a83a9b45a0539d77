// Host stand-ins for what the image link provides to the legacy road's logic: the layout symbols, the
// paging trampoline's block and the interrupt entry stubs. The layout follows the image's order: code and
// data, then page_table_area and one spare page, which ends the image.

        .section .rodata
        .globl trampoline_block
        .balign 16
trampoline_block:
        // Code bytes recognisable in a copy; the fix-up field holds the return path's offset.
        .fill 0x60, 1, 0xcc
        .long 0x1d
        .fill 102 - 0x64, 1, 0xcc
        .short 0x60
        .fill 160 - 104, 1, 0

        .text
        .globl fault_entry_stub, nmi_entry_stub
fault_entry_stub:
        ret
nmi_entry_stub:
        ret

        .bss
        .balign 4096
        .globl _head, page_table_area, image_end
_head:
        .skip 0x10000
page_table_area:
        .skip 0x20000
        .skip 0x1000
image_end:

        .section .note.GNU-stack, "", @progbits
