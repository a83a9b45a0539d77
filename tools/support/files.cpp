/*
 * Moves whole files between disk and memory as raw bytes, reporting failure through the return
 * value.
 */
#include "tools/support/files.h"

#include <fstream>
#include <iterator>

namespace tools {

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty file passes and yields an empty vector, not nullopt.
    if (in.bad())
        return std::nullopt;
    return bytes;
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes buffered bytes, so a failure there must be recorded before the state is
    // tested.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace tools
