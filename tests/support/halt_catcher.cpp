/*
 * Turns the endless halt into an exception a test can catch.
 */
#include "tests/support/halt_catcher.h"

#include "arch/x86/boot/compressed/shared/cpu.h"

void cpu_halt_forever() { throw boot_halted{}; }
