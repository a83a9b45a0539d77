// Whole-file reading and writing for the build-time programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// The file's bytes, or nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path);

// Writes (replacing) the file; false when it cannot be written completely.
[[nodiscard]] bool write_file(const std::string& path, const void* data, std::size_t size);

}  // namespace tools
