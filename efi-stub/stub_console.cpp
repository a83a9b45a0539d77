/*
 * Turns messages into UTF-16 for the firmware's text output. efi_log_print reads the level marker,
 * formats into a fixed stack buffer and passes the text to stub_write_utf8, which decodes it and
 * hands it on in NUL-terminated chunks through stub_write_ucs2. The output protocol is looked up
 * through stub_state.system_table on each write, so that field must be set before the first
 * message.
 */
#include "efi-stub/stub_console.h"

#include "efi-stub/shared/bounded_format.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr int MESSAGE_BUFFER = 256;
constexpr int CHUNK_UNITS = 128;
// One pass of the loop adds at most two units (CR LF or a surrogate pair), so a chunk at 125 grows
// to 127 at most and the NUL still fits.
constexpr int CHUNK_FLUSH_AT = 126;

// One character of s: its code point and its length in bytes, or false when the byte at s does not begin a
// well-formed sequence (bad continuation, overlong form, surrogate or above U+10FFFF).
bool decode_utf8(const u8* s, u32& cp, int& n) {
    u8 lead = s[0];
    n = lead >= 0xF0 ? (lead >= 0xF8 ? 0 : 4) : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0)
        return false;
    cp = lead & (0x7F >> n);
    for (int i = 1; i < n; ++i) {
        // A NUL fails this test, so decoding never reads past the end of the text.
        if ((s[i] & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // The smallest code point each length may carry: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr u32 smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp >= smallest[n];
}

}  // namespace

efi_status stub_write_ucs2(const efi_char16* s) {
    fw_ref<efi_simple_text_output> con_out{firmware_read(stub_state.system_table, EFI_MEMBER(con_out))};
    return protocol_call(con_out, EFI_MEMBER(output_string), s);
}

void stub_write_utf8(const char* text) {
    const u8* s = reinterpret_cast<const u8*>(text);
    efi_char16 chunk[CHUNK_UNITS];
    int n = 0;
    while (*s) {
        if (*s == '\n')
            chunk[n++] = u'\r';
        u32 cp;
        int length;
        if (*s < 0x80) {
            chunk[n++] = *s++;
        } else if (decode_utf8(s, cp, length)) {
            s += length;
            if (cp > 0xFFFF) {
                // U+1F600 becomes D83D DE00: 0xF600 >> 10 is 0x3D, and the low ten bits are 0x200.
                chunk[n++] = efi_char16(0xD800 + ((cp - 0x10000) >> 10));
                chunk[n++] = efi_char16(0xDC00 + (cp & 0x3FF));
            } else {
                chunk[n++] = efi_char16(cp);
            }
        } else {
            chunk[n++] = *s++;
        }
        if (*s == 0 || n >= CHUNK_FLUSH_AT) {
            chunk[n] = 0;
            stub_write_ucs2(chunk);
            n = 0;
        }
    }
}

int efi_log_print(const char* fmt, ...) {
    bool marked = fmt[0] == '\001';
    int level = marked && fmt[1] >= '0' && fmt[1] <= '7' ? fmt[1] - '0' : -1;
    if (level >= stub_options.log_level)
        return 0;
    if (level >= 0)
        stub_write_utf8("EFI stub: ");
    if (marked && (level >= 0 || fmt[1] == 'c'))
        fmt += 2;

    char text[MESSAGE_BUFFER];
    va_list args;
    va_start(args, fmt);
    int n = bounded_format(text, sizeof text, fmt, args);
    va_end(args);
    stub_write_utf8(text);
    if (n > MESSAGE_BUFFER - 1) {
        stub_write_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
