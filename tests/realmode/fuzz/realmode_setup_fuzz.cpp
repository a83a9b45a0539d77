// Fuzz target: the real-mode setup's steps up to the video probe, on the fake machine and a BIOS whose every
// answer comes from the input: the loader's header and stack (heap bounds), the old command-line protocol and
// the command line, the E820/E801/88h answers and the VESA BIOS's controller block, mode list and mode
// records. The heap must stay inside the segment and below the stack, the memory map inside its table, every
// listed mode inside the heap; AddressSanitizer watches the segment, which is exactly 64 KiB here.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/early_serial.h"
#include "arch/x86/boot/memory_probe.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video.h"
#include "arch/x86/boot/video_adapters.h"
#include "tests/realmode/fake_bios.h"
#include "tests/realmode/fake_machine.h"
#include "tests/support/fake_ports.h"
#include "tests/support/fuzz_input.h"
#include "tests/support/halt_catcher.h"

namespace {

struct e820_answer {
    e820_range range;
    u32 continuation;
    u8 flags;  // bit 0: carry; bit 1: the signature lost
};

void script_bios(fake_bios& bios, fuzz_input& in) {
    const u8 e820_count = in.take<u8>() % 140;
    std::vector<e820_answer> answers(e820_count);
    for (auto& a : answers) {
        in.fill(&a.range, sizeof a.range);
        a.continuation = in.take<u8>() ? in.take<u32>() : 1;
        a.flags = in.take<u8>();
    }
    bios.on_ax(BIOS_SYSTEM, 0xe820, [answers, call = size_t{0}](bios_register_block& r) mutable {
        if (call >= answers.size()) {
            set_carry(r, true);
            return;
        }
        const e820_answer& a = answers[call++];
        if (auto* buffer = static_cast<e820_range*>(fake_bios::setup_buffer(r)))
            *buffer = a.range;
        r.eax = (a.flags & 2) ? 0 : E820_SIGNATURE;
        r.ebx = call < answers.size() ? a.continuation : 0;
        set_carry(r, a.flags & 1);
    });
    u16 e801[4];
    in.fill(e801, sizeof e801);
    const bool e801_fails = in.take<u8>() & 1;
    bios.on_ax(BIOS_SYSTEM, 0xe801, [=](bios_register_block& r) {
        r.set_ax(e801[0]);
        r.set_bx(e801[1]);
        r.set_cx(e801[2]);
        r.set_dx(e801[3]);
        set_carry(r, e801_fails);
    });
    const u16 kib_88 = in.take<u16>();
    bios.on_ah(BIOS_SYSTEM, 0x88, [=](bios_register_block& r) {
        r.set_ax(kib_88);
        set_carry(r, false);
    });

    vbe_controller_info controller{};
    in.fill(&controller, 20);
    std::memcpy(controller.signature, "VESA", 4);
    bios.on_ax(BIOS_VIDEO, 0x4f00, [=](bios_register_block& r) {
        if (auto* block = static_cast<vbe_controller_info*>(fake_bios::setup_buffer(r)))
            *block = controller;
        r.set_ax(VBE_OK);
    });
    // The mode list where the controller block points, then one mode record for all modes.
    const u16 list_words = in.take<u16>() % 600;
    u32 at = machine().linear(controller.mode_list_segment, controller.mode_list_offset);
    for (u16 i = 0; i < list_words && at + 1 < machine().memory.size(); ++i, at += 2)
        machine().put16(at, in.take<u16>());
    vbe_mode_info mode{};
    in.fill(&mode, 48);
    bios.on_ax(BIOS_VIDEO, 0x4f01, [=](bios_register_block& r) {
        if (auto* block = static_cast<vbe_mode_info*>(fake_bios::setup_buffer(r)))
            *block = mode;
        r.set_ax(VBE_OK);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input in{data, size};
    reset_setup_state();
    fake_bios bios;
    fake_ports ports;

    in.fill(setup_loaded_part + BOOT_HEADER_OFFSET, sizeof(boot_header));
    in.fill(setup_loaded_part + OLD_CMDLINE_MAGIC_OFFSET, 4);
    machine().stack_pointer = in.take<u16>();
    setup_video.video_adapter = static_cast<adapter_class>(in.take<u8>() % 3);
    // A command line where the loader's address says, when real mode reaches it.
    const u8 line_length = in.take<u8>();
    std::vector<char> line(line_length + 1);
    in.fill(line.data(), line_length);
    script_bios(bios, in);

    copy_loaded_header();
    take_old_cmdline();
    if (u32 address = setup_cmdline_address(); address != 0 && address + line.size() <= machine().memory.size())
        machine().put_text(address, std::string(line.data()));
    serial_console_from_cmdline();
    check(console.console_serial_port >= 0 && console.console_serial_port <= 0xffff);
    announce_early_console();

    set_heap_bounds();
    const u32 stack = machine().stack_pointer;
    check(setup_heap.setup_heap_limit >= FAKE_STORAGE_END && setup_heap.setup_heap_limit <= 0x10000);
    if (setup_heap.setup_heap_limit > FAKE_STORAGE_END)
        check(i64{setup_heap.setup_heap_limit} <= i64{stack} - i64{SETUP_STACK_SIZE});

    probe_memory();
    check(setup_boot_params.e820_count <= E820_MAX_RANGES);

    setup_heap.setup_heap_next = setup_storage_end();
    try {
        probe_video_cards(0);
        probe_video_cards(1);
    } catch (const boot_halted&) {}
    check(setup_heap.setup_heap_next <= setup_heap.setup_heap_limit ||
          setup_heap.setup_heap_next == setup_storage_end());
    // The VGA card lists modes from a table of its own; the VESA and BIOS cards list them on the heap.
    for (const video_card& card : {setup_video.video_card_table[1], setup_video.video_card_table[2]}) {
        if (card.card_mode_count == 0)
            continue;
        u32 start = setup_offset(card.card_modes);
        check(start >= FAKE_STORAGE_END &&
              start + card.card_mode_count * sizeof(video_mode_entry) <= setup_heap.setup_heap_limit);
    }
    return 0;
}
