#include "efi-stub/stub_state.h"

fw_ref<efi_loaded_image> stub_loaded_image;
fw_ref<efi_dxe_services> stub_dxe_services;
fw_ref<efi_memory_attribute> stub_memattr_protocol;
