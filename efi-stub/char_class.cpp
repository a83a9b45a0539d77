/*
 * Builds the 256-entry table behind is_stub_space at compile time, flagging seven byte values as
 * white space.
 */
#include "efi-stub/char_class.h"

namespace {

constexpr char_class_bytes make_char_classes() {
    constexpr u8 spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0};
    char_class_bytes t{};
    for (u8 c : spaces)
        t.of[c] |= CHAR_CLASS_SPACE;
    return t;
}

}  // namespace

const char_class_bytes char_class_table = make_char_classes();
