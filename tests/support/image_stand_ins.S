// Host stand-ins for what the image link provides to the legacy road's logic: the layout symbols, the
// paging trampoline's block and the interrupt entry stubs. The layout follows the image's order: code and
// data, then page_table_area and one spare page, which ends the image.

#include "asm/boot_params_offsets.h"

        .section .rodata
        .globl trampoline_block
        .balign 16
trampoline_block:
        // Code bytes recognisable in a copy; the fix-up field holds the return path's offset.
        .fill TRAMPOLINE_FIXUP_FIELD, 1, 0xcc
        .long TRAMPOLINE_RETURN_PATH
        .fill TRAMPOLINE_FIXUP_WORD - TRAMPOLINE_FIXUP_FIELD - 4, 1, 0xcc
        .short TRAMPOLINE_FIXUP_FIELD
        .fill TRAMPOLINE_BLOCK_SIZE - TRAMPOLINE_FIXUP_WORD - 2, 1, 0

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
        .skip BOOT_PGT_SIZE
        .skip PAGE_SIZE_4K
image_end:

        .section .note.GNU-stack, "", @progbits
