// The firmware's memory map as the stub reads it.
#pragma once

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/shared/efi_tables.h"

// One GetMemoryMap result in a pool buffer of its own. Installed as the boot_memmap_table configuration table
// it is read by the kernel proper, so the layout is fixed.
struct memory_map_snapshot {
    u64 filled_bytes;  // bytes of descriptors the last GetMemoryMap returned
    u64 entry_size;    // the firmware's descriptor stride
    u32 entry_version;
    u32 reserved;
    u64 snapshot_key;
    u64 capacity_bytes;  // room for descriptors after the header
    u8 entries[];
};
static_assert(sizeof(memory_map_snapshot) == 0x28);
static_assert(__builtin_offsetof(memory_map_snapshot, entry_size) == 0x08);
static_assert(__builtin_offsetof(memory_map_snapshot, entry_version) == 0x10);
static_assert(__builtin_offsetof(memory_map_snapshot, snapshot_key) == 0x18);
static_assert(__builtin_offsetof(memory_map_snapshot, capacity_bytes) == 0x20);
static_assert(__builtin_offsetof(memory_map_snapshot, entries) == 0x28);

// Room for this many descriptors more than the size query reported, since the allocation of the snapshot
// itself may split a free range.
inline constexpr u64 SNAPSHOT_SPARE_DESCRIPTORS = 32;

// The firmware's descriptor stride may exceed the record (room for fields of later versions), never fall
// short of it: with a shorter one the last descriptor would be read past the end of the map.
inline bool descriptor_stride_usable(u64 stride) { return stride >= sizeof(efi_memory_descriptor); }

// A descriptor is copied in and out whole: a stride that is not a multiple of 8 leaves descriptors at any
// alignment.
inline efi_memory_descriptor read_memory_descriptor(const u8* at) {
    efi_memory_descriptor d;
    boot::memcpy(&d, at, sizeof d);
    return d;
}

inline u64 snapshot_descriptor_count(const memory_map_snapshot& map) {
    return map.entry_size ? map.filled_bytes / map.entry_size : 0;
}
inline efi_memory_descriptor snapshot_descriptor(const memory_map_snapshot& map, u64 i) {
    return read_memory_descriptor(map.entries + i * map.entry_size);
}
inline void store_snapshot_descriptor(memory_map_snapshot& map, u64 i, const efi_memory_descriptor& d) {
    boot::memcpy(map.entries + i * map.entry_size, &d, sizeof d);
}

// Reads the memory map into a fresh pool buffer; with install it becomes boot_memmap_table (ACPI reclaim
// memory, so that it survives into the kernel proper). A size query that does not answer
// EFI_BUFFER_TOO_SMALL, or a map whose descriptor stride is shorter than a descriptor, gives
// EFI_LOAD_ERROR; other failures give the firmware's status. On failure nothing is left allocated or
// installed. The caller frees an uninstalled snapshot with FreePool.
efi_status snapshot_memory_map(memory_map_snapshot** out, bool install);

// FreePool through the firmware.
void free_stub_pool(void* buffer);
