// The TPM (or confidential-computing) event log, copied for the kernel proper and published as the
// configuration table under EVENT_LOG_TABLE_GUID.
#pragma once

#include "efi-stub/shared/efi_types.h"

// The table: log_size bytes of the firmware's log follow the 9-byte header; 3 zero bytes end it.
struct [[gnu::packed]] event_log_table_header {
    u32 log_size;
    u32 preboot_final_size;
    u8 log_format;
};
static_assert(sizeof(event_log_table_header) == 9);
inline constexpr u64 EVENT_LOG_TABLE_EXTRA = 12;

inline constexpr u32 EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr u32 EVENT_LOG_FORMAT_TCG_2 = 2;

// Layout of the log's first entry, the Spec ID header event, in the SHA-1 entry format.
inline constexpr u64 SHA1_ENTRY_HEADER = 32;  // PCR, type, 20-byte digest, event size
inline constexpr u64 SHA1_ENTRY_EVENT_SIZE_AT = 28;
inline constexpr u64 SPEC_ID_ALGORITHM_COUNT_AT = 56;  // from the start of the header event
inline constexpr u64 SPEC_ID_ALGORITHMS_AT = 60;
inline constexpr u64 SPEC_ID_FIXED_BYTES = 28;  // signature, class, versions, algorithm count

// Copies the firmware's log (TCG2 format 2, else 1, else the CC protocol) and installs the table. Reports
// only a failed allocation; every other problem leaves no table.
void hand_over_event_log();

// The byte size of the crypto-agile entry at event, with the algorithms of the log's header event at
// header; 0 when either is malformed.
u32 tcg2_event_size(const u8* event, const u8* header);
