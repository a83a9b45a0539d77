// The host kernels the modules run in, and how module and host call each other.
//
// Two hosts exist: an x86-64 host and an older i386 host. Both are uniprocessor builds with kernel
// preemption. A translation unit is built for exactly one of them, and the target it is compiled for says
// which: the modules (module-x86_64, module-i386) and the host simulator (a 64-bit or a 32-bit process) share
// these headers, so module and simulator always agree on records and conventions.
//
// Calling convention of the i386 host: every call between module and host (host services, operation tables,
// set-up and validation callbacks, board callbacks, interrupt handlers) passes its first three integer
// arguments in EAX, EDX and ECX (regparm(3)) and returns small records in registers; variadic services
// (the log family) take all their arguments on the stack. The x86-64 host uses the plain System V convention.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define ORVEK_HOST_X86_64 1
#define HOST_CALL
#elif defined(__i386__)
#define ORVEK_HOST_X86_64 0
#define HOST_CALL         __attribute__((regparm(3)))
#else
#error "the modules exist for the x86-64 and the i386 host only"
#endif

namespace host_abi {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// "Word" and "pointer" are 8 bytes on the x86-64 host and 4 bytes on the i386 host.
using word = unsigned long;
inline constexpr bool host_is_x86_64 = ORVEK_HOST_X86_64 != 0;
inline constexpr std::size_t word_size = sizeof(word);
static_assert(word_size == sizeof(void*));

// Error numbers the host returns and the modules pass back (negated).
inline constexpr int error_no_memory = 12;      // ENOMEM
inline constexpr int error_exists = 17;         // EEXIST
inline constexpr int error_invalid = 22;        // EINVAL
inline constexpr int error_busy = 16;           // EBUSY
inline constexpr int error_no_address = 99;     // EADDRNOTAVAIL
inline constexpr int error_no_exec = 8;         // ENOEXEC (module file refused)
inline constexpr int error_not_found = 2;       // ENOENT (unknown symbol or link kind)
inline constexpr int error_not_supported = 95;  // EOPNOTSUPP (the device has no such operation)

// Allocation modes.
inline constexpr unsigned gfp_kernel = 0xCC0;
inline constexpr unsigned gfp_atomic_rx = host_is_x86_64 ? 0x820 : 0xA20;

}  // namespace host_abi
