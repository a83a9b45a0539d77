// Fuzz target: a real module file damaged by the input, then placed by the loader (checks, placement,
// imports, relocation, export table; none of the module's own code runs). The input is one byte choosing the
// file, then edits of nine bytes each: a kind, an offset and a value. Every load either succeeds or is
// refused with a reason, one of the loader's own statuses and no module left behind; every export of a
// placed module points into it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/host_sim/loader.h"

namespace {

using bytes = std::vector<std::uint8_t>;

std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

// Edit kinds: bit 0 aims the offset into the section header table instead of the whole file; bits 1-2 give
// the width written (1, 2, 4 or 8 bytes, the value sign-extended); bit 3 cuts the file at the offset instead.
void apply(bytes& file, std::uint8_t kind, std::uint32_t offset, std::uint32_t value) {
    if (file.empty())
        return;
    if (kind & 8) {
        file.resize(offset % file.size());
        return;
    }
    std::size_t at = offset % file.size();
    if ((kind & 1) && file.size() >= 64) {
        // The header table's offset and extent as the (possibly already damaged) ELF header gives them.
        const bool wide = file[4] == 2;
        std::uint64_t shoff = 0;
        std::memcpy(&shoff, file.data() + (wide ? 0x28 : 0x20), wide ? 8 : 4);
        const std::size_t table = std::size_t{64} * 64;
        if (shoff < file.size())
            at = static_cast<std::size_t>(shoff + offset % table) % file.size();
    }
    const unsigned width = 1u << ((kind >> 1) & 3);
    const std::int64_t wide_value = static_cast<std::int32_t>(value);
    for (unsigned i = 0; i < width && at + i < file.size(); ++i)
        file[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(wide_value) >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bytes originals[2] = {host_sim::read_module_file(DUMMY_MODULE_FILE),
                                       host_sim::read_module_file(NS8390_MODULE_FILE)};
    if (size == 0)
        return 0;
    bytes file = originals[data[0] & 1];
    for (std::size_t at = 1; at + 9 <= size; at += 9)
        apply(file, data[at], le32(data + at + 1), le32(data + at + 5));

    const host_sim::module_load m = host_sim::place_module(std::move(file));
    if (m.status == 0) {
        if (m.module == nullptr || !m.error.empty())
            std::abort();
        for (const host_sim::module_export& e : m.module->exports())
            if (!m.module->holds(e.address))
                std::abort();
    } else if (m.module != nullptr || m.error.empty() ||
               (m.status != -host_abi::error_no_exec && m.status != -host_abi::error_not_found &&
                m.status != -host_abi::error_invalid && m.status != -host_abi::error_no_memory)) {
        std::abort();
    }
    return 0;
}
