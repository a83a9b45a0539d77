// The framebuffer the kernel proper gets: a graphics adapter found through the Graphics Output Protocol,
// switched to the mode "video=efifb:" asks for, described in screen_info.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "efi-stub/shared/efi_protocols.h"

// Bits per pixel of a mode: 32 for every format but the bit-mask one, whose masks give the span from their
// lowest to their highest set bit (0 for no bits).
u8 pixel_depth(u32 pixel_format, const efi_pixel_bitmask& masks);

struct mask_field {
    u8 shift;
    u8 bits;
};
// The position and width of a colour mask (the span of its set bits); 0 and 0 for no bits.
mask_field mask_bits(u32 mask);

// Picks the adapter (a usable one on the console first), sets the requested mode and fills screen_info.
// handles_size is the byte size of the GOP handle list the caller's probe reported. EFI_SUCCESS: filled
// (mode problems are reported and the current mode described); any other status: nothing written.
efi_status configure_graphics_output(screen_info* info, const efi_guid* gop_guid, u64 handles_size);
