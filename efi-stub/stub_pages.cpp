#include "efi-stub/stub_pages.h"

#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u64 PAGE_MASK = EFI_PAGE_SIZE - 1;
constexpr u64 BELOW_4G = 0xFFFFFFFF;

// Rounds up without wrapping for sizes near the top of the range.
u64 pages_for(u64 size) { return size / EFI_PAGE_SIZE + ((size & PAGE_MASK) != 0); }

}  // namespace

efi_status alloc_pages_below(u64 size, u64* address, u64 max_address) {
    // Under 32-bit firmware the page count would lose its upper half on the way; nothing that large fits
    // below 4 GiB anyway.
    if (!fits_firmware_word(size))
        return EFI_OUT_OF_RESOURCES;
    if (!firmware_is_64bit && max_address > BELOW_4G)
        max_address = BELOW_4G;
    u64 highest = max_address;
    if (max_address != ~u64{0}) {
        u64 end = (max_address + 1) & ~PAGE_MASK;
        // Below one whole page the rounding would wrap to "anywhere".
        if (end == 0)
            return EFI_OUT_OF_RESOURCES;
        highest = end - 1;
    }
    efi_u64 memory{highest};
    efi_status status = firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pages), EFI_ALLOCATE_MAX_ADDRESS,
                                      EFI_LOADER_DATA, pages_for(size), &memory);
    if (status == EFI_SUCCESS)
        *address = memory.value;
    return status;
}

void free_stub_pages(u64 size, u64 address) {
    if (size == 0)
        return;
    firmware_call(stub_boot_services(), EFI_MEMBER(free_pages), efi_u64{address}, pages_for(size));
}
