// The basic vocabulary of the firmware interface: statuses, GUIDs, the table header, and the two layouts
// (64-bit and 32-bit firmware) in which every firmware record of efi_tables.h and efi_protocols.h exists.
//
// A record is written once, as a template over a layout: efi_layout64 gives the x64 form (pointers and UINTN
// 8 bytes, functions as ms_abi pointers), efi_layout32 the IA-32 form (4-byte pointers and UINTN, functions
// as 32-bit addresses). UINT64 fields are 8-byte aligned in both, as IA-32 firmware builds them.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

using efi_status = u64;

// The error bit of a status, in the 64-bit form the stub works with.
inline constexpr efi_status EFI_ERROR_BIT = u64{1} << 63;
inline constexpr bool efi_error(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr efi_status EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr efi_status EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;
inline constexpr efi_status EFI_ABORTED = EFI_ERROR_BIT | 21;
inline constexpr efi_status EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// A GUID as the firmware stores it: the first three fields little-endian, the last eight bytes in order.
struct efi_guid {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};
static_assert(sizeof(efi_guid) == 16 && alignof(efi_guid) == 4);

// Writes a GUID the way it is published, 12345678-9abc-def0-1234-56789abcdef0.
constexpr efi_guid make_guid(u32 a, u16 b, u16 c, u16 d, u64 e) {
    return efi_guid{
        a, b, c, {u8(d >> 8), u8(d), u8(e >> 40), u8(e >> 32), u8(e >> 24), u8(e >> 16), u8(e >> 8), u8(e)}};
}

using efi_handle = void*;
using efi_event = void*;
using efi_char16 = char16_t;

// A value that is 64 bits wide under both firmware widths (physical addresses, lengths, attribute masks),
// as an argument or behind an out-pointer. The wrapper lets the 32-bit call road pass it as two words; under
// the x64 convention an 8-byte record travels exactly like the integer it holds.
struct efi_u64 {
    u64 value;
};
static_assert(sizeof(efi_u64) == 8);

// A status handed to the firmware as an argument (Exit). 32-bit firmware gets it narrowed to
// (low half | high half), which keeps the error bit.
struct efi_status_arg {
    efi_status value;
};

// A firmware function of signature Sig in the x64 layout: a pointer with the Microsoft x64 convention.
template <class Sig>
struct efi_fn64;
template <class R, class... A>
struct efi_fn64<R(A...)> {
    using type = R(__attribute__((ms_abi)) *)(A...);
};

// The same function in the IA-32 layout: its 32-bit address, remembering the signature so that the call
// road can turn the arguments into words.
template <class Sig>
struct efi_fn32 {
    u32 address;
};
static_assert(sizeof(efi_fn32<void()>) == 4);

struct efi_layout64 {
    using uintn = u64;
    using addr = u64;  // a data pointer or handle, kept as a number: records never hold typed pointers
    template <class Sig>
    using fn = typename efi_fn64<Sig>::type;
};

struct efi_layout32 {
    using uintn = u32;
    using addr = u32;
    template <class Sig>
    using fn = efi_fn32<Sig>;
};

struct efi_table_header {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// Memory types and allocation kinds the stub names.
inline constexpr u32 EFI_LOADER_CODE = 1;
inline constexpr u32 EFI_LOADER_DATA = 2;
inline constexpr u32 EFI_BOOT_SERVICES_DATA = 4;
inline constexpr u32 EFI_RUNTIME_SERVICES_DATA = 6;
inline constexpr u32 EFI_CONVENTIONAL_MEMORY = 7;
inline constexpr u32 EFI_ACPI_RECLAIM_MEMORY = 9;

inline constexpr u32 EFI_ALLOCATE_ANY_PAGES = 0;
inline constexpr u32 EFI_ALLOCATE_MAX_ADDRESS = 1;
inline constexpr u32 EFI_ALLOCATE_ADDRESS = 2;

inline constexpr u32 EFI_LOCATE_BY_PROTOCOL = 2;

inline constexpr u64 EFI_PAGE_SIZE = 4096;

inline constexpr u64 EFI_MEMORY_RO = 0x20000;
inline constexpr u64 EFI_MEMORY_XP = 0x4000;

inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 4;

inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;      // "IBI SYST"
inline constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42;     // "BOOTSERV"
inline constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552;  // "RUNTSERV"
inline constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844;          // "DXE_SERV"

// Layout checks of the records: one member or record, or a template's two forms at once.
#define EFI_CHECK_OFFSET(type, member, offset) static_assert(__builtin_offsetof(type, member) == (offset))
#define EFI_CHECK_LAYOUTS(record, size64, size32)            \
    static_assert(sizeof(record<efi_layout64>) == (size64)); \
    static_assert(sizeof(record<efi_layout32>) == (size32))
#define EFI_CHECK_MEMBER(record, member, offset64, offset32)                       \
    static_assert(__builtin_offsetof(record<efi_layout64>, member) == (offset64)); \
    static_assert(__builtin_offsetof(record<efi_layout32>, member) == (offset32))
