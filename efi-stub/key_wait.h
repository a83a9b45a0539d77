// The stub's one interactive wait: a key on the firmware console, or a timeout.
#pragma once

#include "efi-stub/shared/efi_protocols.h"

// EFI_SUCCESS with the key stored, EFI_TIMEOUT when the time ran out first, EFI_UNSUPPORTED without a
// console input, otherwise the failing service's status. Prints nothing.
efi_status wait_key_or_timeout(u64 microseconds, efi_input_key* key);
