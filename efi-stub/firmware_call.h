// The one road to the firmware. Every firmware function, table and protocol member is reached through a
// fw_ref (the address of a record, in the layout of the running firmware's width) and one of
// firmware_visit / firmware_read / firmware_call / protocol_call, which pick the native x64 call or the
// 32-bit road through call_firmware32 by firmware_is_64bit.
//
// On the 32-bit road the arguments become words by the parameter types of the member's signature:
//   efi_u64          two words, low half first (64 bits in both layouts)
//   efi_status_arg   one word, low half | high half
//   other integers   one word, the low 32 bits (UINTN, enumerations, BOOLEAN, u32)
//   pointers         one word, the low 32 bits; a pointer to a natural-width value (an 8-byte integer other
//                    than efi_u64, or a pointer) has that value's upper half zeroed first, since the
//                    firmware writes only four bytes of it
// and the status comes back widened (bit 31 moved to bit 63).
#pragma once

#include <type_traits>

#include "efi-stub/shared/efi_tables.h"

// 1: the firmware is 64-bit and called natively; 0: 32-bit firmware, reached through call_firmware32.
// Only the 32-bit entry clears it, and a failed boot's way back to that entry's caller sets it again.
extern u8 firmware_is_64bit;

// What the 32-bit entry saves of the firmware's state for the thunk and for the 64-bit continuation. The
// descriptor-table images are ten bytes (limit, 32-bit base, four zero bytes) so that a 64-bit load of
// either yields the same table. The firmware may run its applications with paging on: its CR0, CR3 and CR4
// are kept so that every call, and a failed boot's way back, reach it in its own paging state and never on
// the stub's page tables. The caller's other segment registers are kept for a failed boot's way back.
struct firmware32_record {
    u8 firmware_gdtr[10];
    u8 firmware_idtr[10];
    u16 firmware_cs;
    u16 firmware_ds;
    u32 firmware_esp;
    u32 saved_image_handle;
    u32 saved_system_table;
    u32 saved_params_addr;
    u32 firmware_cr0;
    u32 firmware_cr3;
    u32 firmware_cr4;
    u16 firmware_es;
    u16 firmware_fs;
    u16 firmware_gs;
    u16 firmware_ss;
};
static_assert(sizeof(firmware32_record) == 60);
static_assert(__builtin_offsetof(firmware32_record, firmware_idtr) == 10);
static_assert(__builtin_offsetof(firmware32_record, firmware_cs) == 20);
static_assert(__builtin_offsetof(firmware32_record, firmware_ds) == 22);
static_assert(__builtin_offsetof(firmware32_record, firmware_esp) == 24);
static_assert(__builtin_offsetof(firmware32_record, saved_image_handle) == 28);
static_assert(__builtin_offsetof(firmware32_record, saved_system_table) == 32);
static_assert(__builtin_offsetof(firmware32_record, saved_params_addr) == 36);
static_assert(__builtin_offsetof(firmware32_record, firmware_cr0) == 40);
static_assert(__builtin_offsetof(firmware32_record, firmware_cr3) == 44);
static_assert(__builtin_offsetof(firmware32_record, firmware_cr4) == 48);
static_assert(__builtin_offsetof(firmware32_record, firmware_es) == 52);
static_assert(__builtin_offsetof(firmware32_record, firmware_fs) == 54);
static_assert(__builtin_offsetof(firmware32_record, firmware_gs) == 56);
static_assert(__builtin_offsetof(firmware32_record, firmware_ss) == 58);
extern firmware32_record firmware32_state;

// Leaves long mode, calls the 32-bit firmware function with the eight words as its stack arguments and
// comes back; only the low 32 bits of the result are the status. The image has the mode-switching thunk;
// host tests link a stand-in.
extern "C" u32 call_firmware32(u32 function, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8);

// Gives a failed boot's status back to the caller of the 32-bit entry, in the firmware's own state, and
// leaves the image as the entry found it, so that any later entry (a loader that tries again, a firmware
// that falls back to the 32-bit head) starts afresh. 32-bit firmware never starts this image itself, and for
// an image it did not start Exit refuses or unloads it under the running stub: this is the 32-bit road's way
// back instead. Only on that road.
extern "C" [[noreturn]] void mixed_mode_return32(u32 status);

// Whether a size or count can travel as the firmware's natural width (UINTN): every value under 64-bit
// firmware, only those below 4 GiB under 32-bit firmware, where the call road keeps the low 32 bits.
inline bool fits_firmware_word(u64 value) { return firmware_is_64bit || value <= 0xFFFFFFFFu; }

// A 32-bit status in the 64-bit form: the error bit moves from bit 31 to bit 63.
constexpr efi_status widen_status32(u32 s) { return efi_status{s & 0x7FFFFFFFu} | (efi_status{s >> 31} << 63); }

// A 64-bit status as an argument for 32-bit firmware.
constexpr u32 narrow_status64(efi_status s) { return u32(s) | u32(s >> 32); }

// The address of a firmware record of kind Record (a template over the layout), or 0.
template <template <class> class Record>
struct fw_ref {
    u64 address;
    explicit operator bool() const { return address != 0; }
};

// Selects a member by name from either layout of a record.
#define EFI_MEMBER(name) \
    [](auto& record) -> auto& { return record.name; }

// Calls visit with the record in the layout of the running firmware; both instantiations must return the
// same type.
template <template <class> class Record, class Visit>
inline auto firmware_visit(fw_ref<Record> ref, Visit visit) {
    if (firmware_is_64bit)
        return visit(*reinterpret_cast<Record<efi_layout64>*>(ref.address));
    return visit(*reinterpret_cast<Record<efi_layout32>*>(ref.address));
}

// A data member (pointer, handle or natural-width number) zero-extended to 64 bits.
template <template <class> class Record, class Select>
inline u64 firmware_read(fw_ref<Record> ref, Select select) {
    return firmware_visit(ref, [&](auto& record) { return u64(select(record)); });
}

namespace firmware_call_detail {

// The words call_firmware32 puts on the firmware's stack.
inline constexpr int CALL32_WORDS = 8;

// The words an argument of type P takes on the 32-bit road, and those of a whole signature.
template <class P>
inline constexpr int argument_words = std::is_same_v<P, efi_u64> ? 2 : 1;
template <class... P>
inline constexpr int signature_words = (0 + ... + argument_words<P>);

// Filled only by call32, which takes no signature of more than CALL32_WORDS words.
struct words {
    u32 w[CALL32_WORDS];
    int count;
    void push(u32 v) { w[count++] = v; }
};

template <class T>
constexpr bool is_natural_width_out() {
    if constexpr (std::is_void_v<T>)
        return false;
    else
        return sizeof(T) == 8 && (std::is_integral_v<T> || std::is_pointer_v<T>);
}

template <class P>
inline void push_argument(words& out, P value) {
    if constexpr (std::is_same_v<P, efi_u64>) {
        out.push(u32(value.value));
        out.push(u32(value.value >> 32));
    } else if constexpr (std::is_same_v<P, efi_status_arg>) {
        out.push(narrow_status64(value.value));
    } else if constexpr (std::is_pointer_v<P>) {
        using pointee = std::remove_pointer_t<P>;
        if constexpr (is_natural_width_out<pointee>()) {
            if (value != nullptr) {
                if constexpr (std::is_pointer_v<pointee>)
                    *value = reinterpret_cast<pointee>(reinterpret_cast<uintptr_t>(*value) & 0xFFFFFFFFu);
                else
                    *value &= 0xFFFFFFFFu;
            }
        }
        out.push(u32(reinterpret_cast<uintptr_t>(value)));
    } else {
        static_assert(std::is_integral_v<P> || std::is_enum_v<P>, "no word form for this argument type");
        out.push(u32(value));
    }
}

// A signature that needs more words than the thunk passes does not compile: the firmware would read the
// missing ones from whatever lies on its stack.
template <class R, class... P, class... A>
requires(signature_words<P...> <= CALL32_WORDS) inline R call32(efi_fn32<R(P...)> fn, A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "argument count differs from the firmware signature");
    words list{};
    (push_argument<P>(list, static_cast<P>(args)), ...);
    u32 result = call_firmware32(fn.address, list.w[0], list.w[1], list.w[2], list.w[3], list.w[4], list.w[5],
                                 list.w[6], list.w[7]);
    if constexpr (std::is_same_v<R, efi_status>)
        return widen_status32(result);
    else if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(uintptr_t{result});
    else if constexpr (!std::is_void_v<R>)
        return R(result);
}

template <class Fn64, class... A>
inline auto call64(Fn64 fn, A&&... args) {
    return fn(static_cast<A&&>(args)...);
}

}  // namespace firmware_call_detail

// Calls a function member of a table (boot or runtime services, ...) with exactly the arguments given.
template <template <class> class Record, class Select, class... A>
inline auto firmware_call(fw_ref<Record> ref, Select select, A... args) {
    if (firmware_is_64bit)
        return firmware_call_detail::call64(select(*reinterpret_cast<Record<efi_layout64>*>(ref.address)), args...);
    return firmware_call_detail::call32(select(*reinterpret_cast<Record<efi_layout32>*>(ref.address)), args...);
}

// Calls a function member of a protocol interface, passing the interface itself first.
template <template <class> class Record, class Select, class... A>
inline auto protocol_call(fw_ref<Record> ref, Select select, A... args) {
    return firmware_call(ref, select, reinterpret_cast<void*>(ref.address), args...);
}
