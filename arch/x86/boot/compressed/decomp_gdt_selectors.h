// The selectors of decomp_gdt (head.S), for the assembly that loads them: the heads and the EFI stub's
// firmware-call thunk, which comes back from 32-bit firmware into the stub's own 64-bit code segment.
#pragma once

#define SEL_CODE32 0x08
#define SEL_CODE64 0x10
#define SEL_DATA   0x18
#define SEL_TSS    0x20
