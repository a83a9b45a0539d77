// What the boot fuzz targets share: their input read front to back as values, and the check that ends a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// A property that does not hold ends the run as a crash, which the fuzzer keeps with its input.
inline void check(bool ok) {
    if (!ok)
        std::abort();
}

// The fuzzer's bytes, taken from the front; once they run out, what is still asked for reads as zero.
struct fuzz_input {
    const std::uint8_t* data;
    std::size_t size;

    template <typename T>
    T take() {
        T value{};
        fill(&value, sizeof(T));
        return value;
    }
    void fill(void* to, std::size_t bytes) {
        std::size_t n = size < bytes ? size : bytes;
        std::memcpy(to, data, n);
        data += n;
        size -= n;
    }
};
