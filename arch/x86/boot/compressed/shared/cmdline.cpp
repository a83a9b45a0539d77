/*
 * Finds options in the boot command line with two small state machines that read the text one byte
 * at a time through cmdline_byte and keep nothing between calls. Each scan splits the line's
 * address into a 16-byte aligned unit and a starting offset, then raises the offset until the NUL
 * or the end of the window. cmdline_value runs on to the end because the last match wins, while
 * cmdline_word_pos stops at the first match.
 */
#include "arch/x86/boot/compressed/shared/cmdline.h"

namespace {

// Space and every control character separate words; there is no quoting.
bool is_separator(char c) { return static_cast<u8>(c) <= 0x20; }

// For a line at 0x12345 the unit is 0x12340 and the first offset 5, so a scan reads at most
// 0x10000 - 5 bytes.
cmdline_address unit_of(cmdline_address line) { return line & ~static_cast<cmdline_address>(0xf); }
u32 first_offset(cmdline_address line) { return static_cast<u32>(line & 0xf); }

}  // namespace

int cmdline_value(cmdline_address line, const char* option, char* buffer, int size) {
    if (line == 0)
        return -1;

    enum { start, match, skip, value } state = start;
    cmdline_address unit = unit_of(line);
    int result = -1;
    int k = 0;
    char* out = buffer;
    for (u32 offset = first_offset(line); offset < CMDLINE_WINDOW_SIZE; ++offset) {
        char c = static_cast<char>(cmdline_byte(unit, offset));
        if (c == 0)
            break;
        switch (state) {
        case start:
            if (is_separator(c))
                break;
            k = 0;
            state = match;
            [[fallthrough]];
        case match:
            if (c == '=' && option[k] == 0) {
                // A later occurrence replaces an earlier one: the value starts over at the buffer's start.
                state = value;
                out = buffer;
                result = 0;
            } else if (is_separator(c)) {
                state = start;
            } else if (c == option[k]) {
                // k cannot run past the NUL of option: c is non-zero here, so at that NUL the
                // comparison fails and a longer name, such as "consoleblank" for "console", goes
                // to skip.
                ++k;
            } else {
                state = skip;
            }
            break;
        case skip:
            if (is_separator(c))
                state = start;
            break;
        case value:
            if (is_separator(c)) {
                state = start;
                break;
            }
            // result counts every byte of the value, stored or not: with size 4, "abcdef" stores
            // "abc" and returns 6. Size 0 stores nothing.
            if (result < size - 1)
                *out++ = c;
            ++result;
            break;
        }
    }
    if (size != 0)
        *out = 0;
    return result;
}

int cmdline_word_pos(cmdline_address line, const char* word) {
    if (line == 0)
        return -1;

    enum { start, match, skip } state = start;
    cmdline_address unit = unit_of(line);
    u32 first = first_offset(line);
    int pos = 0;
    int k = 0;
    for (u32 offset = first; offset < CMDLINE_WINDOW_SIZE; ++offset) {
        char c = static_cast<char>(cmdline_byte(unit, offset));
        switch (state) {
        case start:
            if (c == 0)
                return 0;
            if (is_separator(c))
                break;
            // In "quiet no5lvl" the n lies 6 bytes after the line's first byte, which gives
            // position 7.
            pos = static_cast<int>(offset - first) + 1;
            if (word[0] != 0 && c == word[0]) {
                state = match;
                k = 1;
            } else {
                state = skip;
            }
            break;
        case match:
            if (word[k] == 0) {
                if (is_separator(c))  // NUL included
                    return pos;
                state = skip;  // the line's word is longer
            } else if (c == 0) {
                return 0;
            } else if (c == word[k]) {
                ++k;
            } else if (is_separator(c)) {
                // A line word that is only a beginning of word ("no5" before "no5lvl") ends here; the next
                // word must still be looked at.
                state = start;
            } else {
                state = skip;
            }
            break;
        case skip:
            if (c == 0)
                return 0;
            if (is_separator(c))
                state = start;
            break;
        }
    }
    return 0;
}
