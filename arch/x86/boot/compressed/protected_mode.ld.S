// The protected-mode part of the image: one ELF64 link at address 0, so that an address in the link is an
// offset from _head. The image builder takes the bytes up to the end of .data as they lie here; nothing
// in the part carries an absolute address, so it runs wherever it is loaded and moved.
//
// Order (the heads, the moved copy and the image format rely on it): the heads, the packed payload, the
// code starting with relocated_start, read-only data, .data, then the zero-initialised span (starting with
// decomp_stack), page_table_area and one spare page.
#include "asm/boot_params_offsets.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(head32_start)

SECTIONS
{
    . = 0;
    // One output section, so that no alignment gap can open between the payload and relocated_start.
    .text : {
        KEEP(*(.head.text))
        KEEP(*(.payload))
        payload_end = .;
        KEEP(*(.text.relocated))
        KEEP(*(.text.cpu_check))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(8);
        image_memory_size = .;
        QUAD(image_end - _head)
    }

    // A PE section starts here, so on a section-alignment boundary. Its file bytes fill whole
    // file-alignment units and end with the load marker and the CRC trailer: a load cut short anywhere
    // before the trailer leaves the marker missing.
    . = ALIGN(0x1000);
    .data : {
        image_data_start = .;
        *(.data .data.*)
        . = ALIGN(. + IMAGE_TAIL_SIZE, 0x200) - IMAGE_TAIL_SIZE;
        image_load_marker = .;
        LONG(IMAGE_LOAD_MARKER)
        image_crc_trailer = .;
        LONG(0)
    }

    // Cleared at run time, never in the file: the one definition of the zero-initialised span.
    zero_init_start = .;
    // Its own output section, so that a larger alignment of other zero-initialised data cannot push the
    // stack away from the start of the span.
    .decomp_stack (NOLOAD) : { KEEP(*(.bss.decomp_stack)) }
    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
    }
    zero_init_end = .;
    .page_tables (NOLOAD) : {
        page_table_area = .;
        . = . + BOOT_PGT_SIZE;
        spare_page = .;
        . = . + 0x1000;
    }
    image_end = .;

    /DISCARD/ : {
        *(.note .note.*)
        *(.comment)
        *(.eh_frame .eh_frame_hdr)
        *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
    }
}

ASSERT(head32_start == 0, "head32_start must open the protected-mode part")
ASSERT(head64_start == 0x200, "head64_start must sit 0x200 bytes after head32_start")
ASSERT(relocated_start == payload_end, "relocated_start must directly follow the payload")
ASSERT(efi_handover64 == efi_handover32 + 0x200, "efi_handover64 must sit 0x200 bytes after efi_handover32")
ASSERT(decomp_stack == zero_init_start, "decomp_stack must open the zero-initialised data")
ASSERT((page_table_area & 0xfff) == 0, "page_table_area must be page-aligned")
ASSERT(zero_init_start == image_crc_trailer + 4 && (zero_init_start & 0x1ff) == 0,
       "the load marker and the CRC trailer must end the file bytes")
