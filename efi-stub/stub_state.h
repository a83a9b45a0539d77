// What one run of the stub finds out from the firmware, or prepares while boot services last, for the later
// steps to read; and the warnings a run gives only once. Both records lie in the image's zero-initialised
// data; a test starts the stub over with stub_state = {} and stub_warnings = {}.
#pragma once

#include "efi-stub/firmware_call.h"
#include "efi-stub/shared/efi_protocols.h"

struct stub_run_state {
    // The system table the entries were given.
    fw_ref<efi_system_table> system_table{};
    // The image's loaded-image interface; set by the PE entry only, {0} on the handover roads.
    fw_ref<efi_loaded_image> loaded_image{};
    // The PI DXE services table, {0} when absent or its signature is wrong.
    fw_ref<efi_dxe_services> dxe_services{};
    // The memory-attribute protocol, {0} when the firmware has none.
    fw_ref<efi_memory_attribute> memattr_protocol{};
    // The device-path-from-text protocol, located on first use and kept for the rest of the run ({0}: none
    // yet).
    fw_ref<efi_device_path_from_text> path_from_text_protocol{};
    // The paging trampoline's two-page area below 4 GiB (code, then room for a new top-level table), 0 when
    // none was prepared.
    u64 paging_trampoline_copy = 0;
};
extern stub_run_state stub_state;

// Each "[Firmware Bug]" warning of the load options' unwrapping is printed once per run.
struct stub_once_warnings {
    u8 load_option_record_warned = 0;
    u8 optional_data_warned = 0;
};
extern stub_once_warnings stub_warnings;

inline fw_ref<efi_boot_services> stub_boot_services() {
    return {firmware_read(stub_state.system_table, EFI_MEMBER(boot_services))};
}
inline fw_ref<efi_runtime_services> stub_runtime_services() {
    return {firmware_read(stub_state.system_table, EFI_MEMBER(runtime_services))};
}
