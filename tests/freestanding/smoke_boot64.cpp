// Uses the core runtime the way the decompressor does: globals reached PC-relative, a function pointer
// taken at run time, a heap allocation and a fatal stop.
#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/heap.h"

namespace {
boot_params smoke_params;
}

extern "C" void smoke_boot64_entry() {
    active_boot_params = &smoke_params;
    boot_heap_setup();
    void (*say)(const char*) = console_put_text;
    say(boot_heap_alloc(16) ? "allocated\n" : "no heap\n");
    boot_fatal("smoke");
}
