#include "efi-stub/firmware_call.h"
#include "efi-stub/kernel_placement.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u64 EFI_MEMORY_WB = 0x8;

// Lifts read-only and no-execute from the system memory in [start, start + size) by leaving write-back
// caching as the only attribute of each GCD span that has either. Every problem is a warning only.
void unprotect_with_dxe_services(u64 start, u64 size, u64 range_start, u64 range_end) {
    u64 end = start + size;
    for (u64 address = start; address < end;) {
        // Room for either layout of the descriptor.
        alignas(8) u8 buffer[sizeof(efi_gcd_memory_space_descriptor<efi_layout64>)] = {};
        fw_ref<efi_gcd_memory_space_descriptor> descriptor{reinterpret_cast<u64>(buffer)};
        if (efi_error(firmware_call(stub_state.dxe_services, EFI_MEMBER(get_memory_space_descriptor), efi_u64{address},
                                    static_cast<void*>(buffer))))
            return;
        u64 base = firmware_read(descriptor, EFI_MEMBER(base_address));
        u64 next = base + firmware_read(descriptor, EFI_MEMBER(length));
        // A descriptor that does not reach past the address would hold the walk in place (or send it back).
        if (next <= address)
            return;
        u64 attributes = firmware_read(descriptor, EFI_MEMBER(attributes));
        if (firmware_read(descriptor, EFI_MEMBER(gcd_memory_type)) == EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY &&
            (attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            u64 clip_start = base > range_start ? base : range_start;
            u64 clip_end = next < range_end ? next : range_end;
            efi_status status =
                firmware_call(stub_state.dxe_services, EFI_MEMBER(set_memory_space_attributes), efi_u64{clip_start},
                              efi_u64{clip_end - clip_start}, efi_u64{EFI_MEMORY_WB});
            if (efi_error(status)) {
                efi_log_print(STUB_LEVEL_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                              clip_start, clip_end, status);
                return;
            }
        }
        address = next;
    }
}

}  // namespace

efi_status make_range_executable(u64 start, u64 size) {
    u64 range_start = start & ~(EFI_PAGE_SIZE - 1);
    u64 range_end = (start + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);

    if (stub_state.memattr_protocol) {
        efi_status status =
            protocol_call(stub_state.memattr_protocol, EFI_MEMBER(set_memory_attributes), efi_u64{range_start},
                          efi_u64{range_end - range_start}, efi_u64{EFI_MEMORY_RO});
        if (efi_error(status)) {
            efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = protocol_call(stub_state.memattr_protocol, EFI_MEMBER(clear_memory_attributes), efi_u64{range_start},
                               efi_u64{range_end - range_start}, efi_u64{EFI_MEMORY_XP});
        if (efi_error(status)) {
            efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (stub_state.dxe_services)
        unprotect_with_dxe_services(start, size, range_start, range_end);
    return EFI_SUCCESS;
}
