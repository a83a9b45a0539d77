// Fuzz target: the input is a boot command line. The finders must stay inside the line (never past its NUL,
// never beyond their 64 KiB window), fill only the buffer size they are given and answer within bounds; the
// serial set-up must end with no console or a port in the 16-bit port space, and touch only that UART.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/early_serial.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/shared/port_io.h"
#include "tests/support/fuzz_input.h"

namespace {

// The line's memory: the line, its NUL, and nothing readable after it.
const char* line_start;
std::size_t line_bytes;  // including the NUL
std::size_t farthest_read;

std::vector<u16> ports_written;
u8 read8(u16 port) {
    return (port & 7) == 5 ? 0x20 : 0;  // transmitter always ready
}
void write8(u8, u16 port) { ports_written.push_back(port); }
void write16(u16, u16 port) { ports_written.push_back(port); }

}  // namespace

void* phys_ptr(u64 address) {
    std::size_t offset = static_cast<std::size_t>(address - reinterpret_cast<u64>(line_start));
    check(offset < line_bytes);
    farthest_read = offset > farthest_read ? offset : farthest_read;
    return reinterpret_cast<void*>(address);
}
u64 phys_address(const void* p) { return reinterpret_cast<u64>(p); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses the buffer size for the value finder; the rest is the line, up to a NUL.
    int value_size = size ? data[0] % 72 : 0;
    std::vector<char> line(data + (size ? 1 : 0), data + size);
    line.push_back('\0');
    line.resize(std::strlen(line.data()) + 1);
    line_start = line.data();
    line_bytes = line.size();
    farthest_read = 0;

    boot_params bp{};
    u64 address = reinterpret_cast<u64>(line.data());
    bp.hdr.cmdline_addr_lo = static_cast<u32>(address);
    bp.cmdline_addr_hi = static_cast<u32>(address >> 32);
    active_boot_params = &bp;

    const int length = static_cast<int>(line.size() - 1);
    for (const char* option : {"earlyprintk", "console", "a", "mem_encrypt"}) {
        std::vector<char> buffer(static_cast<std::size_t>(value_size));  // exact size: ASan sees any overrun
        int n = boot_cmdline_value(option, buffer.data(), value_size);
        check(n >= -1 && n <= length);
        if (n >= 0 && value_size > 0)
            check(std::strlen(buffer.data()) == static_cast<std::size_t>(n < value_size - 1 ? n : value_size - 1));
    }
    for (const char* word : {"debug", "no5lvl", "mem_encrypt=on"}) {
        int pos = boot_cmdline_word_pos(word);
        check(pos >= 0 && pos <= length);
        if (pos > 0)
            check(std::strncmp(line.data() + pos - 1, word, std::strlen(word)) == 0);
    }

    ports_written.clear();
    port_io_table saved = port_io;
    port_io = {read8, write8, write16};
    console = {};
    serial_console_from_cmdline();
    port_io = saved;
    check(console.console_serial_port >= 0 && console.console_serial_port <= 0xffff);
    check(console.console_serial_port != 0 || ports_written.empty());
    for (u16 port : ports_written)
        check(static_cast<u16>(port - console.console_serial_port) < 8);
    console = {};

    check(farthest_read < line_bytes);
    active_boot_params = nullptr;
    return 0;
}
