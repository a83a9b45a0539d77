// Fuzz target: the format and every argument come from the input. Each of the 24 argument slots holds a pointer into
// an arena of input bytes in which every 16-byte aligned address starts a NUL-terminated 8-bit and UTF-16
// string, so string conversions stay inside memory while integer conversions see varying values. The
// output buffer is exactly the size asked for, so any write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efi-stub/shared/bounded_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    size_t out_size = data[0] | (size_t(data[1] & 1) << 8);
    data += 2;
    size -= 2;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size < 512 ? size : 512));
    size_t fmt_length = nul ? size_t(nul - data) : (size < 512 ? size : 512);
    std::vector<char> fmt(data, data + fmt_length);
    // A directive takes at most three arguments (width, precision, value): with eight '%' at most, the
    // 24 arguments passed always suffice, as a correct caller's would.
    int percents = 0;
    for (size_t i = 0; i < fmt.size(); ++i)
        if (fmt[i] == '%' && ++percents > 8)
            fmt.resize(i);
    fmt.push_back('\0');
    data += fmt_length;
    size -= fmt_length;

    constexpr size_t ARENA = 4096;
    alignas(16) static uint8_t arena[ARENA];
    for (size_t i = 0; i < ARENA; ++i)
        arena[i] = (i % 16 >= 14) ? 0 : (size ? data[i % size] : uint8_t('a' + i % 26));
    void* args[24];
    for (size_t i = 0; i < 24; ++i) {
        size_t pick = size > 2 * i + 1 ? (data[2 * i] | (data[2 * i + 1] << 8)) : i * 37;
        args[i] = arena + (pick * 16) % ARENA;
    }

    char* out = out_size ? static_cast<char*>(std::malloc(out_size)) : nullptr;
    int n = bounded_format_v(out, out_size, fmt.data(), args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                             args[7], args[8], args[9], args[10], args[11], args[12], args[13], args[14], args[15],
                             args[16], args[17], args[18], args[19], args[20], args[21], args[22], args[23]);
    if (out_size) {
        size_t length = strnlen(out, out_size);
        if (length == out_size)
            std::abort();  // not terminated inside the buffer
        if (n >= 0 && size_t(n) < out_size && length > size_t(n))
            std::abort();
    }
    std::free(out);
    return 0;
}
