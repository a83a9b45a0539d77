// Host stand-in for the processor halt: cpu_halt_forever throws, so a test can see that a fatal stop
// happened and what was printed before it.
#pragma once

struct boot_halted {};
