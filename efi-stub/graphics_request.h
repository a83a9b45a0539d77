// The graphics mode the command line asks for ("video=efifb:..."), read when the framebuffer is set up.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

enum : u32 {
    GRAPHICS_KEEP = 0,
    GRAPHICS_MODE_NUMBER = 1,
    GRAPHICS_RESOLUTION = 2,
    GRAPHICS_AUTO = 3,
    GRAPHICS_LIST = 4,
};

// The image starts with GRAPHICS_KEEP; a test starts over with graphics_request = {}.
struct graphics_request_record {
    u32 kind = GRAPHICS_KEEP;
    union {
        u32 mode = 0;  // GRAPHICS_MODE_NUMBER
        u32 width;     // GRAPHICS_RESOLUTION
    };
    u32 height = 0;
    i32 pixel_format = 0;  // -1 any, 0 RGB 8 bits each, 1 BGR 8 bits each
    u8 depth = 0;          // bits per pixel, 0 any
};
extern graphics_request_record graphics_request;

// Takes the text after "efifb:", comma-separated items "mode=N", "WxH[-rgb|-bgr|-D]", "auto", "list"; the
// last valid item decides, invalid ones are dropped. Each item changes only the fields of its own kind.
void parse_efifb_option(const char* text);
