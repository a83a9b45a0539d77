/*
 * Copies the firmware's event log into a table of its own and publishes it. hand_over_event_log
 * asks a protocol for the addresses of the first and last entries, log_size_of turns them into a
 * byte count, and tcg2_event_size measures a crypto-agile entry with the digest sizes listed in
 * the log's first entry. The same measuring walks the final-events table, whose size so far goes
 * into the header. Boot services must still be running, as the pool and the installation need
 * them.
 */
#include "efi-stub/event_log.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/config_table.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u32 EV_NO_ACTION = 3;
constexpr u64 SHA1_DIGEST = 20;
constexpr u64 FINAL_EVENTS_HEADER = 16;  // version, number of events
constexpr u64 AGILE_DIGESTS_AT = 12;     // PCR, type, digest count
constexpr char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

u16 read_u16(const u8* p) { return u16(p[0] | (p[1] << 8)); }
u32 read_u32(const u8* p) { return u32(read_u16(p)) | (u32(read_u16(p + 2)) << 16); }

bool all_zero(const u8* p, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// The log's bytes from first to the end of the entry at last; false when they cannot be a log.
bool log_size_of(u32 format, u64 first, u64 last, u64& size) {
    if (last == 0) {
        // No last entry means an empty log, which is still a valid result; the caller then
        // installs a table with no log bytes.
        size = 0;
        return true;
    }
    // Sizes are taken in 64 bits: a last entry before the first, or a size beyond what the table's 32-bit
    // count holds, is no log.
    if (last < first)
        return false;
    const u8* entry = reinterpret_cast<const u8*>(last);
    u64 entry_size = format == EVENT_LOG_FORMAT_TCG_2 ? tcg2_event_size(entry, reinterpret_cast<const u8*>(first))
                                                      : SHA1_ENTRY_HEADER + read_u32(entry + SHA1_ENTRY_EVENT_SIZE_AT);
    // The last address is where that entry starts, so its own size is added: first 0x1000, last
    // 0x1400 and an entry of 0x50 bytes give 0x450. A malformed crypto-agile entry measures 0 and
    // is left out.
    size = (last - first) + entry_size;
    return size >= last - first && size <= 0xFFFFFFFFu - EVENT_LOG_TABLE_EXTRA;
}

// Bytes of final-events entries already present, counted up to the first malformed one.
u64 preboot_final_bytes(const u8* final_table, const u8* header) {
    if (!final_table)
        return 0;
    u64 total = 0;
    // Taken as signed, so a count with bit 31 set is walked as no entries.
    i32 count = i32(read_u32(final_table + 8));
    for (; count > 0; --count) {
        u32 size = tcg2_event_size(final_table + FINAL_EVENTS_HEADER + total, header);
        if (size == 0)
            break;
        total += size;
    }
    return total;
}

template <template <class> class Protocol>
efi_status get_event_log(fw_ref<Protocol> protocol, u32 format, u64& first, u64& last) {
    // Addresses are 64 bits wide in both layouts, hence efi_u64; starting from zero makes one the
    // firmware left unwritten read as no log.
    efi_u64 first_entry{0}, last_entry{0};
    u8 truncated = 0;
    efi_status status =
        protocol_call(protocol, EFI_MEMBER(get_event_log), format, &first_entry, &last_entry, &truncated);
    first = first_entry.value;
    last = last_entry.value;
    return status;
}

}  // namespace

u32 tcg2_event_size(const u8* event, const u8* header) {
    u32 algorithms = read_u32(header + SPEC_ID_ALGORITHM_COUNT_AT);
    // All but the last test check the Spec ID header; the last requires the event to carry one
    // digest per listed algorithm.
    if (read_u32(header) != 0 || read_u32(header + 4) != EV_NO_ACTION || !all_zero(header + 8, SHA1_DIGEST) ||
        boot::bytes_differ(header + SHA1_ENTRY_HEADER, SPEC_ID_SIGNATURE, sizeof SPEC_ID_SIGNATURE) ||
        algorithms == 0 || algorithms != read_u32(event + 8))
        return 0;
    // The algorithm list lies inside the header's own event.
    if (SPEC_ID_FIXED_BYTES + 4 * u64{algorithms} > read_u32(header + SHA1_ENTRY_EVENT_SIZE_AT))
        return 0;
    const u8* list = header + SPEC_ID_ALGORITHMS_AT;
    const u8* p = event + AGILE_DIGESTS_AT;
    // Each digest is a two-byte id and then as many bytes as the list gives for that id. With
    // SHA-1 and SHA-256, p moves from 12 by 2 + 20 and 2 + 32 to 68; ten event bytes then make the
    // entry 68 + 4 + 10 = 82.
    for (u32 i = 0; i < algorithms; ++i) {
        u16 id = read_u16(p);
        p += 2;
        u32 j = 0;
        while (j < algorithms && read_u16(list + 4 * j) != id)
            ++j;
        if (j == algorithms)
            return 0;
        p += read_u16(list + 4 * j + 2);
    }
    u32 event_size = read_u32(p);
    u64 size = u64(p - event) + 4 + event_size;
    if (size > 0xFFFFFFFFu)
        return 0;
    if (read_u32(event + 4) == 0 && event_size == 0)
        return 0;
    return u32(size);
}

void hand_over_event_log() {
    auto boot_services = stub_boot_services();
    void* interface = nullptr;
    u64 first = 0, last = 0;
    u32 format;
    const u8* final_table = nullptr;
    efi_status status;
    if (firmware_call(boot_services, EFI_MEMBER(locate_protocol), &EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) ==
        EFI_SUCCESS) {
        fw_ref<efi_tcg2> tcg2{reinterpret_cast<u64>(interface)};
        status = get_event_log(tcg2, EVENT_LOG_FORMAT_TCG_2, first, last);
        // A successful call may still report no log, so a zero first address also leads to the
        // older format.
        if (status == EFI_SUCCESS && first != 0) {
            format = EVENT_LOG_FORMAT_TCG_2;
            final_table = static_cast<const u8*>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        } else {
            format = EVENT_LOG_FORMAT_TCG_1_2;
            status = get_event_log(tcg2, EVENT_LOG_FORMAT_TCG_1_2, first, last);
        }
    } else {
        interface = nullptr;
        if (firmware_call(boot_services, EFI_MEMBER(locate_protocol), &EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                          &interface) != EFI_SUCCESS)
            return;
        fw_ref<efi_cc_measurement> cc{reinterpret_cast<u64>(interface)};
        status = get_event_log(cc, EVENT_LOG_FORMAT_TCG_2, first, last);
        format = EVENT_LOG_FORMAT_TCG_2;
        final_table = static_cast<const u8*>(find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
    }
    u64 log_size;
    if (status != EFI_SUCCESS || first == 0 || !log_size_of(format, first, last, log_size))
        return;

    void* table = nullptr;
    // ACPI reclaim memory becomes E820_KIND_ACPI in the e820 table rather than usable RAM.
    if (firmware_call(boot_services, EFI_MEMBER(allocate_pool), EFI_ACPI_RECLAIM_MEMORY,
                      EVENT_LOG_TABLE_EXTRA + log_size, &table) != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    u64 final_bytes = 0;
    if (format == EVENT_LOG_FORMAT_TCG_2)
        final_bytes = preboot_final_bytes(final_table, reinterpret_cast<const u8*>(first));
    if (final_bytes > 0xFFFFFFFFu) {
        firmware_call(boot_services, EFI_MEMBER(free_pool), table);
        return;
    }
    // Zeroing supplies the closing bytes: 9 of header plus the log leave 3 of the 12 extra.
    boot::memset(table, 0, EVENT_LOG_TABLE_EXTRA + log_size);
    event_log_table_header header{u32(log_size), u32(final_bytes), u8(format)};
    boot::memcpy(table, &header, sizeof header);
    boot::memcpy(static_cast<u8*>(table) + sizeof header, reinterpret_cast<const void*>(first), log_size);
    // Once installed the table has to stay allocated; a failed installation gives the memory back.
    if (firmware_call(boot_services, EFI_MEMBER(install_configuration_table), &EVENT_LOG_TABLE_GUID, table) !=
        EFI_SUCCESS)
        firmware_call(boot_services, EFI_MEMBER(free_pool), table);
}
