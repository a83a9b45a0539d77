// Turning test code (any callable) into firmware functions a record can hold: an ms_abi function pointer
// for the x64 layout, or, for the IA-32 layout, a function id that the call_firmware32 stand-in dispatches
// by decoding the eight argument words the way 32-bit firmware would read its stack.
#pragma once

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "efi-stub/firmware_call.h"

namespace fake_fw {

// Bumped by every new fake firmware; function slots of an older one are then reused.
extern unsigned generation;

// What the 32-bit road saw: the function id and the eight words of each call, and faults found in them.
struct call32_record {
    u32 function;
    u32 words[8];
};
extern std::vector<call32_record> calls32;
extern std::vector<std::string> word_faults;
// Functions other than the runtime services called after ExitBootServices; left for the test to check.
extern std::vector<std::string> used_after_exit;

// A 32-bit function id: index into this list plus ID_BASE.
inline constexpr u32 ID_BASE = 0x100;
extern std::vector<std::function<u32(const u32*)>> functions32;

template <class Sig>
struct registry;

template <class R, class... P>
struct registry<R(P...)> {
    static constexpr int SLOTS = 48;
    static inline std::function<R(P...)> slots[SLOTS];
    static inline int used = 0;
    static inline unsigned seen_generation = ~0u;

    template <int I>
    __attribute__((ms_abi)) static R trampoline(P... p) {
        return slots[I](p...);
    }
    template <int... I>
    static typename efi_fn64<R(P...)>::type pointer(int i, std::integer_sequence<int, I...>) {
        static constexpr typename efi_fn64<R(P...)>::type all[] = {&trampoline<I>...};
        return all[i];
    }
    static typename efi_fn64<R(P...)>::type add(std::function<R(P...)> f) {
        if (seen_generation != generation) {
            seen_generation = generation;
            used = 0;
        }
        if (used == SLOTS)
            throw std::runtime_error("fake firmware: out of x64 function slots for one signature");
        slots[used] = std::move(f);
        return pointer(used++, std::make_integer_sequence<int, SLOTS>{});
    }
};

// One argument as 32-bit firmware reads it from the words.
template <class P, class = void>
struct word_argument {
    P value;
    word_argument(const u32* w, int& i) : value(P(w[i++])) {}
    P get() { return value; }
    void finish() {}
};

template <>
struct word_argument<efi_u64> {
    efi_u64 value;
    word_argument(const u32* w, int& i) : value{u64{w[i]} | (u64{w[i + 1]} << 32)} { i += 2; }
    efi_u64 get() { return value; }
    void finish() {}
};

template <>
struct word_argument<efi_status_arg> {
    efi_status_arg value;
    word_argument(const u32* w, int& i) : value{widen_status32(w[i++])} {}
    efi_status_arg get() { return value; }
    void finish() {}
};

template <class P>
inline constexpr bool natural_out = std::is_pointer_v<P>&& []() {
    using T = std::remove_pointer_t<P>;
    if constexpr (std::is_void_v<T>)
        return false;
    else
        return sizeof(T) == 8 && (std::is_integral_v<T> || std::is_pointer_v<T>);
}();

template <class P>
struct word_argument<P, std::enable_if_t<std::is_pointer_v<P> && !natural_out<P>>> {
    P value;
    word_argument(const u32* w, int& i) : value(reinterpret_cast<P>(uintptr_t{w[i++]})) {}
    P get() { return value; }
    void finish() {}
};

// A natural-width out-value: the firmware reads and writes only its low four bytes. The stub must have
// cleared the upper four, or its 64-bit variable would hold a wrong value afterwards.
template <class P>
struct word_argument<P, std::enable_if_t<natural_out<P>>> {
    u8* where;
    u64 temp = 0;
    word_argument(const u32* w, int& i) : where(reinterpret_cast<u8*>(uintptr_t{w[i++]})) {
        if (where) {
            u32 low, high;
            std::memcpy(&low, where, 4);
            std::memcpy(&high, where + 4, 4);
            if (high != 0)
                word_faults.push_back("natural-width out-value with a non-zero upper half");
            temp = low;
        }
    }
    P get() { return where ? reinterpret_cast<P>(&temp) : nullptr; }
    void finish() {
        if (where) {
            if (temp > 0xFFFFFFFFu)
                word_faults.push_back("fake firmware wrote a natural-width value above 32 bits");
            u32 low = u32(temp);
            std::memcpy(where, &low, 4);
        }
    }
};

template <class R, class... P>
u32 call_with_words(std::function<R(P...)>& f, const u32* w) {
    int i = 0;
    std::tuple<word_argument<P>...> args{word_argument<P>(w, i)...};
    if (i > 8)
        word_faults.push_back("signature takes more than eight words");
    if constexpr (std::is_void_v<R>) {
        std::apply([&](auto&... a) { f(a.get()...); }, args);
        std::apply([](auto&... a) { (a.finish(), ...); }, args);
        return 0;
    } else {
        R r = std::apply([&](auto&... a) { return f(a.get()...); }, args);
        std::apply([](auto&... a) { (a.finish(), ...); }, args);
        if constexpr (std::is_pointer_v<R>) {
            if (reinterpret_cast<uintptr_t>(r) > 0xFFFFFFFFu)
                word_faults.push_back("fake firmware returned a pointer above 4 GiB");
            return u32(reinterpret_cast<uintptr_t>(r));
        } else {
            // A status in the firmware's own 32-bit form.
            return u32(r & 0x7FFFFFFF) | u32((r >> 63) << 31);
        }
    }
}

template <class R, class... P>
u32 add32(std::function<R(P...)> f) {
    functions32.push_back([f](const u32* w) mutable { return call_with_words(f, w); });
    return ID_BASE + u32(functions32.size() - 1);
}

template <class Sig>
struct slot_signature;
template <class Sig>
struct slot_signature<efi_fn32<Sig>> {
    using type = Sig;
};

}  // namespace fake_fw
