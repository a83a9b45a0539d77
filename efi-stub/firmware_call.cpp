#include "efi-stub/firmware_call.h"

u8 firmware_is_64bit = 1;
// In initialised data, like firmware_is_64bit: the 32-bit entries write it before anything clears the
// zero-initialised span, and head32_start reads its neighbour in the image as loaded.
[[gnu::section(".data")]] firmware32_record firmware32_state;
