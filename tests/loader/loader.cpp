// Entry of the test loader and what both modes share: the refusal path, the modules, the ranges that must
// stay free, and the 64-bit hand-over.
#include "tests/loader/loader.h"

#include "tests/kernel/exit_status.h"
#include "tests/kernel/numbers.h"
#include "tests/kernel/ports.h"
#include "tests/kernel/report.h"

// Receives control from the multiboot loader, copies the command line and module list into static
// storage, parses the options and hands over to one of the two modes, neither of which comes back.
// Those modes call back here for module_at, claim_range, report_crc_ranges and finally enter_64.
// take_modules has to run before the first two, since both rely on module_count. Any refusal
// prints a message and ends through the debug exit port.
const char report_prefix[] = "LREPORT";

namespace {

constexpr u64 FOUR_GIB = 0x100000000ull;
constexpr u32 CR4_PAE = 1u << 5;
constexpr u32 CR4_LA57 = 1u << 12;
constexpr u32 MAX_MODULES = 8;

char loader_command_line[LOADER_COMMAND_LINE_MAX + 1];
multiboot_module modules[MAX_MODULES];
u32 module_count;
alignas(4096) boot_params loader_boot_params;

// The halt loop holds the CPU if the port write does not end the machine; it loops because an NMI
// can wake a halted CPU even with interrupts off.
[[noreturn]] void leave(u8 value) {
    outl(DEBUG_EXIT_PORT, value);
    for (;;)
        asm volatile("cli; hlt");
}

// Ends are exclusive, so ranges that merely touch do not overlap: 0x1000-0x2000 and 0x2000-0x3000
// give false. An empty range strictly inside another one does count.
bool overlaps(u64 a_start, u64 a_end, u64 b_start, u64 b_end) { return a_start < b_end && b_start < a_end; }

// Copies the multiboot command line, leaving out the first word: QEMU puts the file name of the kernel
// there.
void take_command_line(const multiboot_info& mbi) {
    // Without a command line the static buffer stays zeroed and parses as an empty string.
    if (!(mbi.flags & MULTIBOOT_INFO_CMDLINE) || !mbi.cmdline)
        return;
    const char* s = reinterpret_cast<const char*>(mbi.cmdline);
    // "loader load=0x200000" becomes "load=0x200000"; a line of one word becomes empty.
    while (*s && *s != ' ')
        ++s;
    if (*s)
        ++s;
    u32 n = 0;
    while (s[n] && n < LOADER_COMMAND_LINE_MAX) {
        loader_command_line[n] = s[n];
        ++n;
    }
    // The copy stops at the terminator or at the limit; a character still waiting means the limit
    // was hit. Exactly LOADER_COMMAND_LINE_MAX characters are accepted.
    if (s[n])
        loader_refuse("command line longer than 4096 bytes");
    loader_command_line[n] = 0;
}

void take_modules(const multiboot_info& mbi) {
    if (!(mbi.flags & MULTIBOOT_INFO_MODULES))
        return;
    // Checked before the loop, which would otherwise write past modules[].
    if (mbi.mods_count > MAX_MODULES)
        loader_refuse("more than 8 modules");
    auto list = reinterpret_cast<const multiboot_module*>(mbi.mods_addr);
    for (u32 i = 0; i < mbi.mods_count; ++i) {
        modules[i] = list[i];
        // Keeps every later mod_end - mod_start from wrapping; an empty module passes.
        if (modules[i].mod_end < modules[i].mod_start)
            loader_refuse("module ends before it starts");
        report_key key("module.");
        key.append_decimal(i);
        report_line_start(key.text());
        put_hex(modules[i].mod_start);
        put_char(' ');
        put_hex(modules[i].mod_end - modules[i].mod_start);
        report_line_end();
    }
    module_count = mbi.mods_count;
}

}  // namespace

void loader_refuse(const char* message) {
    put_text("LOADER ERROR: ");
    put_text(message);
    put_char('\n');
    leave(LOADER_EXIT_REFUSED);
}

void loader_refuse_at(const char* message, u64 value) {
    put_text("LOADER ERROR: ");
    put_text(message);
    put_char(' ');
    put_hex(value);
    put_char('\n');
    leave(LOADER_EXIT_REFUSED);
}

// Only checks and records nothing, so claims may overlap one another, as image mode's dirty range
// does with the image's own span.
void claim_range(u64 start, u64 end, const char* what) {
    // end < start also catches a caller's sum that wrapped; an end of exactly 4 GiB is allowed.
    if (end < start || end > FOUR_GIB) {
        put_text(what);
        loader_refuse_at(": range beyond 4 GiB, starting at", start);
    }
    bool clash = overlaps(start, end, reinterpret_cast<u32>(__loader_start), reinterpret_cast<u32>(__loader_end));
    for (u32 i = 0; i < module_count; ++i)
        clash = clash || overlaps(start, end, modules[i].mod_start, modules[i].mod_end);
    if (clash) {
        put_text(what);
        loader_refuse_at(": overlaps the loader or its modules, at", start);
    }
}

// The result points at the module where it was loaded, not at a copy, so it is good only while
// that memory is left alone.
loaded_module module_at(u32 index) {
    if (index >= module_count)
        loader_refuse_at("missing module", index);
    return {reinterpret_cast<const u8*>(modules[index].mod_start), modules[index].mod_end - modules[index].mod_start};
}

void report_crc_ranges(const loader_options& options) {
    for (u32 i = 0; i < options.crc_count; ++i) {
        report_key key("crc.");
        key.append_hex(options.crc_address[i]).append("+").append_hex(options.crc_length[i]);
        // Tested before the address is cut to 32 bits below, which would otherwise checksum a
        // different place.
        u64 end = options.crc_address[i] + options.crc_length[i];
        if (end < options.crc_address[i] || end > FOUR_GIB)
            loader_refuse("crc= range beyond 4 GiB");
        report_hex(key.text(), crc32(reinterpret_cast<const void*>(static_cast<u32>(options.crc_address[i])),
                                     options.crc_length[i]));
    }
}

void enter_64(u64 entry, const boot_params& bp) {
    // Long mode requires PAE; LA57 selects five-level paging and must match the depth of the
    // tables built by map_reset.
    u32 cr4 = CR4_PAE;
    if (map_levels() == 5)
        cr4 |= CR4_LA57;
    // Entry address and RSI value travel in globals, as enter_long_mode takes only the top table
    // and CR4.
    long_mode_target = entry;
    long_mode_rsi = reinterpret_cast<u32>(&bp);
    report_hex("cr3", map_top_table());
    report_text("loader", "enter64", 8);
    enter_long_mode(map_top_table(), cr4);
}

extern "C" [[noreturn]] void loader_main(u32 magic, const multiboot_info* mbi) {
    // Comes before the first output, since even a refusal is reported as text.
    serial_init();
    put_char('\n');
    report_text("loader", "begin", 5);
    // mbi is meaningful only with the right magic, so nothing reads it earlier.
    if (magic != MULTIBOOT_BOOT_MAGIC)
        loader_refuse_at("not started by a multiboot loader, magic", magic);
    take_command_line(*mbi);
    take_modules(*mbi);
    loader_options options;
    parse_loader_options(loader_command_line, options);
    // Kernel mode ends in enter_64 or a refusal, so only other modes reach the image boot below.
    if (options.mode == loader_mode::kernel)
        boot_kernel_module(options, *mbi, loader_boot_params);
    boot_image_module(options, *mbi, loader_boot_params);
}
