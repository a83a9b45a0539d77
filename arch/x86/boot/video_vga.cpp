// The VGA, EGA and CGA text modes: fonts, 350- and 480-line timing and the display end.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/shared/port_io.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video_adapters.h"

namespace {

constexpr u16 VGA_MISC_OUTPUT_READ = 0x3cc;
constexpr u16 VGA_MISC_OUTPUT_WRITE = 0x3c2;
constexpr u16 CRTC_COLOUR = 0x3d4;
constexpr u16 CRTC_MONOCHROME = 0x3b4;
constexpr u8 CRTC_OVERFLOW = 0x07;
constexpr u8 CRTC_VERTICAL_DISPLAY_END = 0x12;

constexpr video_mode_entry cga_modes[] = {{0x0f00, 80, 25, 0}};
// Mode 0x0f01 loads the 8x8 font on both adapters: 350 lines give 43 rows on EGA, 400 give 50 on
// VGA.
constexpr video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
constexpr video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

const char* const adapter_names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
const video_mode_entry* const adapter_mode_lists[] = {cga_modes, ega_modes, vga_modes};
// Indexed by the numeric adapter_class, like the two arrays above. Each count must equal the
// length of its mode list, because vga_card_probe returns it.
constexpr int adapter_mode_counts[] = {1, 2, 7};

bios_register_block video_in() {
    bios_register_block in;
    clear_register_block(in);
    return in;
}

}  // namespace

u16 vga_crtc_port() { return (port_io.read8(VGA_MISC_OUTPUT_READ) & 1) ? CRTC_COLOUR : CRTC_MONOCHROME; }

u8 vga_read_indexed(u16 port, u8 index) {
    port_io.write8(index, port);
    return port_io.read8(static_cast<u16>(port + 1));
}

// One 16-bit write sends the low byte to the index register and the high byte to the data register
// after it: value 0x0c for index 0x11 goes out as 0x0c11.
void vga_write_indexed(u8 value, u16 port, u8 index) { port_io.write16(static_cast<u16>((value << 8) | index), port); }

void load_8x8_font() {
    bios_register_block in = video_in();
    in.set_ax(0x1112);  // 8x8 ROM font
    in.set_bl(0);
    bios_call(BIOS_VIDEO, &in, nullptr);
    in.set_ax(0x1200);  // alternate print-screen routine
    in.set_bl(0x20);
    bios_call(BIOS_VIDEO, &in, nullptr);
    in.set_ax(0x1201);  // cursor emulation off
    in.set_bl(0x34);
    bios_call(BIOS_VIDEO, &in, nullptr);
    in.set_ax(0x0100);  // cursor on scan lines 6-7
    in.set_cx(0x0607);
    bios_call(BIOS_VIDEO, &in, nullptr);
}

void load_8x14_font() {
    bios_register_block in = video_in();
    in.set_ax(0x1111);  // 8x14 ROM font
    in.set_bl(0);
    bios_call(BIOS_VIDEO, &in, nullptr);
    in.set_ax(0x1201);
    in.set_bl(0x34);
    bios_call(BIOS_VIDEO, &in, nullptr);
    in.set_ax(0x0100);  // cursor on scan lines 11-12
    in.set_cx(0x0b0c);
    bios_call(BIOS_VIDEO, &in, nullptr);
}

void program_480_lines() {
    const u16 crtc = vga_crtc_port();
    // Has to come first: bit 7 of this register write-protects the timing in registers 0-7, and
    // 0x06 and 0x07 are written next.
    vga_write_indexed(0x0c, crtc, 0x11);  // vertical retrace end; unlocks registers 0-7
    vga_write_indexed(0x0b, crtc, 0x06);  // vertical total
    vga_write_indexed(0x3e, crtc, 0x07);  // overflow
    vga_write_indexed(0xea, crtc, 0x10);  // vertical retrace start
    vga_write_indexed(0xdf, crtc, 0x12);  // vertical display end
    vga_write_indexed(0xe7, crtc, 0x15);  // vertical blank start
    vga_write_indexed(0x04, crtc, 0x16);  // vertical blank end
    const u8 misc = port_io.read8(VGA_MISC_OUTPUT_READ);
    // Keeps bits 0, 2 and 3 (CRTC address and clock) and sets both sync polarity bits, which mark
    // 480-line timing; 0x67 becomes 0xe7.
    port_io.write8(static_cast<u8>((misc & 0x0d) | 0xe2), VGA_MISC_OUTPUT_WRITE);
}

// Bits 8 and 9 of the last line's number go to overflow bits 1 and 6. For 480 lines, end is 479
// (0x1df), giving 0x3e and 0xdf; for 476 it gives 0x3e and 0xdb. Registers 0-7 must be unlocked
// already, so callers run program_480_lines first.
void set_display_end(u32 lines) {
    const u16 crtc = vga_crtc_port();
    const u32 end = lines - 1;
    vga_write_indexed(static_cast<u8>(0x3c | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), crtc, CRTC_OVERFLOW);
    vga_write_indexed(static_cast<u8>(end), crtc, CRTC_VERTICAL_DISPLAY_END);
}

int vga_card_probe() {
    bios_register_block in = video_in(), out;
    in.set_ax(0x1200);  // EGA information
    in.set_bl(0x10);
    bios_call(BIOS_VIDEO, &in, &out);
    setup_boot_params.screen_info.ega_info_bx = out.bx();

    adapter_class adapter = adapter_class::cga;
    // A BIOS that lacks the EGA call leaves BL as it was passed in, so 0x10 here means CGA or
    // older.
    if (out.bl() != 0x10) {
        in.set_ax(0x1a00);  // display combination
        bios_call(BIOS_VIDEO, &in, &out);
        // AL comes back as 0x1a only if the function is supported, which separates VGA from EGA.
        if (out.al() == 0x1a) {
            adapter = adapter_class::vga;
            setup_boot_params.screen_info.video_kind = VIDEO_KIND_VGA_TEXT;
        } else {
            adapter = adapter_class::ega;
        }
    }
    setup_video.video_adapter = adapter;
    const int index = static_cast<int>(adapter);
    setup_video.video_card_table[0].card_label = adapter_names[index];
    setup_video.video_card_table[0].card_modes = adapter_mode_lists[index];
    return adapter_mode_counts[index];
}

setup_result vga_card_set(video_mode_entry* entry) {
    bios_register_block in = video_in(), out;
    in.set_ah(0x0f);
    bios_call(BIOS_VIDEO, &in, &out);
    in = video_in();
    // The cleared block leaves AH at 0, the set-mode function. Monochrome mode 7 is kept and
    // anything else becomes mode 3, so the cases below start from a plain 25-row screen.
    in.set_al(out.al() == 7 ? 7 : 3);
    bios_call(BIOS_VIDEO, &in, nullptr);

    setup_video.screen_needs_restore = 1;
    setup_video.forced_cols = entry->entry_width;
    setup_video.forced_rows = entry->entry_height;

    switch (entry->entry_id) {
    case 0x0f01:
        load_8x8_font();
        break;
    case 0x0f02:
        in = video_in();
        // The line count takes effect at the next mode set, so mode 3 is set again before the font
        // is loaded; 350 / 8 gives 43 rows.
        in.set_ax(0x1201);  // 350 scan lines
        in.set_bl(0x30);
        bios_call(BIOS_VIDEO, &in, nullptr);
        in.set_ax(0x0003);
        bios_call(BIOS_VIDEO, &in, nullptr);
        load_8x8_font();
        break;
    case 0x0f03:
        load_8x14_font();
        break;
    case 0x0f05:
        program_480_lines();
        set_display_end(480);
        break;
    case 0x0f06:
        program_480_lines();
        load_8x14_font();
        // 34 rows of 14 lines take 476, so the display ends there and no partial row shows.
        set_display_end(476);
        break;
    case 0x0f07:
        program_480_lines();
        load_8x8_font();
        set_display_end(480);
        break;
    default:
        break;
    }
    return setup_result::ok;
}
