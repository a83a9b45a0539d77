/*
 * Has the firmware hash a memory range and log it as a tagged event described by a fixed table.
 * measure_tagged_data prefers the TCG2 protocol and falls back to the CC measurement protocol,
 * where the PCR number must first be mapped to a register index. Both routes end in log_event,
 * which builds the event in a temporary pool buffer.
 */
#include "efi-stub/measurement.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

// Indexed by tagged_event, so the order must follow that enum. The third value counts the text
// with its NUL: "Orvek initrd" has 12 characters and gives 13.
const measurement_table_record measurement_table = {{
    {9, 0x8F3B22EC, 13, "Orvek initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
}};

namespace {

// Both protocols take the same arguments for HashLogExtendEvent; only the index field differs.
template <template <class> class Protocol>
efi_status log_event(fw_ref<Protocol> protocol, u32 index, const tagged_event_spec& spec, u64 address, u64 size) {
    void* record = nullptr;
    // For the initrd entry this is 26 + 13 = 39 bytes, which also goes into header.size, while
    // header_size covers only the 14-byte inner header.
    u64 record_size = sizeof(tagged_event_header) + spec.data_length;
    efi_status status =
        firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, record_size, &record);
    if (status != EFI_SUCCESS)
        return status;
    tagged_event_header header{};
    header.size = u32(record_size);
    header.header_size = TCG2_EVENT_HEADER_SIZE;
    header.header_version = TCG2_EVENT_HEADER_VERSION;
    header.pcr_index = index;
    header.event_type = EV_EVENT_TAG;
    header.tagged_event_id = spec.tag_id;
    header.tagged_event_data_size = spec.data_length;
    boot::memcpy(record, &header, sizeof header);
    boot::memcpy(static_cast<u8*>(record) + sizeof header, spec.text, spec.data_length);
    status =
        protocol_call(protocol, EFI_MEMBER(hash_log_extend_event), efi_u64{0}, efi_u64{address}, efi_u64{size}, record);
    // The buffer is freed whether or not the event was logged, and the status of the log call is
    // the one returned.
    firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), record);
    return status;
}

}  // namespace

efi_status measure_tagged_data(u64 address, u64 size, u32 event_index) {
    // The index is used without a check, so callers must pass a tagged_event value.
    const tagged_event_spec& spec = measurement_table.entries[event_index];
    auto boot_services = stub_boot_services();
    void* interface = nullptr;
    efi_status status;
    if (firmware_call(boot_services, EFI_MEMBER(locate_protocol), &EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) ==
        EFI_SUCCESS) {
        status = log_event(fw_ref<efi_tcg2>{reinterpret_cast<u64>(interface)}, spec.pcr, spec, address, size);
    } else {
        interface = nullptr;
        if (firmware_call(boot_services, EFI_MEMBER(locate_protocol), &EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                          &interface) != EFI_SUCCESS)
            return EFI_UNSUPPORTED;
        fw_ref<efi_cc_measurement> cc{reinterpret_cast<u64>(interface)};
        u32 index = 0;
        // The event carries the mapped index, not the PCR number. If the mapping fails, nothing is
        // logged and its status reaches the warning below.
        status = protocol_call(cc, EFI_MEMBER(map_pcr_to_mr_index), spec.pcr, &index);
        if (status == EFI_SUCCESS)
            status = log_event(cc, index, spec, address, size);
    }
    if (status != EFI_SUCCESS)
        efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", int(event_index),
                      status);
    return status;
}
