// The firmware data the EFI stub published as configuration tables: the random seed (its length and CRC-32
// only, never its bytes) and the event log (format, size, entries and the tagged events in it).
#pragma once

#include "tests/kernel/kernel.h"

// efi.seed.size, efi.seed.crc32 when the seed table exists, else efi.seed=absent.
// efi.event_log.format/.size/.events and efi.event_log.tags ("PCR:tag" of each tagged event, space
// separated) when the event-log table exists, else efi.event_log=absent; efi.event_log=bad when its
// entries do not parse.
void report_efi_data(const kernel_context& ctx);
