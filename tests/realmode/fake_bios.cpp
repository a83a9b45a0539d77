/*
 * Records the setup's BIOS calls and answers them from the handlers a test registered. The setup
 * reaches it through the C function bios_call, which forwards to the single live fake_bios object.
 * Handlers that fill a buffer turn ES:DI back into a host pointer with setup_buffer.
 */
#include "tests/realmode/fake_bios.h"

#include <cassert>
#include <cstring>

#include "arch/x86/boot/memory_probe.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video_adapters.h"
#include "tests/realmode/fake_machine.h"

fake_bios* fake_bios::current_;

fake_bios::fake_bios() {
    // Only one object may live at a time, as bios_call finds it through this static pointer.
    assert(current_ == nullptr);
    current_ = this;
}

fake_bios::~fake_bios() { current_ = nullptr; }

std::size_t fake_bios::count(u8 vector, u16 ax) const {
    std::size_t n = 0;
    for (const auto& c : calls_)
        n += c.vector == vector && c.in.ax() == ax;
    return n;
}

std::size_t fake_bios::count_ah(u8 vector, u8 ah) const {
    std::size_t n = 0;
    for (const auto& c : calls_)
        n += c.vector == vector && c.in.ah() == ah;
    return n;
}

void* fake_bios::setup_buffer(const bios_register_block& regs) {
    if (regs.es != FAKE_SETUP_SEGMENT)
        return nullptr;
    void* known[] = {&e820_buffer, &setup_vbe.vbe_controller_block, &setup_vbe.vbe_mode_block,
                     setup_boot_params.edid_info.bytes};
    for (void* p : known)
        if (static_cast<u16>(reinterpret_cast<uintptr_t>(p)) == regs.di())
            return p;
    return nullptr;
}

void fake_bios::call(u8 vector, const bios_register_block* in, bios_register_block* out) {
    // Recorded before a handler runs, so the log keeps the input registers as the caller passed
    // them.
    calls_.push_back({vector, *in, out != nullptr});
    bios_register_block regs = *in;
    if (vector == BIOS_VIDEO && regs.ah() == 0x0e)
        teletype_ += static_cast<char>(regs.al());
    if (auto h = by_ax_.find({vector, regs.ax()}); h != by_ax_.end())
        h->second(regs);
    else if (auto h2 = by_ah_.find({vector, regs.ah()}); h2 != by_ah_.end())
        h2->second(regs);
    if (out)
        *out = regs;
}

extern "C" void bios_call(u8 vector, const bios_register_block* in, bios_register_block* out) {
    assert(fake_bios::current() != nullptr);
    fake_bios::current()->call(vector, in, out);
}

void clear_register_block(bios_register_block& block) {
    std::memset(&block, 0, sizeof block);
    // ES starts at the setup segment, so a caller that sets only DI already names a setup buffer.
    block.ds = block.es = FAKE_SETUP_SEGMENT;
    block.fs = 0;
    block.gs = 0;
    block.eflags = EFLAGS_CARRY;
}
