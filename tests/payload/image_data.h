#pragma once

#include <cstdint>

inline constexpr std::uint64_t TEST_PAYLOAD_CAPACITY = 32 << 20;
