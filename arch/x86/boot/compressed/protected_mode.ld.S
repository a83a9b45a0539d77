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
    . = ALIGN(PE_SECTION_ALIGNMENT);
    .data : {
        image_data_start = .;
        *(.data .data.*)
        . = ALIGN(. + IMAGE_TAIL_SIZE, PE_FILE_ALIGNMENT) - IMAGE_TAIL_SIZE;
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
        . = ALIGN(PAGE_SIZE_4K);
    }
    zero_init_end = .;
    .page_tables (NOLOAD) : {
        page_table_area = .;
        . = . + BOOT_PGT_SIZE;
        spare_page = .;
        . = . + PAGE_SIZE_4K;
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
ASSERT(head64_start == HEAD64_OFFSET, "head64_start must sit at its fixed distance after head32_start")
ASSERT(relocated_start == payload_end, "relocated_start must directly follow the payload")
ASSERT(efi_handover64 == efi_handover32 + HANDOVER64_DISTANCE,
       "efi_handover64 must sit at its fixed distance after efi_handover32")
ASSERT(decomp_stack == zero_init_start, "decomp_stack must open the zero-initialised data")
ASSERT((page_table_area & (PAGE_SIZE_4K - 1)) == 0, "page_table_area must be page-aligned")
ASSERT(zero_init_start == image_crc_trailer + CRC_TRAILER_SIZE && (zero_init_start & (PE_FILE_ALIGNMENT - 1)) == 0,
       "the load marker and the CRC trailer must end the file bytes")
