// Fuzz target: the 8390 module's receive walk against hostile ring registers and ring headers. Each input
// builds a fresh scene (the real module file loaded into the simulated host, one open board of our own with
// the DP8390 model), then sets the receive ring's bounds, BNRY, CURR and the module's next page, plants ring
// headers (5 bytes each: page, status, next page, size) anywhere in the card's memory, and raises the
// interrupt causes the input names. The walk must stay inside the ring (no chip or board fault, the boundary
// and the next page left inside it), keep the host's rules, and hand the host only frames of a legal length.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/host_sim/host.h"
#include "tests/host_sim/loader.h"
#include "tests/modules_8390/board.h"

namespace {

using ns8390_test::u8;

constexpr std::size_t ethernet_header = 14;
constexpr std::size_t smallest_frame = 60;
constexpr std::size_t largest_frame = 1518;
constexpr std::array<u8, 6> sender = {0x00, 0x00, 0xC0, 0x11, 0x22, 0x33};
constexpr std::array<u8, 6> receiver = {0x00, 0x00, 0xC0, 0x44, 0x55, 0x66};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> module_file = host_sim::read_module_file(NS8390_MODULE_FILE);
    if (size < 6)
        return 0;
    ns8390_test::board_layout ring;
    ring.ring_first_page = static_cast<u8>(0x4C + (data[0] & 0x0F));
    ring.ring_end_page = static_cast<u8>(ring.ring_first_page + 2 + data[1] % (0x100 - 2 - ring.ring_first_page));

    host_sim::host h;
    host_sim::module_load m = host_sim::load_module_bytes(h, module_file, {"msg_enable=-1"});
    if (m.status != 0)
        std::abort();
    const ns8390_test::core_exports core(*m.module);
    dp8390::wire wire;
    {
        ns8390_test::board b(h, core, wire, 0x300, 9, receiver, ring);
        if (h.open(b.dev()) != 0)
            std::abort();
        b.chip().set_bnry(data[2]);
        b.chip().set_curr(data[3]);
        b.ei()->ring_next_page = data[4];
        const u8 causes = data[5] & (dp8390::isr::prx | dp8390::isr::rxe | dp8390::isr::ovw);
        auto memory = b.chip().memory();
        for (std::size_t at = 6; at + 5 <= size; at += 5) {
            const std::size_t base = std::size_t{data[at]} * dp8390::page_size;
            memory[base] = data[at + 1];
            memory[base + 1] = data[at + 2];
            memory[base + 2] = data[at + 3];
            memory[base + 3] = data[at + 4];
            std::copy(sender.begin(), sender.end(), memory.begin() + static_cast<std::ptrdiff_t>(base + 4 + 6));
            std::copy(receiver.begin(), receiver.end(), memory.begin() + static_cast<std::ptrdiff_t>(base + 4));
        }
        b.chip().set_isr(causes);

        // The chip model reports a boundary written outside the ring, the board a ring read outside it.
        std::vector<std::string> faults = h.faults();
        faults.insert(faults.end(), b.chip().faults().begin(), b.chip().faults().end());
        for (const std::string& fault : faults)
            std::fprintf(stderr, "fault: %s\n", fault.c_str());
        if (!faults.empty())
            std::abort();
        const u8 next = b.ei()->ring_next_page;
        if (next != data[4] && (next < ring.ring_first_page || next >= ring.ring_end_page))
            std::abort();
        for (const host_sim::received_frame& f : h.received())
            if (f.bytes.size() + ethernet_header < smallest_frame || f.bytes.size() + ethernet_header > largest_frame)
                std::abort();
        h.close(b.dev());
    }
    m.module->unload();
    return 0;
}
