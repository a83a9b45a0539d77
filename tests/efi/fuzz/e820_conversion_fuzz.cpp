// Fuzz target: the e820 conversion of a hostile memory map. The input's first bytes choose the descriptor
// stride, the extension's room and a loader's setup_data chain; the rest is the map. The map, the extension
// and the record each lie in an allocation of exactly their size, so a read or write past one is caught.
// A conversion that succeeds accounts for every byte of every converted descriptor, writes only ranges of a
// known kind, and links an extension only at the end of the chain and within its room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "efi-stub/e820_conversion.h"
#include "efi-stub/shared/efi_tables.h"

namespace {

constexpr size_t FRONT = 4;

bool known_kind(u32 kind) {
    switch (kind) {
    case E820_KIND_USABLE:
    case E820_KIND_RESERVED:
    case E820_KIND_ACPI:
    case E820_KIND_NVS:
    case E820_KIND_UNUSABLE:
    case E820_KIND_PERSISTENT:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < FRONT)
        return 0;
    const u32 stride = data[0];
    u64 room = data[1] | u64{data[2]} << 8;
    const bool loader_node = data[3] & 1, looping_chain = data[3] & 2;
    const size_t map_bytes = size - FRONT;

    std::unique_ptr<u8[]> map(new u8[map_bytes]);
    std::memcpy(map.get(), data + FRONT, map_bytes);
    std::unique_ptr<u8[]> extension_bytes(room ? new u8[room] : nullptr);
    auto* extension = reinterpret_cast<setup_data*>(extension_bytes.get());
    auto bp = std::make_unique<boot_params>();
    u64 address = reinterpret_cast<u64>(map.get());
    bp->efi_boot_block.memory_map_lo = u32(address);
    bp->efi_boot_block.memory_map_hi = u32(address >> 32);
    bp->efi_boot_block.descriptor_bytes = stride;
    bp->efi_boot_block.memory_map_size = u32(map_bytes);

    setup_data chain[2] = {};
    if (loader_node || looping_chain)
        bp->hdr.setup_data_head = reinterpret_cast<u64>(&chain[0]);
    if (looping_chain) {
        chain[0].chain_next = reinterpret_cast<u64>(&chain[1]);
        chain[1].chain_next = reinterpret_cast<u64>(&chain[0]);
    }

    efi_status status = convert_memory_map_to_e820(*bp, extension, room);
    if (stride < sizeof(efi_memory_descriptor)) {
        if (status != EFI_LOAD_ERROR || bp->e820_count != 0)
            std::abort();
        return 0;
    }
    if (status != EFI_SUCCESS)
        return 0;

    // Where the extension was linked, if it was: after the loader's node or as the head. A chain without an
    // end takes nothing.
    u64 linked = 0;
    if (looping_chain) {
        if (chain[0].chain_next != reinterpret_cast<u64>(&chain[1]) ||
            chain[1].chain_next != reinterpret_cast<u64>(&chain[0]))
            std::abort();
    } else {
        linked = loader_node ? chain[0].chain_next : bp->hdr.setup_data_head;
    }
    if (bp->e820_count > E820_MAX_RANGES || (linked && linked != reinterpret_cast<u64>(extension)))
        std::abort();
    u64 extension_ranges = 0;
    if (linked) {
        if (extension->chain_next != 0 || extension->item_kind != SETUP_KIND_E820_MORE ||
            extension->item_len % sizeof(e820_range) != 0 || extension->item_len == 0 ||
            sizeof(setup_data) + u64{extension->item_len} > room || bp->e820_count != E820_MAX_RANGES)
            std::abort();
        extension_ranges = extension->item_len / sizeof(e820_range);
    }

    u64 converted = 0;
    for (u64 i = 0; i < map_bytes / stride; ++i) {
        efi_memory_descriptor d;
        std::memcpy(&d, map.get() + i * stride, sizeof d);
        if (d.type <= 14)
            converted += d.number_of_pages * EFI_PAGE_SIZE;
    }
    u64 written = 0;
    auto count = [&](const e820_range& r) {
        if (!known_kind(r.range_kind))
            std::abort();
        written += r.range_length;
    };
    for (u32 i = 0; i < bp->e820_count; ++i)
        count(bp->e820_ranges[i]);
    for (u64 i = 0; i < extension_ranges; ++i) {
        e820_range r;
        std::memcpy(&r, extension->item_bytes + i * sizeof r, sizeof r);
        count(r);
    }
    if (written != converted)
        std::abort();
    return 0;
}
