/*
 * Walks the option text item by item and leaves the result in the global graphics_request. Each
 * parser takes the cursor by reference and moves it only once the whole item has proved valid, so
 * after a refusal the next parser starts from the same character. The record is written at that
 * same late point, which keeps a half-valid item from disturbing an earlier choice.
 */
#include "efi-stub/graphics_request.h"

#include "arch/x86/boot/compressed/shared/string.h"

graphics_request_record graphics_request;

namespace {

bool item_ends(const char* p) { return *p == '\0' || *p == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_mode_number(const char*& p) {
    if (boot::strncmp(p, "mode=", 5) != 0)
        return false;
    const char* end;
    u64 n = boot::text_to_u64(p + 5, &end, 0);
    if (!item_ends(end))
        return false;
    graphics_request.kind = GRAPHICS_MODE_NUMBER;
    graphics_request.mode = u32(n);
    p = end;
    return true;
}

bool parse_resolution(const char*& p) {
    if (!is_digit(*p))
        return false;
    const char* end;
    u64 w = boot::text_to_u64(p, &end, 10);
    // A digit must follow the x, so "1024x" is refused before the second conversion.
    if (end[0] != 'x' || !is_digit(end[1]))
        return false;
    u64 h = boot::text_to_u64(end + 1, &end, 10);
    // These defaults mean no preference: "1024x768-32" keeps format -1 with depth 32, while
    // "1024x768-rgb" gives format 0 with depth 0.
    i32 format = -1;
    u8 depth = 0;
    if (*end == '-') {
        ++end;
        if (boot::strncmp(end, "rgb", 3) == 0) {
            format = 0;
            end += 3;
        } else if (boot::strncmp(end, "bgr", 3) == 0) {
            format = 1;
            end += 3;
        } else if (is_digit(*end)) {
            depth = u8(boot::text_to_u64(end, &end, 10));
        } else {
            return false;
        }
    }
    if (!item_ends(end))
        return false;
    graphics_request.kind = GRAPHICS_RESOLUTION;
    graphics_request.width = u32(w);
    graphics_request.height = u32(h);
    graphics_request.pixel_format = format;
    graphics_request.depth = depth;
    p = end;
    return true;
}

bool parse_word(const char*& p, const char* word, u64 length, u32 kind) {
    // The end check keeps "automatic" from passing as "auto".
    if (boot::strncmp(p, word, length) != 0 || !item_ends(p + length))
        return false;
    graphics_request.kind = kind;
    p += length;
    return true;
}

}  // namespace

void parse_efifb_option(const char* p) {
    while (*p) {
        if (parse_mode_number(p) || parse_resolution(p) || parse_word(p, "auto", 4, GRAPHICS_AUTO) ||
            parse_word(p, "list", 4, GRAPHICS_LIST)) {
            if (*p == ',')
                ++p;
            continue;
        }
        // No parser moved p, so the text up to the next comma is dropped: "foo,list" goes on at
        // "list".
        while (*p && *p != ',')
            ++p;
        if (*p == ',')
            ++p;
    }
}
