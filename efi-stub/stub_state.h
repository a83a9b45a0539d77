// What the entries and the main path find out about the firmware once and every later step reads. All of it
// lies in the image's zero-initialised data.
#pragma once

#include "efi-stub/firmware_call.h"
#include "efi-stub/shared/efi_protocols.h"

// The image's loaded-image interface; set by the PE entry only, {0} on the handover roads.
extern fw_ref<efi_loaded_image> stub_loaded_image;
// The PI DXE services table, {0} when absent or its signature is wrong.
extern fw_ref<efi_dxe_services> stub_dxe_services;
// The memory-attribute protocol, {0} when the firmware has none.
extern fw_ref<efi_memory_attribute> stub_memattr_protocol;
