// The card table, in the order the menu lists the cards and mode numbers are matched.
#include "arch/x86/boot/video_adapters.h"

video_card video_card_table[VIDEO_CARD_COUNT] = {
    {"VGA", vga_card_set, vga_card_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_card_set, vesa_card_probe, nullptr, 0, 0, VESA_MODE_BASE, 0x200},
    {"BIOS", bios_card_set, bios_card_probe, nullptr, 0, 1, BIOS_MODE_BASE, 0x80},
};
