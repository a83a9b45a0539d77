// Small helpers of the test kernel.
#include "tests/kernel/cpu.h"
#include "tests/kernel/exit_status.h"
#include "tests/kernel/kernel.h"
#include "tests/kernel/paging.h"

namespace {

// A match needs '=' straight after the name, so kdump=1 matches kdump while kdumpx=1 does not.
bool word_starts_with(const char* word, const char* name, u64 name_length) {
    for (u64 i = 0; i < name_length; ++i)
        if (word[i] != name[i])
            return false;
    return word[name_length] == '=';
}

}  // namespace

const char* command_line_option(const kernel_context& ctx, const char* name, u64* length) {
    if (!ctx.command_line)
        return nullptr;
    u64 name_length = 0;
    while (name[name_length])
        ++name_length;
    const char* p = ctx.command_line;
    while (*p) {
        while (*p == ' ')
            ++p;
        const char* word = p;
        while (*p && *p != ' ')
            ++p;
        // The word must be longer than the name to have room for '='. For kcrc=12 the lengths are
        // 7 and 4, so *length becomes 2. The value runs on into the rest of the line, so callers
        // must stop after *length characters.
        if (static_cast<u64>(p - word) > name_length && word_starts_with(word, name, name_length)) {
            *length = static_cast<u64>(p - word) - name_length - 1;
            return word + name_length + 1;
        }
    }
    return nullptr;
}

const void* readable(u64 address, u64 length) {
    return range_mapped(address, length) ? reinterpret_cast<const void*>(address) : nullptr;
}

void kernel_exit(u8 value) {
    outl(DEBUG_EXIT_PORT, value);
    // An NMI can end hlt even with interrupts off, so the halt repeats.
    for (;;)
        asm volatile("cli; hlt");
}
