// VBE modes: the probe that lists text and linear-framebuffer modes, the set operation that fills the
// graphics fields of screen_info, and the display's EDID.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video_adapters.h"

constinit vbe_buffers setup_vbe{};

namespace {

constexpr u16 VBE_HIGHEST_MODE = 0x1ff;
constexpr u16 VBE_LIST_END = 0xffff;
constexpr u16 VBE_VERSION_MODES = 0x0102;
constexpr u16 VBE_VERSION_DDC = 0x0200;
constexpr u8 MEMORY_MODEL_PACKED = 4;
constexpr u8 MEMORY_MODEL_DIRECT = 6;
// The graphics bit is in the mask but not in TEXT_ATTRS, so it must be clear for text. Attributes
// 0x0f mask to 0x05 and count as text; 0x9b masks to 0x11 and does not.
constexpr u16 TEXT_MASK = VBE_MODE_ATTR_SUPPORTED | VBE_MODE_ATTR_BIOS_OUTPUT | VBE_MODE_ATTR_GRAPHICS;
constexpr u16 TEXT_ATTRS = VBE_MODE_ATTR_SUPPORTED | VBE_MODE_ATTR_BIOS_OUTPUT;
constexpr u16 GRAPHICS_ATTRS =
    VBE_MODE_ATTR_SUPPORTED | VBE_MODE_ATTR_COLOUR | VBE_MODE_ATTR_GRAPHICS | VBE_MODE_ATTR_LINEAR;

bool is_text(u16 attributes) { return (attributes & TEXT_MASK) == TEXT_ATTRS; }
bool is_linear_graphics(u16 attributes) { return (attributes & GRAPHICS_ATTRS) == GRAPHICS_ATTRS; }

bios_register_block vbe_in(u16 function) {
    bios_register_block in;
    clear_register_block(in);
    in.set_ax(function);
    return in;
}

// 0x4F01 into setup_vbe.vbe_mode_block; false unless the BIOS answers 0x004F.
bool query_mode(u16 mode) {
    // Cleared first, so fields the BIOS leaves alone read as 0 and not as those of the mode
    // queried before.
    setup_vbe.vbe_mode_block = {};
    bios_register_block in = vbe_in(0x4f01), out;
    in.set_cx(mode);
    in.set_di(setup_offset(&setup_vbe.vbe_mode_block));
    bios_call(BIOS_VIDEO, &in, &out);
    return out.ax() == VBE_OK;
}

// Reads the mode block left by the query in vesa_card_set, so no other query_mode may run between
// that query and this call.
void store_graphics_fields() {
    screen_info& si = setup_boot_params.screen_info;
    const vbe_mode_info& m = setup_vbe.vbe_mode_block;
    si.video_kind = VIDEO_KIND_VESA_LFB;
    si.vbe_mode_attrs = m.attributes;
    si.gfx_stride = m.bytes_per_scan_line;
    si.gfx_width = m.x_resolution;
    si.gfx_height = m.y_resolution;
    si.gfx_bpp = m.bits_per_pixel;
    si.gfx_page_count = m.image_pages;
    si.gfx_base_lo = m.phys_base;
    si.red_bits = m.red_size;
    si.red_shift = m.red_position;
    si.green_bits = m.green_size;
    si.green_shift = m.green_position;
    si.blue_bits = m.blue_size;
    si.blue_shift = m.blue_position;
    si.spare_bits = m.rsvd_size;
    si.spare_shift = m.rsvd_position;
    // Passed on in the controller's 64 KiB units: 256 means 16 MiB.
    si.gfx_size = setup_vbe.vbe_controller_block.total_memory;

    // Up to 8 bits per pixel the colours come from a palette, so the sizes describe the DAC
    // instead: 6 bits, unless it can be switched and the BIOS accepts the request for 8.
    if (m.bits_per_pixel <= 8) {
        u8 width = 6;
        if (setup_vbe.vbe_controller_block.capabilities & 1) {
            bios_register_block in = vbe_in(0x4f08), out;  // DAC to 8 bits
            in.set_bl(0);
            in.set_bh(8);
            bios_call(BIOS_VIDEO, &in, &out);
            if (out.ax() == VBE_OK)
                width = out.bh();
        }
        si.red_bits = si.green_bits = si.blue_bits = si.spare_bits = width;
        si.red_shift = si.green_shift = si.blue_shift = si.spare_shift = 0;
    }

    bios_register_block in = vbe_in(0x4f0a), out;  // protected-mode interface
    in.set_bx(0);
    bios_call(BIOS_VIDEO, &in, &out);
    // When the BIOS offers no such interface, the segment and offset fields are left as they were.
    if (out.ax() == VBE_OK) {
        si.vbe_pm_segment = out.es;
        si.vbe_pm_offset = out.di();
    }
}

}  // namespace

// Builds the list directly on the heap and returns its length. It also fills the controller block,
// which store_graphics_fields and read_edid_block use later.
int vesa_card_probe() {
    setup_heap_align();
    video_mode_entry* list = static_cast<video_mode_entry*>(setup_pointer(setup_heap.setup_heap_next));
    setup_video.video_card_table[1].card_modes = list;

    bios_register_block in = vbe_in(0x4f00), out;
    in.set_di(setup_offset(&setup_vbe.vbe_controller_block));
    bios_call(BIOS_VIDEO, &in, &out);
    const vbe_controller_info& c = setup_vbe.vbe_controller_block;
    if (out.ax() != VBE_OK || c.signature[0] != 'V' || c.signature[1] != 'E' || c.signature[2] != 'S' ||
        c.signature[3] != 'A' || c.version < VBE_VERSION_MODES)
        return 0;

    // The list is firmware data: the walk ends at the end marker or at the end of its segment, whichever
    // comes first, and never reads a word across the 64 KiB boundary.
    const u16 segment = c.mode_list_segment;
    int added = 0;
    // The offset is 32 bits wide so that it can pass the limit: 0xfffe plus 2 is 0x10000 and ends
    // the loop, where a u16 would wrap to 0 and go round again.
    for (u32 offset = c.mode_list_offset; offset <= 0xfffe; offset += 2) {
        const u16 mode = far_read16(segment, static_cast<u16>(offset));
        if (mode == VBE_LIST_END)
            break;
        // A full heap ends the walk, and the modes found so far stay usable. The check also
        // ensures that the take below has room.
        if (setup_heap_free() < static_cast<i32>(sizeof(video_mode_entry)))
            break;
        // Staying at or below 0x1ff keeps the listed ids within 0x200 to 0x3ff, the range the card
        // table gives to VESA.
        if (mode > VBE_HIGHEST_MODE || !query_mode(mode))
            continue;
        const vbe_mode_info& m = setup_vbe.vbe_mode_block;
        // Depth starts at 0, which marks text, and the empty text branch below leaves it so; only
        // linear graphics modes get a depth.
        video_mode_entry entry = {static_cast<u16>(mode + VESA_MODE_BASE), m.x_resolution, m.y_resolution, 0};
        if (is_text(m.attributes)) {
        } else if (is_linear_graphics(m.attributes) &&
                   (m.memory_model == MEMORY_MODEL_PACKED || m.memory_model == MEMORY_MODEL_DIRECT) && m.planes == 1) {
            entry.entry_depth = m.bits_per_pixel;
        } else {
            continue;
        }
        *static_cast<video_mode_entry*>(setup_heap_take(sizeof(video_mode_entry))) = entry;
        ++added;
    }
    return added;
}

// Also reached with an entry made up from a bare mode number, so the mode is queried and checked
// again here and not assumed to have passed the probe.
setup_result vesa_card_set(video_mode_entry* entry) {
    // Entry 0x318 becomes VBE mode 0x118.
    u16 vbe = static_cast<u16>(entry->entry_id - VESA_MODE_BASE);
    if (!query_mode(vbe))
        return setup_result::failed;
    const u16 attributes = setup_vbe.vbe_mode_block.attributes;
    const bool graphics = !is_text(attributes);
    if (graphics) {
        if (!is_linear_graphics(attributes))
            return setup_result::failed;
        // Bit 14 asks the BIOS for the linear framebuffer, so 0x118 is set as 0x4118.
        vbe |= VBE_MODE_LINEAR_FRAMEBUFFER;
    }
    bios_register_block in = vbe_in(0x4f02), out;
    in.set_bx(vbe);
    bios_call(BIOS_VIDEO, &in, &out);
    if (out.ax() != VBE_OK)
        return setup_result::failed;

    // Changed only after the BIOS accepted the mode. video_setup then skips record_text_mode for
    // graphics, and restore_screen returns at once.
    setup_video.graphics_mode_set = graphics ? 1 : 0;
    if (!graphics) {
        // record_text_mode prefers these sizes. An entry made up from a bare number has zeros
        // here, which makes it read the BIOS data area instead.
        setup_video.forced_cols = entry->entry_width;
        setup_video.forced_rows = entry->entry_height;
        setup_video.screen_needs_restore = 1;
        return setup_result::ok;
    }
    store_graphics_fields();
    return setup_result::ok;
}

// The fill comes first, so that each early return leaves the block marked as absent.
void read_edid_block() {
    u8* edid = setup_boot_params.edid_info.bytes;
    for (u8& b : setup_boot_params.edid_info.bytes)
        b = EDID_ABSENT_FILL;
    // The controller block starts zeroed, so this also returns when the VESA probe got no answer
    // that filled it.
    if (setup_vbe.vbe_controller_block.version < VBE_VERSION_DDC)
        return;

    bios_register_block in = vbe_in(0x4f15), out;  // DDC capabilities
    in.set_bx(0);
    in.es = 0;
    in.set_di(0);
    bios_call(BIOS_VIDEO, &in, &out);
    if (out.ax() != VBE_OK)
        return;

    in = vbe_in(0x4f15);  // read EDID block 0 of controller 0
    in.set_bx(1);
    in.set_cx(0);
    in.set_dx(0);
    // The BIOS writes the block straight into the boot parameters, over the fill.
    in.set_di(setup_offset(edid));
    bios_call(BIOS_VIDEO, &in, nullptr);
}
