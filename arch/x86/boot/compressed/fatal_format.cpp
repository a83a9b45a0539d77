/*
 * Builds a fatal message in one static buffer and passes it to boot_fatal.
 */
#include "arch/x86/boot/compressed/fatal_format.h"

#include "arch/x86/boot/compressed/shared/heap.h"
#include "efi-stub/shared/bounded_format.h"

namespace {
char boot_fatal_text[1024];
}

void boot_fatal_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = bounded_format(boot_fatal_text, sizeof boot_fatal_text, format, args);
    va_end(args);
    // The range test keeps n - 1 inside the buffer for empty, failed or over-long results.
    if (n >= 1 && n < int(sizeof boot_fatal_text) && boot_fatal_text[n - 1] == '\n')
        boot_fatal_text[n - 1] = '\0';
    boot_fatal(boot_fatal_text);
}
