/*
 * Casts between numbers and pointers, leaving the value unchanged and checking nothing.
 */
#include "arch/x86/boot/compressed/phys_mem.h"

void* phys_ptr(u64 address) { return reinterpret_cast<void*>(address); }

u64 phys_address(const void* p) { return reinterpret_cast<u64>(p); }
