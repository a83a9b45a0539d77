// Small helpers the build-time programs share: a number as hexadecimal text and rounding to a unit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {

inline std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The caller keeps v + unit - 1 below 2^64 (every value rounded here has been bounded first).
constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace tools
