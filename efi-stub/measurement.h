// Measurement of memory ranges into PCR 9 as tagged events, through the TCG2 protocol or, on a
// confidential-computing guest, the CC measurement protocol.
#pragma once

#include "efi-stub/shared/efi_types.h"

enum tagged_event : u32 {
    TAGGED_EVENT_INITRD = 0,
    TAGGED_EVENT_LOAD_OPTIONS = 1,
};

// One entry of the measurement table: the PCR, the tag and the event text with its NUL (zero-filled).
struct tagged_event_spec {
    u32 pcr;
    u32 tag_id;
    u32 data_length;
    char text[52];
};
static_assert(sizeof(tagged_event_spec) == 64);

struct measurement_table_record {
    tagged_event_spec entries[2];
};
extern const measurement_table_record measurement_table;

// The event handed to HashLogExtendEvent: the EFI_TCG2_EVENT / EFI_CC_EVENT header, then a
// TCG_PCClientTaggedEvent whose data is the entry's text.
struct [[gnu::packed]] tagged_event_header {
    u32 size;
    u32 header_size;
    u16 header_version;
    u32 pcr_index;
    u32 event_type;
    u32 tagged_event_id;
    u32 tagged_event_data_size;
};
static_assert(sizeof(tagged_event_header) == 26);
static_assert(__builtin_offsetof(tagged_event_header, pcr_index) == 10);
static_assert(__builtin_offsetof(tagged_event_header, event_type) == 14);
static_assert(__builtin_offsetof(tagged_event_header, tagged_event_id) == 18);
static_assert(__builtin_offsetof(tagged_event_header, tagged_event_data_size) == 22);

inline constexpr u32 EV_EVENT_TAG = 6;
inline constexpr u32 TCG2_EVENT_HEADER_SIZE = 14;  // header_size .. event_type
inline constexpr u16 TCG2_EVENT_HEADER_VERSION = 1;

// Extends the entry's PCR with the hash of size bytes at address. Returns 0 on success, EFI_UNSUPPORTED
// (silently) when neither protocol exists, else the failing call's status after a warning.
efi_status measure_tagged_data(u64 address, u64 size, u32 event_index);
