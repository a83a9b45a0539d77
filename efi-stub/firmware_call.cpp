#include "efi-stub/firmware_call.h"

u8 firmware_is_64bit = 1;
firmware32_record firmware32_state;
fw_ref<efi_system_table> stub_system_table;
