// Every GUID the stub names, as published by the standard or firmware that owns it. The configuration
// tables of the contract with the kernel proper are in kernel_tables.h.
#pragma once

#include "efi-stub/shared/efi_types.h"

// UEFI protocols.
inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID =
    make_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e3f, 0x00a0c969723b);
// The screen setup asks for this protocol first and turns to UGA only if it brings no success.
inline constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    make_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96fb, 0x7aded080516a);
inline constexpr efi_guid EFI_UGA_DRAW_PROTOCOL_GUID = make_guid(0x982c298b, 0xf4fa, 0x41cb, 0xb838, 0x77aa688fb839);
// On a UGA handle this protocol marks the device whose size is preferred.
inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = make_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9eec, 0xb23e3f50029a);
// Through this protocol the access rights of page ranges are read and changed.
inline constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    make_guid(0xf4560cf6, 0x40ec, 0x4b4a, 0xa192, 0xbf1d57d0b189);
inline constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = make_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x996d, 0x4a6c8724e06d);
inline constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    make_guid(0x05c99a21, 0xc70f, 0x4ad2, 0x8a5f, 0x35df3343f51e);
inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    make_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e39, 0x00a0c969723b);
// This names a kind of information and not a protocol: it is passed to a file's GetInfo to ask for
// size and attributes.
inline constexpr efi_guid EFI_FILE_INFO_ID = make_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e39, 0x00a0c969723b);
inline constexpr efi_guid EFI_RNG_PROTOCOL_GUID = make_guid(0x3152bca5, 0xeade, 0x433d, 0x862e, 0xc01cdc291f44);
// This is an algorithm selector for the RNG's GetRNG, not something to locate. Firmware may reject
// it, so its user needs a fallback.
inline constexpr efi_guid EFI_RNG_ALGORITHM_RAW = make_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb784, 0x7ffdc4b68561);
inline constexpr efi_guid EFI_SMBIOS_PROTOCOL_GUID = make_guid(0x03583ff6, 0xcb36, 0x4940, 0x947e, 0xb9b39f4afaf7);
inline constexpr efi_guid CONSOLE_OUT_DEVICE_GUID = make_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a46, 0x0090273fc14d);

// Configuration tables and variable vendors.
inline constexpr efi_guid DXE_SERVICES_TABLE_GUID = make_guid(0x05ad34ba, 0x6f02, 0x4214, 0x952e, 0x4da0398e2bb9);
// A variable is found by its name together with a vendor GUID; this one covers the variables the
// UEFI standard itself defines.
inline constexpr efi_guid EFI_GLOBAL_VARIABLE = make_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa0d, 0x00e098032b8c);
// The variable under this vendor asks the firmware to clear memory at the next reset.
inline constexpr efi_guid MEMORY_ONLY_RESET_CONTROL_GUID =
    make_guid(0xe20939be, 0x32d4, 0x41be, 0xa150, 0x897f85d49829);
// Variables that the shim boot loader creates are looked up under this vendor.
inline constexpr efi_guid SHIM_VENDOR_GUID = make_guid(0x605dab50, 0xe046, 0x4300, 0xabb6, 0x3dd810dd8b23);

// TCG and confidential-computing measurement.
inline constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = make_guid(0x607f766c, 0x7455, 0x42be, 0x930b, 0xe4d76db2720f);
// This is the counterpart of the TCG2 protocol for confidential guests, which measure into their
// platform's registers and not into a TPM.
inline constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    make_guid(0x96751a3d, 0x72f4, 0x41a6, 0xa794, 0xed5d0e67ae6b);
// This is a configuration table and not a protocol, so it is searched for in the system table's
// list.
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    make_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd89, 0x863bbef82325);
inline constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID =
    make_guid(0xdd4a4648, 0x2de7, 0x4665, 0x964d, 0x21d9ef5fb446);

// Apple firmware.
inline constexpr efi_guid APPLE_DEVICE_PROPERTIES_GUID = make_guid(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5b7, 0x5122ab303ae0);
inline constexpr efi_guid APPLE_SET_OS_GUID = make_guid(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2f1, 0x3fd52bb10077);
