/*
 * Turns what the kernel was handed into report lines, one section at a time. run_report_section
 * picks the function for a section, which reads the context and prints key=value lines. Addresses
 * taken from the boot data or the command line go through readable before they are followed here,
 * so a bad one gives a report line instead of a fault. The sections here keep no state between
 * calls and pass nothing to each other; print_summary repeats the main facts as text for people.
 */
#include "tests/kernel/sections.h"

#include "efi-stub/pci_option_roms.h"
#include "tests/kernel/cpu.h"
#include "tests/kernel/efi_data_report.h"
#include "tests/kernel/efi_map_report.h"
#include "tests/kernel/paging.h"
#include "tests/kernel/pci_report.h"
#include "tests/kernel/report.h"

namespace {

// A chain longer than this is taken to be a loop.
constexpr u32 SETUP_DATA_NODE_LIMIT = 64;
constexpr u64 RSDP_SIGNATURE_BYTES = 8;
// The ACPI 1.0 part of the structure, which every revision starts with; it includes the revision
// byte at offset 15.
constexpr u64 RSDP_V1_BYTES = 20;
constexpr u64 DUMP_LIMIT = 4096;

void report_where(const kernel_context& ctx) {
    report_hex("load", ctx.load_address);
    report_hex("entry", ctx.entry_address);
    // Stays the same wherever the kernel was loaded, unlike the two addresses above.
    report_hex("entry_offset", ctx.entry_address - ctx.load_address);
    report_hex("boot_params", ctx.boot_params_address);
    report_hex("entry.rflags", ctx.entry_rflags);
    report_hex("entry.idt_base", ctx.entry_idt_base);
    report_hex("entry.idt_limit", ctx.entry_idt_limit);
}

void report_header(const kernel_context& ctx) {
    // ctx.bp is not checked here or in the other sections: kernel_main leaves QEMU before the
    // first section when boot_params cannot be read.
    const boot_params& bp = *ctx.bp;
    const boot_header& h = bp.hdr;
    report_hex("hdr.setup_sector_count", h.setup_sector_count);
    report_hex("hdr.image_paragraphs", h.image_paragraphs);
    report_hex("hdr.video_mode_request", h.video_mode_request);
    report_hex("hdr.boot_signature", h.boot_signature);
    report_hex("hdr.header_magic", h.header_magic);
    report_hex("hdr.protocol_version", h.protocol_version);
    report_hex("hdr.loader_id", h.loader_id);
    report_hex("hdr.loader_flags", h.loader_flags);
    report_hex("hdr.entry32_address", h.entry32_address);
    report_hex("hdr.setup_heap_end", h.setup_heap_end);
    // Comes from the same helper that kernel_main uses, so it agrees with cmdline.addr.
    report_hex("hdr.cmdline_addr", boot_params_cmdline_address(bp));
    report_hex("hdr.initrd_limit", h.initrd_limit);
    report_hex("hdr.image_alignment", h.image_alignment);
    report_hex("hdr.relocatable", h.relocatable);
    report_hex("hdr.min_align_log2", h.min_align_log2);
    report_hex("hdr.image_flags", h.image_flags);
    report_hex("hdr.cmdline_max", h.cmdline_max);
    report_hex("hdr.packed_payload_offset", h.packed_payload_offset);
    report_hex("hdr.packed_payload_length", h.packed_payload_length);
    report_hex("hdr.setup_data_head", h.setup_data_head);
    report_hex("hdr.preferred_load_addr", h.preferred_load_addr);
    report_hex("hdr.inplace_size", h.inplace_size);
    report_hex("hdr.handover_entry_offset", h.handover_entry_offset);
    report_hex("hdr.info_block_offset", h.info_block_offset);
    report_hex("bp.mem_above_1m_kib", bp.mem_above_1m_kib);
    report_hex("bp.secure_boot_state", bp.secure_boot_state);
    report_hex("bp.uncleared_flag", bp.uncleared_flag);
    // The whole structure in memory order, which also covers the fields that have no line of their
    // own.
    report_bytes("bp.hex", &bp, sizeof(bp));
}

void report_command_line(const kernel_context& ctx) {
    report_hex("cmdline.addr", ctx.command_line_address);
    // Prints 0 both when no command line was given and when the copy hit an unmapped page;
    // cmdline.addr is 0 only in the first case.
    report_decimal("cmdline.mapped", ctx.command_line_mapped);
    if (ctx.command_line)
        report_text("cmdline", ctx.command_line, COMMAND_LINE_LIMIT);
}

void report_memory_map(const kernel_context& ctx) {
    const boot_params& bp = *ctx.bp;
    // The count is reported as handed over, while the loop uses a clamped one, so a count larger
    // than the array shows up here without a read past its end.
    report_decimal("e820.count", bp.e820_count);
    u32 count = bp.e820_count < E820_MAX_RANGES ? bp.e820_count : E820_MAX_RANGES;
    u64 usable = 0;
    for (u32 i = 0; i < count; ++i) {
        const e820_range& r = bp.e820_ranges[i];
        report_key key("e820.");
        key.append_decimal(i);
        // One line holds base, length and kind, the kind in decimal: "e820.0=0x0 0x9fc00 1".
        report_line_start(key.text());
        put_hex(r.range_base);
        put_char(' ');
        put_hex(r.range_length);
        put_char(' ');
        put_decimal(r.range_kind);
        report_line_end();
        // Sums the ranges as listed; an overlap would be counted twice.
        if (r.range_kind == E820_KIND_USABLE)
            usable += r.range_length;
    }
    report_hex("e820.usable_bytes", usable);
}

void report_screen(const kernel_context& ctx) {
    const screen_info& s = ctx.bp->screen_info;
    report_hex("screen.cursor_col", s.cursor_col);
    report_hex("screen.cursor_row", s.cursor_row);
    report_hex("screen.video_mode", s.video_mode);
    report_hex("screen.text_cols", s.text_cols);
    report_hex("screen.text_rows", s.text_rows);
    report_hex("screen.video_kind", s.video_kind);
    report_hex("screen.font_height", s.font_height);
    report_hex("screen.gfx_width", s.gfx_width);
    report_hex("screen.gfx_height", s.gfx_height);
    report_hex("screen.gfx_bpp", s.gfx_bpp);
    report_hex("screen.gfx_stride", s.gfx_stride);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Halves 1 and 0x80000000 give 0x180000000.
    report_hex("screen.gfx_base", (u64{s.gfx_base_hi} << 32) | s.gfx_base_lo);
    report_hex("screen.gfx_size", s.gfx_size);
    report_bytes("screen.hex", &s, sizeof(s));
}

void report_edid(const kernel_context& ctx) { report_bytes("edid.hex", &ctx.bp->edid_info, sizeof(edid_info)); }

void report_efi(const kernel_context& ctx) {
    const efi_boot_block& e = ctx.bp->efi_boot_block;
    // The field needs no terminator, because its size bounds the read.
    report_text("efi.signature", e.loader_signature, sizeof(e.loader_signature));
    report_hex("efi.system_table", (u64{e.system_table_hi} << 32) | e.system_table_lo);
    report_hex("efi.memory_map", (u64{e.memory_map_hi} << 32) | e.memory_map_lo);
    report_hex("efi.memory_map_size", e.memory_map_size);
    report_hex("efi.descriptor_bytes", e.descriptor_bytes);
    report_hex("efi.descriptor_rev", e.descriptor_rev);
}

// setup.N.rom.vendor, .devid, .length and .crc32 (of the image bytes), when the node is long enough for the
// record and the length it names.
void report_pci_rom(const report_key& prefix, const setup_data& node) {
    // item_len counts the bytes after the setup_data header, so the record's own size is compared
    // without that header.
    constexpr u64 RECORD_TAIL = sizeof(pci_rom_record) - sizeof(setup_data);
    if (node.item_len < RECORD_TAIL)
        return;
    const auto& rom = reinterpret_cast<const pci_rom_record&>(node);
    report_hex(report_key(prefix.text()).append(".rom.vendor").text(), rom.vendor);
    report_hex(report_key(prefix.text()).append(".rom.devid").text(), rom.devid);
    report_hex(report_key(prefix.text()).append(".rom.length").text(), rom.rom_length);
    // The image starts right behind the record. Subtracting on the right cannot wrap, as item_len
    // was found to be at least RECORD_TAIL, whereas adding the tail to an untrusted rom_length
    // could. With a tail of 40 and an item_len of 100, images of up to 60 bytes get a CRC.
    if (rom.rom_length <= node.item_len - RECORD_TAIL)
        report_hex(report_key(prefix.text()).append(".rom.crc32").text(), crc32(&rom + 1, rom.rom_length));
}

// An unmapped node ends the walk (its chain_next cannot be read); a chain longer than the limit ends with
// setup.unfinished = the next address.
void report_setup_data(const kernel_context& ctx) {
    u64 address = ctx.bp->hdr.setup_data_head;
    u32 count = 0;
    while (address && count < SETUP_DATA_NODE_LIMIT) {
        report_key prefix("setup.");
        // Counted before the node is read, so an unmapped node has a number and is included in
        // setup.count.
        prefix.append_decimal(count++);
        report_hex(report_key(prefix.text()).append(".addr").text(), address);
        auto node = static_cast<const setup_data*>(readable(address, sizeof(setup_data)));
        if (!node) {
            report_decimal(report_key(prefix.text()).append(".mapped").text(), 0);
            // Clearing the address keeps setup.unfinished for chains that ran into the node limit.
            address = 0;
            break;
        }
        report_hex(report_key(prefix.text()).append(".kind").text(), node->item_kind);
        report_hex(report_key(prefix.text()).append(".len").text(), node->item_len);
        // A node without content has nothing to check and counts as mapped; its CRC is 0.
        bool content_mapped = node->item_len == 0 || readable(address + sizeof(setup_data), node->item_len);
        report_decimal(report_key(prefix.text()).append(".mapped").text(), content_mapped);
        if (content_mapped)
            report_hex(report_key(prefix.text()).append(".crc32").text(), crc32(node->item_bytes, node->item_len));
        if (content_mapped && node->item_kind == SETUP_KIND_PCI_ROM)
            report_pci_rom(prefix, *node);
        // The header is known to be mapped even when the content is not, so the walk can go on
        // past such a node. A chain that loops back stops after 64 nodes with a non-zero address
        // left over.
        address = node->chain_next;
    }
    report_decimal("setup.count", count);
    if (address)
        report_hex("setup.unfinished", address);
}

void report_initrd(const kernel_context& ctx) {
    const boot_params& bp = *ctx.bp;
    // Each value is split between the header's low half and a high half in boot_params, so that an
    // initrd above 4 GiB is found as well.
    u64 address = (u64{bp.initrd_addr_hi} << 32) | bp.hdr.initrd_addr_lo;
    u64 size = (u64{bp.initrd_size_hi} << 32) | bp.hdr.initrd_size_lo;
    report_hex("initrd.addr", address);
    report_hex("initrd.size", size);
    // Without an initrd the two lines above are all that is printed. Otherwise the whole range
    // must be mapped before the CRC reads it.
    if (address && size) {
        const void* bytes = readable(address, size);
        report_decimal("initrd.mapped", bytes != nullptr);
        if (bytes)
            report_hex("initrd.crc32", crc32(bytes, size));
    }
}

void report_acpi(const kernel_context& ctx) {
    u64 rsdp = ctx.bp->rsdp_address;
    report_hex("rsdp", rsdp);
    if (!rsdp)
        return;
    auto bytes = static_cast<const u8*>(readable(rsdp, RSDP_V1_BYTES));
    report_decimal("rsdp.mapped", bytes != nullptr);
    if (!bytes)
        return;
    // The signature has no NUL of its own, so the length of 8 ends it. It is printed as found and
    // not compared, leaving the verdict to whoever reads the report.
    report_text("rsdp.signature", reinterpret_cast<const char*>(bytes), RSDP_SIGNATURE_BYTES);
    report_hex("rsdp.revision", bytes[15]);
}

// Besides the control registers, this answers kprobe=ADDR[,...] with one line per address: 0 when
// unmapped, else 1 and the leaf size. For kprobe=4096 under a 2 MiB leaf the line is
// "probe.0x1000=1 0x200000". The probed address is only looked up, never read.
void report_paging(const kernel_context& ctx) {
    report_hex("cr0", read_cr0());
    report_hex("cr3", read_cr3());
    report_hex("cr4", read_cr4());
    report_hex("efer", read_msr(MSR_EFER));
    report_decimal("la57", (read_cr4() & CR4_LA57) != 0);
    report_decimal("paging.levels", static_cast<u64>(paging_levels()));
    u64 length;
    const char* list = command_line_option(ctx, "kprobe", &length);
    // length has no value until command_line_option fills it in, so list is tested first.
    while (list && length) {
        u64 item = 0;
        while (item < length && list[item] != ',')
            ++item;
        u64 address;
        // An item that is not a number, an empty one included, is skipped without a line, and the
        // walk goes on with the next.
        if (parse_number(list, item, &address)) {
            page_lookup found = look_up_page(address);
            report_key key("probe.");
            key.append_hex(address);
            report_line_start(key.text());
            put_decimal(found.mapped);
            if (found.mapped) {
                put_char(' ');
                put_hex(found.leaf_size);
            }
            report_line_end();
        }
        // Steps over the item and then over its comma, if one is left. For "1,2" the length goes
        // from 3 to 2 to 1; a trailing comma brings it to 0 and ends the loop.
        list += item;
        length -= item;
        if (length) {
            ++list;
            --length;
        }
    }
}

enum class range_report : u8 { crc, dump, dirty };

// The 8-byte-aligned words of [bytes, bytes + size) that equal word.
u64 count_words(const void* bytes, u64 size, u64 word) {
    auto* words = static_cast<const u64*>(bytes);
    u64 count = 0;
    // A tail shorter than 8 bytes is left out: a size of 20 compares two words.
    for (u64 i = 0; i < size / 8; ++i)
        count += words[i] == word;
    return count;
}

// kcrc=ADDR+LEN[,...]: the CRC-32 of each range; kdump=ADDR+LEN[,...]: its bytes in hex (at most 4 KiB);
// kdirty=ADDR+LEN[,...] with kword=WORD: how many of its aligned 8-byte words still hold WORD, the pattern a
// loader left in memory before the boot. Each says "unmapped" for a range that is not wholly mapped; a longer
// dump says "too long".
void report_ranges(const kernel_context& ctx, const char* option, const char* prefix, range_report kind) {
    u64 word = 0;
    // Only the dirty kind needs a pattern. When kword is absent or not a number, it prints no
    // lines at all instead of counting against 0.
    if (kind == range_report::dirty) {
        u64 word_length;
        const char* word_text = command_line_option(ctx, "kword", &word_length);
        if (!word_text || !parse_number(word_text, word_length, &word))
            return;
    }
    u64 length;
    const char* list = command_line_option(ctx, option, &length);
    while (list && length) {
        u64 item = 0;
        while (item < length && list[item] != ',')
            ++item;
        // Finds the "+" within this item only. Without one, plus ends up equal to item and the
        // item is skipped below.
        u64 plus = 0;
        while (plus < item && list[plus] != '+')
            ++plus;
        u64 address, size;
        // In "0x1000+16" item is 9 and plus is 6, so the address takes 6 characters and the size 9
        // - 6 - 1 = 2. A missing size has length 0, which parse_number rejects.
        if (plus < item && parse_number(list, plus, &address) &&
            parse_number(list + plus + 1, item - plus - 1, &size)) {
            // The key is built from the parsed numbers, not from the text as typed: "4096+16"
            // under kcrc is reported as "crc.0x1000+0x10". A test has to look for the hex form.
            report_key key(prefix);
            key.append_hex(address).append("+").append_hex(size);
            const void* bytes = readable(address, size);
            // Tested before the kind and the size, because the branches below read the bytes. A
            // long dump of unmapped memory therefore says "unmapped", not "too long". Only dumps
            // have a size limit; the CRC and the word count print a single number however long the
            // range is.
            if (!bytes)
                report_text(key.text(), "unmapped", 8);
            else if (kind == range_report::dirty)
                report_hex(key.text(), count_words(bytes, size, word));
            else if (kind == range_report::dump && size > DUMP_LIMIT)
                report_text(key.text(), "too long", 8);
            else if (kind == range_report::dump)
                report_bytes(key.text(), bytes, size);
            else
                report_hex(key.text(), crc32(bytes, size));
        }
        list += item;
        length -= item;
        if (length) {
            ++list;
            --length;
        }
    }
}

}  // namespace

const char* report_section_name(report_section section) {
    // There is no default label, so a compiler with -Wswitch warns when a section is added to the
    // enum but not here. run_report_section follows the same pattern, and a new section needs a
    // case in both.
    switch (section) {
    case report_section::where:
        return "where";
    case report_section::header:
        return "header";
    case report_section::command_line:
        return "command_line";
    case report_section::memory_map:
        return "memory_map";
    case report_section::screen:
        return "screen";
    case report_section::edid:
        return "edid";
    case report_section::efi:
        return "efi";
    case report_section::efi_memory_map:
        return "efi_memory_map";
    case report_section::efi_data:
        return "efi_data";
    case report_section::setup_data:
        return "setup_data";
    case report_section::initrd:
        return "initrd";
    case report_section::acpi:
        return "acpi";
    case report_section::pci:
        return "pci";
    case report_section::paging:
        return "paging";
    case report_section::memory:
        return "memory";
    case report_section::count:
        break;
    }
    // Reached for count and for a value outside the enum, so the caller gets a printable string
    // and never null.
    return "?";
}

void run_report_section(report_section section, const kernel_context& ctx) {
    switch (section) {
    case report_section::where:
        return report_where(ctx);
    case report_section::header:
        return report_header(ctx);
    case report_section::command_line:
        return report_command_line(ctx);
    case report_section::memory_map:
        return report_memory_map(ctx);
    case report_section::screen:
        return report_screen(ctx);
    case report_section::edid:
        return report_edid(ctx);
    case report_section::efi:
        return report_efi(ctx);
    case report_section::efi_memory_map:
        return report_efi_memory_map(ctx);
    case report_section::efi_data:
        return report_efi_data(ctx);
    case report_section::setup_data:
        return report_setup_data(ctx);
    case report_section::initrd:
        return report_initrd(ctx);
    case report_section::acpi:
        return report_acpi(ctx);
    case report_section::pci:
        return report_pci_bridges(ctx);
    case report_section::paging:
        return report_paging(ctx);
    case report_section::memory:
        // One section serves three options, in a fixed order. An option that is absent prints
        // nothing, so the section may consist of its heading line alone.
        report_ranges(ctx, "kcrc", "crc.", range_report::crc);
        report_ranges(ctx, "kdump", "dump.", range_report::dump);
        return report_ranges(ctx, "kdirty", "dirty.", range_report::dirty);
    case report_section::count:
        return;
    }
}

// These lines lack the report prefix, so a reader that picks out prefixed lines passes over them.
// Like the sections, it relies on ctx.bp being set.
void print_summary(const kernel_context& ctx) {
    const boot_params& bp = *ctx.bp;
    put_text("\nOrvek test kernel\n  running at ");
    put_hex(ctx.load_address);
    put_text(" (entered at +");
    put_hex(ctx.entry_address - ctx.load_address);
    put_text("), ");
    put_decimal(static_cast<u64>(paging_levels()));
    put_text("-level paging, boot_params at ");
    put_hex(ctx.boot_params_address);
    put_text("\n  command line: ");
    if (ctx.command_line) {
        put_char('"');
        // Escaped as in the report, so control characters in the command line cannot disturb the
        // terminal.
        put_escaped(ctx.command_line, COMMAND_LINE_LIMIT);
        put_char('"');
    } else {
        put_text("none");
    }
    u64 usable = 0;
    // Same clamp and sum as in report_memory_map, worked out again because the sections hand
    // nothing on. The range count printed below is the unclamped one.
    u32 count = bp.e820_count < E820_MAX_RANGES ? bp.e820_count : E820_MAX_RANGES;
    for (u32 i = 0; i < count; ++i)
        if (bp.e820_ranges[i].range_kind == E820_KIND_USABLE)
            usable += bp.e820_ranges[i].range_length;
    put_text("\n  memory map: ");
    put_decimal(bp.e820_count);
    put_text(" ranges, ");
    // Rounds down to whole MiB: 0x7fe9fc00 usable bytes print as 2046.
    put_decimal(usable >> 20);
    put_text(" MiB usable\n  RSDP: ");
    put_hex(bp.rsdp_address);
    put_text("\n");
}
