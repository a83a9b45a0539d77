// The setup's processor check: long mode and a fixed set of feature bits, three vendor ways of switching
// hidden features on, and a report of what is missing.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"
#include "arch/x86/boot/setup_result.h"

inline constexpr int CPU_FEATURE_WORDS = 22;
inline constexpr int CPU_LEVEL_LONG_MODE = 64;

struct cpu_record {
    i32 level;  // 3, 4, the CPUID family, or 64 with long mode
    i32 model;
    u32 flags[CPU_FEATURE_WORDS];
};

// What the check learns about the processor; all zero until it runs.
struct cpu_check_state {
    cpu_record cpu;
    char vendor_text[12];
    u32 missing_flags[CPU_FEATURE_WORDS];
    // Set once the processor has been read; a second read_cpu_flags returns at once.
    bool flags_read;
};
extern cpu_check_state setup_cpu_check;

// ok when the processor can run the kernel, failed after printing why not.
[[nodiscard]] setup_result check_cpu_and_report();
// ok when fit, else failed; each output only when its pointer is non-null.
setup_result probe_cpu_requirements(int* detected_level, int* required_level, const u32** missing);
void read_cpu_flags();
int missing_feature_words();
