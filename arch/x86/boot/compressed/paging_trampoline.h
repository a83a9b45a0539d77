// The paging-mode trampoline's fixed facts, shared by its machine code (assembly), the legacy paging switch
// and the EFI stub's switch, which both copy it to low memory and patch the copy.
//
// The code is entered in 64-bit mode with the new top-level table's address in RDI; at TRAMPOLINE_32BIT_ENTRY
// it runs as 32-bit compatibility code, drops paging, loads CR3, toggles CR4.LA57 and turns paging back on,
// then far-jumps through the 32-bit offset field at TRAMPOLINE_FIXUP_FIELD to TRAMPOLINE_RETURN_PATH. That
// field holds TRAMPOLINE_RETURN_PATH in the template; every copy adds its own address to it.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u32 TRAMPOLINE_CODE_SIZE = 102;
inline constexpr u32 TRAMPOLINE_RETURN_PATH = 0x1d;
inline constexpr u32 TRAMPOLINE_32BIT_ENTRY = 0x2f;
inline constexpr u32 TRAMPOLINE_FIXUP_FIELD = 0x60;

// trampoline_block: the code, then the u16 offset of its fix-up field (TRAMPOLINE_FIXUP_FIELD), zero-padded.
inline constexpr u32 TRAMPOLINE_FIXUP_WORD = TRAMPOLINE_CODE_SIZE;
inline constexpr u32 TRAMPOLINE_BLOCK_SIZE = 160;

// The low-memory area borrowed for a switch: the new top-level table, then the code's copy.
inline constexpr u64 TRAMPOLINE_AREA_SIZE = 0x2000;
inline constexpr u64 TRAMPOLINE_TABLE_PAGE = 0;
inline constexpr u64 TRAMPOLINE_CODE_PAGE = 0x1000;

// Defined by the trampoline's assembly, in read-only data.
extern "C" const u8 trampoline_block[TRAMPOLINE_BLOCK_SIZE];
