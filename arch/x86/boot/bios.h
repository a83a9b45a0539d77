// The real-mode setup reaches every BIOS service through one gate, bios_call, which loads every register from a
// bios_register_block, issues the interrupt and stores the whole register state after it. The image links the
// assembly gate (bios_call.S); host tests link a scripted BIOS in its place.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// The layout mirrors what the gate pops before the interrupt and pushes after it (POPAD order, then the
// segment registers, then EFLAGS), so every offset is fixed by the gate's code.
struct [[gnu::packed]] bios_register_block {
    u32 edi;
    u32 esi;
    u32 ebp;
    u32 esp_slot;  // ignored on input; on output the stack pointer at the time of the push
    u32 ebx;
    u32 edx;
    u32 ecx;
    u32 eax;
    u16 gs;
    u16 fs;
    u16 es;
    u16 ds;
    u32 eflags;

    u8 al() const { return static_cast<u8>(eax); }
    u8 ah() const { return static_cast<u8>(eax >> 8); }
    u16 ax() const { return static_cast<u16>(eax); }
    u8 bl() const { return static_cast<u8>(ebx); }
    u8 bh() const { return static_cast<u8>(ebx >> 8); }
    u16 bx() const { return static_cast<u16>(ebx); }
    u8 cl() const { return static_cast<u8>(ecx); }
    u8 ch() const { return static_cast<u8>(ecx >> 8); }
    u16 cx() const { return static_cast<u16>(ecx); }
    u8 dl() const { return static_cast<u8>(edx); }
    u8 dh() const { return static_cast<u8>(edx >> 8); }
    u16 dx() const { return static_cast<u16>(edx); }
    u16 di() const { return static_cast<u16>(edi); }

    // The 16-bit halves callers set; the upper halves stay as clear_register_block left them.
    void set_ax(u16 v) { eax = (eax & 0xffff0000u) | v; }
    void set_bx(u16 v) { ebx = (ebx & 0xffff0000u) | v; }
    void set_cx(u16 v) { ecx = (ecx & 0xffff0000u) | v; }
    void set_dx(u16 v) { edx = (edx & 0xffff0000u) | v; }
    void set_di(u16 v) { edi = (edi & 0xffff0000u) | v; }
    void set_ah(u8 v) { eax = (eax & 0xffff00ffu) | (u32{v} << 8); }
    void set_al(u8 v) { eax = (eax & 0xffffff00u) | v; }
    void set_bl(u8 v) { ebx = (ebx & 0xffffff00u) | v; }
    void set_bh(u8 v) { ebx = (ebx & 0xffff00ffu) | (u32{v} << 8); }
};

static_assert(sizeof(bios_register_block) == 44);
static_assert(offsetof(bios_register_block, edi) == 0);
static_assert(offsetof(bios_register_block, esi) == 4);
static_assert(offsetof(bios_register_block, ebp) == 8);
static_assert(offsetof(bios_register_block, esp_slot) == 12);
static_assert(offsetof(bios_register_block, ebx) == 16);
static_assert(offsetof(bios_register_block, edx) == 20);
static_assert(offsetof(bios_register_block, ecx) == 24);
static_assert(offsetof(bios_register_block, eax) == 28);
static_assert(offsetof(bios_register_block, gs) == 32);
static_assert(offsetof(bios_register_block, fs) == 34);
static_assert(offsetof(bios_register_block, es) == 36);
static_assert(offsetof(bios_register_block, ds) == 38);
static_assert(offsetof(bios_register_block, eflags) == 40);

inline constexpr u32 EFLAGS_CARRY = 1u << 0;
inline constexpr u32 EFLAGS_ZERO = 1u << 6;

inline constexpr u8 BIOS_VIDEO = 0x10;
inline constexpr u8 BIOS_SYSTEM = 0x15;
inline constexpr u8 BIOS_KEYBOARD = 0x16;
inline constexpr u8 BIOS_CLOCK = 0x1a;

// Issues interrupt `vector` with every register from `in`; when `out` is non-null it receives the register
// state the BIOS returned. The caller's general registers, FS, GS and EFLAGS survive.
extern "C" void bios_call(u8 vector, const bios_register_block* in, bios_register_block* out);

// All zero, the segment registers as they are now (ES as DS), EFLAGS 1: carry set, so a BIOS function that
// returns without touching the carry flag reads as failed.
void clear_register_block(bios_register_block& block);
