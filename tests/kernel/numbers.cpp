// The test programs deliberately share no code with the image they test: a fault in the image's primitives
// must not hide itself by also being in the checker.
#include "tests/kernel/numbers.h"

namespace {

u32 crc_table[256];
bool crc_table_ready;

}  // namespace

bool parse_number(const char* text, u64 length, u64* value) {
    u64 result = 0;
    u32 base = 10;
    u64 i = 0;
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == length)
        return false;
    u64 limit = base == 16 ? ~u64{0} >> 4 : 0x1999999999999999ull;  // largest value that can take a digit
    for (; i < length; ++i) {
        char c = text[i];
        u32 digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<u32>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<u32>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<u32>(c - 'A' + 10);
        else
            return false;
        if (result > limit)
            return false;
        u64 shifted = base == 16 ? result << 4 : (result << 3) + (result << 1);
        if (shifted + digit < shifted)
            return false;
        result = shifted + digit;
    }
    *value = result;
    return true;
}

u32 crc32(const void* bytes, u64 n) {
    if (!crc_table_ready) {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            crc_table[i] = c;
        }
        crc_table_ready = true;
    }
    const u8* p = static_cast<const u8*>(bytes);
    u32 crc = 0xffffffffu;
    for (u64 i = 0; i < n; ++i)
        crc = crc_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}
