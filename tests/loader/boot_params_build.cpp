// The part of boot_params that does not depend on what is being booted: memory map, command line,
// setup_data nodes, initrd, RSDP and the fake UEFI hand-over, and the garbage that exercises sanitising.
#include "tests/kernel/report.h"
#include "tests/loader/loader.h"

namespace {

// Fills in a boot_params record in a fixed order: clear it, lay optional garbage over it, then
// write header and fields so that real values replace the garbage. The helpers add the memory map,
// the setup_data chain, a fake EFI system table and an RSDP in low memory, each driven by
// loader_options or the multiboot record. Command line, nodes and EFI tables live in static
// page-aligned buffers, and the record holds only their 32-bit addresses. That memory must
// therefore stay intact until the booted code has read it. Bad options end in loader_refuse.
constexpr u8 LOADER_ID_UNDEFINED = 0xff;
constexpr u8 VGA_TEXT_MODE = 3;
constexpr u16 VGA_FONT_HEIGHT = 16;
constexpr u32 SETUP_AREA_BYTES = 0x10000;
constexpr u32 BIOS_EBDA_SEGMENT = 0x40e;
constexpr u32 EBDA_RSDP_OFFSET = 0x40;
// Segment 0x41 starts at address 0x410, the first paragraph past the word at 0x40e that holds the
// segment; a BIOS without an EBDA leaves a smaller value such as 0.
constexpr u32 EBDA_SEGMENT_MIN = 0x41;

// The extra byte holds the terminator; the copy loop has no bound of its own and relies on the
// text being at most LOADER_COMMAND_LINE_MAX long.
alignas(4096) char handed_command_line[LOADER_COMMAND_LINE_MAX + 1];
alignas(4096) u8 setup_area[SETUP_AREA_BYTES];
alignas(4096) u8 efi_area[4096];

// Published GUIDs, in their in-memory byte order.
constexpr u8 GUID_ACPI20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr u8 GUID_ACPI10[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
constexpr u8 GUID_SMBIOS3[16] = {0x44, 0x15, 0xfd, 0xf2, 0x94, 0x97, 0x2c, 0x4a,
                                 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94};
constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
// The 64-bit and 32-bit system tables put the same two fields at different offsets, because the
// pointers and handles before them differ in width.
constexpr u32 EFI64_TABLE_COUNT = 0x68, EFI64_TABLE_POINTER = 0x70;
constexpr u32 EFI32_TABLE_COUNT = 0x40, EFI32_TABLE_POINTER = 0x44;
// From here 0xf00 bytes of efi_area remain, room for 160 entries of 24 bytes or 192 of 20.
constexpr u32 EFI_CONFIG_OFFSET = 0x100;

// Little-endian and byte by byte, so p needs no alignment: 36 is stored as 24 00 00 00 in hex.
void put_u32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}
void put_u64(u8* p, u64 v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}

bool kept_by_sanitising(u32 offset) {
    // Each range is half-open: the byte at keep_offset + keep_length is no longer kept.
    for (const boot_params_keep_range& r : boot_params_keep_list)
        if (offset >= r.keep_offset && offset < r.keep_offset + r.keep_length)
            return true;
    return false;
}

// Non-zero in every byte, so that any byte sanitising forgets shows.
void fill_garbage(boot_params& bp) {
    u8* bytes = reinterpret_cast<u8*>(&bp);
    // The final | 1 makes every value odd and so never zero: byte 0 gets 0x5b, byte 1 gets 0x67.
    // Kept bytes are skipped and stay at the zero the caller wrote.
    for (u32 i = 0; i < sizeof(bp); ++i)
        if (!kept_by_sanitising(i))
            bytes[i] = static_cast<u8>((i * 13 + 0x5a) | 1);
}

void take_memory_map(boot_params& bp, const multiboot_info& mbi) {
    if (mbi.flags & MULTIBOOT_INFO_MEMORY)
        bp.mem_above_1m_kib = mbi.mem_upper_kib;
    if (!(mbi.flags & MULTIBOOT_INFO_MEMORY_MAP))
        return;
    u32 offset = 0;
    u32 n = 0;
    // A range is read only if a whole one fits in what is left of the map; ranges past
    // E820_MAX_RANGES are dropped.
    while (offset + sizeof(multiboot_memory_range) <= mbi.mmap_length && n < E820_MAX_RANGES) {
        auto r = reinterpret_cast<const multiboot_memory_range*>(mbi.mmap_addr + offset);
        bp.e820_ranges[n++] = {r->base, r->length, r->kind};
        // The size field does not count its own 4 bytes, so an entry with size 20 moves the offset
        // by 24.
        offset += r->size + 4;
    }
    bp.e820_count = static_cast<u8>(n);
}

// Content byte i of a loader-made node; the harness computes the same bytes.
u8 setup_pattern(u32 kind, u32 i) { return static_cast<u8>(kind + i * 7); }

void build_setup_chain(boot_params& bp, const loader_options& o) {
    u32 used = 0;
    setup_data* previous = nullptr;
    for (u32 n = 0; n < o.setup_count; ++n) {
        // 16 bytes of node header plus the content, rounded up to 16 so that the next node stays
        // aligned: 5 content bytes give 36 & ~15 = 32.
        u32 size = (16 + o.setup_len[n] + 15) & ~15u;
        if (used + size > SETUP_AREA_BYTES)
            loader_refuse("setup= nodes exceed 64 KiB");
        auto node = reinterpret_cast<setup_data*>(setup_area + used);
        node->chain_next = 0;
        node->item_kind = o.setup_kind[n];
        node->item_len = o.setup_len[n];
        for (u32 i = 0; i < o.setup_len[n]; ++i)
            node->item_bytes[i] = setup_pattern(o.setup_kind[n], i);
        // The first node hangs off the header, each later one off its predecessor; chain_next was
        // zeroed above, so the last node ends the list.
        if (previous)
            previous->chain_next = reinterpret_cast<u32>(node);
        else
            bp.hdr.setup_data_head = reinterpret_cast<u32>(node);
        previous = node;
        report_key key("setup.");
        key.append_decimal(n);
        report_hex(key.text(), reinterpret_cast<u32>(node));
        used += size;
    }
    // Placed by QEMU, possibly above 4 GiB where the loader cannot write: its own chain_next ends the chain.
    if (!o.setup_at)
        return;
    if (previous)
        previous->chain_next = o.setup_at;
    else
        bp.hdr.setup_data_head = o.setup_at;
}

void build_fake_efi(boot_params& bp, const loader_options& o) {
    efi_boot_block& block = bp.efi_boot_block;
    // The signature, the entry size and the table offsets must all follow efi_bits, since the
    // reader picks its table layout by the signature.
    const char* signature = o.efi_bits == 64 ? EFI_LOADER_SIGNATURE_64 : EFI_LOADER_SIGNATURE_32;
    for (int i = 0; i < 4; ++i)
        block.loader_signature[i] = signature[i];
    u8* system_table = efi_area;
    u8* config = efi_area + EFI_CONFIG_OFFSET;
    put_u64(system_table, EFI_SYSTEM_TABLE_SIGNATURE);
    // A 16-byte GUID followed by a pointer of 8 or 4 bytes, without padding between entries.
    u32 entry_bytes = o.efi_bits == 64 ? 24 : 20;
    for (u32 n = 0; n < o.efi_count; ++n) {
        u8* entry = config + n * entry_bytes;
        // Any kind other than the two ACPI ones gets the SMBIOS3 GUID.
        const u8* guid = o.efi_kind[n] == efi_entry_kind::acpi20   ? GUID_ACPI20
                         : o.efi_kind[n] == efi_entry_kind::acpi10 ? GUID_ACPI10
                                                                   : GUID_SMBIOS3;
        for (int i = 0; i < 16; ++i)
            entry[i] = guid[i];
        if (o.efi_bits == 64)
            put_u64(entry + 16, o.efi_table[n]);
        else
            put_u32(entry + 16, static_cast<u32>(o.efi_table[n]));
    }
    if (o.efi_bits == 64) {
        put_u64(system_table + EFI64_TABLE_COUNT, o.efi_count);
        put_u64(system_table + EFI64_TABLE_POINTER, reinterpret_cast<u32>(config));
    } else {
        put_u32(system_table + EFI32_TABLE_COUNT, o.efi_count);
        put_u32(system_table + EFI32_TABLE_POINTER, reinterpret_cast<u32>(config));
    }
    // The table lies in the loader's own 32-bit memory, so the high half is zero.
    block.system_table_lo = reinterpret_cast<u32>(system_table);
    block.system_table_hi = 0;
    report_hex("efi.system_table", reinterpret_cast<u32>(system_table));
}

// A pointer to a fixed low address, laundered so the compiler does not treat it as a null-page access.
template <typename T>
T* low_memory(u32 address) {
    asm("" : "+r"(address));
    return reinterpret_cast<T*>(address);
}

// The sum wraps modulo 256, which is what the RSDP checksums are defined on.
u8 byte_sum(const u8* p, u32 n) {
    u8 sum = 0;
    for (u32 i = 0; i < n; ++i)
        sum = static_cast<u8>(sum + p[i]);
    return sum;
}

// A valid RSDP at the start of the EBDA, where the BIOS scan looks before the BIOS area.
void plant_ebda_rsdp(u32 revision) {
    u32 segment = *low_memory<const volatile u16>(BIOS_EBDA_SEGMENT);
    if (segment < EBDA_SEGMENT_MIN)
        loader_refuse("ebda_rsdp= without an EBDA");
    // A real-mode segment counts 16-byte paragraphs: segment 0x9fc0 gives 0x9fc00 + 0x40 =
    // 0x9fc40, on the 16-byte boundary the RSDP scan steps by.
    u8* p = low_memory<u8>(segment * 16 + EBDA_RSDP_OFFSET);
    const char signature[] = "RSD PTR ORVEK ";
    for (int i = 0; i < 36; ++i)
        p[i] = 0;
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<u8>(signature[i]);
    // The OEM id is the tail of the same string and starts at byte 9, because byte 8 is the first
    // checksum.
    for (int i = 0; i < 6; ++i)
        p[9 + i] = static_cast<u8>(signature[8 + i]);
    p[15] = static_cast<u8>(revision);
    put_u32(p + 20, 36);
    // Both checksum bytes are still zero while they are summed, so the negated sum brings the
    // total to 0 modulo 256: a sum of 0x2c stores 0xd4. This one must come before the extended
    // checksum, whose 36 bytes include byte 8.
    p[8] = static_cast<u8>(-byte_sum(p, 20));
    p[32] = static_cast<u8>(-byte_sum(p, 36));
    report_hex("ebda_rsdp", reinterpret_cast<u32>(p));
}

}  // namespace

void build_boot_params(boot_params& bp, const loader_options& o, const multiboot_info& mbi,
                       const boot_header* image_header) {
    u8* bytes = reinterpret_cast<u8*>(&bp);
    for (u32 i = 0; i < sizeof(bp); ++i)
        bytes[i] = 0;
    // Garbage has to go in before any real field, or it would overwrite them; the flag is set
    // after the fill so that it holds exactly 1.
    if (o.garbage) {
        fill_garbage(bp);
        bp.uncleared_flag = 1;
    }
    // The whole header is copied over whatever lies there, and the flag is ORed in to keep the
    // image's own bits. Kernel mode passes null and gets only the fields set here; the others stay
    // zero or garbage.
    if (image_header) {
        bp.hdr = *image_header;
        bp.hdr.loader_flags |= LOADER_FLAG_LOADED_HIGH;
    } else {
        bp.hdr.header_magic = BOOT_HEADER_MAGIC;
        bp.hdr.protocol_version = BOOT_PROTOCOL_VERSION;
        bp.hdr.loader_flags = LOADER_FLAG_LOADED_HIGH;
        bp.hdr.cmdline_max = LOADER_COMMAND_LINE_MAX - 1;
    }
    bp.hdr.loader_id = LOADER_ID_UNDEFINED;
    // All addresses handed over here are 32-bit, so leftover garbage in the high halves would turn
    // them into addresses above 4 GiB.
    bp.cmdline_addr_hi = 0;
    bp.initrd_addr_hi = 0;
    bp.initrd_size_hi = 0;
    bp.rsdp_address = o.rsdp;
    // Must precede build_setup_chain, which writes the head only when there is a node; otherwise
    // an old value would be followed as a pointer.
    bp.hdr.setup_data_head = 0;
    take_memory_map(bp, mbi);
    // Zero columns leaves screen_info as the clearing or the garbage made it.
    if (o.screen_cols) {
        // The text mode the BIOS left (mode 3 on colour VGA), as a real-mode setup would describe it.
        bp.screen_info.video_mode = VGA_TEXT_MODE;
        bp.screen_info.text_cols = static_cast<u8>(o.screen_cols);
        bp.screen_info.text_rows = static_cast<u8>(o.screen_rows);
        bp.screen_info.video_kind = VIDEO_KIND_VGA_TEXT;
        bp.screen_info.font_height = VGA_FONT_HEIGHT;
    }

    if (o.command_line) {
        u32 n = 0;
        while (o.command_line[n]) {
            handed_command_line[n] = o.command_line[n];
            ++n;
        }
        handed_command_line[n] = 0;
        bp.hdr.cmdline_addr_lo = reinterpret_cast<u32>(handed_command_line);
    } else {
        bp.hdr.cmdline_addr_lo = 0;
    }
    report_hex("cmdline_addr", bp.hdr.cmdline_addr_lo);

    // Index 0 means no initrd, as module 0 is the image or kernel itself.
    if (o.initrd_module) {
        loaded_module m = module_at(o.initrd_module);
        bp.hdr.initrd_addr_lo = reinterpret_cast<u32>(m.bytes);
        bp.hdr.initrd_size_lo = m.size;
    }
    build_setup_chain(bp, o);
    if (o.efi_bits)
        build_fake_efi(bp, o);
    // Revision 0 is a valid request, so a negative value stands for none.
    if (o.ebda_rsdp_revision >= 0)
        plant_ebda_rsdp(static_cast<u32>(o.ebda_rsdp_revision));
    report_hex("boot_params", reinterpret_cast<u32>(&bp));
}
