// The few processor operations the decompression core's logic needs, kept behind one header so that the
// logic compiles unchanged for host tests.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// Halts with interrupts as they are; an interrupt that wakes the processor finds it halting again. The image
// links halt.cpp; host tests link a stand-in that lets the test observe the stop.
[[noreturn]] void cpu_halt_forever();

// Spin-wait hint between polls of a device.
inline void cpu_relax() { asm volatile("pause" ::: "memory"); }
