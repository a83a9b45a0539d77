/*
 * Runs quiesce_pci_devices() and hand_over_pci_option_roms() against a fake firmware holding
 * hand-made PCI functions, and checks what they leave behind. A test builds the firmware first,
 * because the functions are attached to it, then sets registers, ROM images or faults, and enters
 * the stub through on_stub_side. Afterwards it reads the command registers and disconnect
 * counters, the setup_data chain, the console text and fw.live, the record of pool blocks still
 * allocated. Both suites take the firmware width as their parameter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi-stub/pci_option_roms.h"
#include "efi-stub/pci_quiesce.h"
#include "tests/efi/support/fake_pci.h"
#include "tests/efi/support/stub_side.h"

namespace {

using PciQuiesce = both_widths;

// The last three constructor arguments are bus, device and function, and the one before them is
// the class: 0x0604 is a PCI-to-PCI bridge, 0x0300 VGA, 0x0380 another display controller. A bus
// other than 0 counts as being behind a bridge.
TEST_P(PciQuiesce, FunctionsBehindBridgesLoseTheirDriversAndBridgesTheirBusMastering) {
    fake_firmware fw(GetParam());
    fake_pci_function root_bridge(fw, 0x8086, 0x29c0, 0x0604, 0, 1, 0);
    fake_pci_function nic_on_bus0(fw, 0x10ec, 0x8139, 0x0200, 0, 2, 0);
    fake_pci_function vga_behind(fw, 0x1234, 0x1111, 0x0300, 1, 0, 0);
    fake_pci_function display_behind(fw, 0x1234, 0x2222, 0x0380, 1, 0, 1);
    fake_pci_function nested_bridge(fw, 0x8086, 0x2448, 0x0604, 1, 3, 0);
    fake_pci_function idle_bridge(fw, 0x8086, 0x2449, 0x0604, 2, 0, 0);
    // Bit 2 (0x0004) of the command register enables bus mastering. Clearing it turns 0x0107 into
    // 0x0103 and 0x0006 into 0x0002; 0x0003 does not have it set, so idle_bridge needs no write.
    root_bridge.set_command(0x0107);
    nested_bridge.set_command(0x0006);
    idle_bridge.set_command(0x0003);
    count_disconnects(fw, {&root_bridge, &nic_on_bus0, &vga_behind, &display_behind, &nested_bridge, &idle_bridge});
    on_stub_side(fw, [&] { quiesce_pci_devices(); });
    EXPECT_EQ(root_bridge.disconnects, 0);
    EXPECT_EQ(nic_on_bus0.disconnects, 0) << "bus 0 is not behind a bridge";
    EXPECT_EQ(vga_behind.disconnects, 0) << "VGA keeps its driver";
    // Same base class as VGA but subclass 0x80, so the exemption must look at the whole class
    // 0x0300 and not at display controllers in general.
    EXPECT_EQ(display_behind.disconnects, 1);
    EXPECT_EQ(nested_bridge.disconnects, 1);
    EXPECT_EQ(idle_bridge.disconnects, 1);
    EXPECT_EQ(root_bridge.command(), 0x0103) << "only bus mastering cleared";
    EXPECT_EQ(nested_bridge.command(), 0x0002);
    EXPECT_TRUE(idle_bridge.writes.empty()) << "a bridge without bus mastering is not written";
    EXPECT_TRUE(nic_on_bus0.writes.empty());
    EXPECT_EQ(fw.console_ascii(), "");
    EXPECT_TRUE(fw.live.empty());
}

// A driver stopped behind a bridge that no longer forwards bus mastering may leave its device's DMA half
// done: every disconnect is asked for while every bridge still has bus mastering. The bridges come first in
// the handle list, so working through it one handle at a time would not do either.
TEST_P(PciQuiesce, EveryDisconnectComesBeforeTheFirstBridgeLosesBusMastering) {
    fake_firmware fw(GetParam());
    fake_pci_function root_bridge(fw, 0x8086, 0x29c0, 0x0604, 0, 1, 0);
    fake_pci_function nested_bridge(fw, 0x8086, 0x2448, 0x0604, 1, 3, 0);
    fake_pci_function nic_behind(fw, 0x10ec, 0x8139, 0x0200, 2, 0, 0);
    root_bridge.set_command(0x0007);
    nested_bridge.set_command(0x0006);
    // Per disconnect: which function, and the two bridges' command registers at that moment.
    std::vector<std::string> disconnects;
    // The hook samples both command registers at the moment of the call, which their final values
    // could not show. A handle other than the NIC's is labelled as the nested bridge; a stray call
    // for root_bridge would still fail the test, as the list would have a third entry.
    fw.set(fw.boot_services, EFI_MEMBER(disconnect_controller), [&](efi_handle controller, efi_handle, efi_handle) {
        char line[64];
        snprintf(line, sizeof line, "%s: %04x %04x", controller == nic_behind.handle ? "nic" : "nested bridge",
                 root_bridge.command(), nested_bridge.command());
        disconnects.push_back(line);
        return EFI_SUCCESS;
    });
    on_stub_side(fw, [&] { quiesce_pci_devices(); });
    // Bit 2 is set in both registers on both lines. Had a bridge been switched off between the
    // disconnects, the second line would show 0003 or 0002 instead.
    EXPECT_EQ(disconnects, (std::vector<std::string>{"nested bridge: 0007 0006", "nic: 0007 0006"}));
    EXPECT_EQ(root_bridge.command(), 0x0003);
    EXPECT_EQ(nested_bridge.command(), 0x0002);
}

// A row applies one fault to a lone bridge on bus 1 whose command starts at 0x0007. A fault may
// stop one half of the work and not the other: with the command register unreadable or unwritable
// the driver is still disconnected, while with the class unreadable the function is left alone.
TEST_P(PciQuiesce, FailuresAreReportedAndSkipped) {
    struct {
        const char* what;
        void (*arrange)(fake_firmware&, fake_pci_function&);
        bool disconnected;
        u16 command;
        const char* message;
    } cases[] = {
        {"write refused", [](fake_firmware&, fake_pci_function& f) { f.write_status = EFI_DEVICE_ERROR; }, true, 0x0007,
         "EFI stub: ERROR: Failed to disable PCI busmastering\r\n"},
        {"location unknown", [](fake_firmware&, fake_pci_function& f) { f.location_status = EFI_DEVICE_ERROR; }, false,
         0x0003, ""},
        {"class unreadable", [](fake_firmware&, fake_pci_function& f) { f.failing_reads = {0x0A}; }, false, 0x0007, ""},
        {"command unreadable", [](fake_firmware&, fake_pci_function& f) { f.failing_reads = {0x04}; }, true, 0x0007,
         ""},
        {"no pool for the handles", [](fake_firmware& fw, fake_pci_function&) { fw.fail_allocations_from(0); }, false,
         0x0007, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
        {"handles not listed",
         [](fake_firmware& fw, fake_pci_function&) {
             // The size probe works and claims 64 bytes, so the stub gets as far as allocating the
             // list; the second call then fails. The fw.live check at the end of the loop shows
             // that this buffer is freed on the error path.
             fw.set(fw.boot_services, EFI_MEMBER(locate_handle),
                    [](u32, const efi_guid*, void*, u64* size, void* buffer) -> efi_status {
                        if (!buffer) {
                            *size = 64;
                            return EFI_BUFFER_TOO_SMALL;
                        }
                        return EFI_DEVICE_ERROR;
                    });
         },
         false, 0x0007, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n"},
        {"probe fails",
         [](fake_firmware& fw, fake_pci_function&) {
             fw.set(fw.boot_services, EFI_MEMBER(locate_handle),
                    [](u32, const efi_guid*, void*, u64*, void*) -> efi_status { return EFI_DEVICE_ERROR; });
         },
         false, 0x0007, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n"},
        {"probe finds nothing",
         [](fake_firmware& fw, fake_pci_function&) {
             // Success on a probe without a buffer means there is nothing to fetch, so the stub is
             // expected to finish silently and leave the bridge as it was.
             fw.set(fw.boot_services, EFI_MEMBER(locate_handle),
                    [](u32, const efi_guid*, void*, u64*, void*) -> efi_status { return EFI_SUCCESS; });
         },
         false, 0x0007, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        fake_pci_function bridge(fw, 0x8086, 0x2448, 0x0604, 1, 3, 0);
        bridge.set_command(0x0007);
        count_disconnects(fw, {&bridge});
        c.arrange(fw, bridge);
        on_stub_side(fw, [&] { quiesce_pci_devices(); });
        EXPECT_EQ(bridge.disconnects, c.disconnected ? 1 : 0);
        if (std::string(c.what) != "location unknown") {
            EXPECT_EQ(bridge.command(), c.command);
        }
        EXPECT_EQ(fw.console_ascii(), c.message);
        EXPECT_TRUE(fw.live.empty());
    }
}

using PciOptionRoms = both_widths;

struct rom_node_view {
    pci_rom_record header;
    std::vector<u8> image;
};

// Follows chain_next until it is 0, so it must be given a chain that ends; a looping one would
// grow the vector without limit. A node of 0 gives an empty result.
std::vector<rom_node_view> chain_after(u64 node) {
    std::vector<rom_node_view> out;
    for (; node; node = reinterpret_cast<const setup_data*>(node)->chain_next) {
        rom_node_view v;
        std::memcpy(&v.header, reinterpret_cast<const void*>(node), sizeof v.header);
        const u8* image = reinterpret_cast<const u8*>(node) + 64;
        if (v.header.item_kind == SETUP_KIND_PCI_ROM)
            v.image.assign(image, image + v.header.rom_length);
        out.push_back(v);
    }
    return out;
}

TEST_P(PciOptionRoms, EachRomBecomesANodeAfterTheExistingChain) {
    fake_firmware fw(GetParam());
    fake_pci_function vga(fw, 0x1234, 0x1111, 0x0300, 0, 2, 0);
    fake_pci_function nic(fw, 0x8086, 0x100e, 0x0200, 3, 4, 5);
    fake_pci_function none(fw, 0x8086, 0x7000, 0x0601, 0, 1, 0);
    vga.rom.assign(0x9000, 0x55);
    vga.publish_rom();
    nic.rom.assign(0x1000, 0xAA);
    nic.publish_rom();
    // Published with an empty image, so this function must add no node: two loader nodes plus vga
    // and nic make the 4 checked below.
    none.publish_rom();
    // Two loader nodes already in the chain.
    u64 first = fw.low_alloc(32), second = fw.low_alloc(32);
    // second gets no chain_next, so the chain ends there only because low_alloc hands out zeroed
    // memory.
    reinterpret_cast<setup_data*>(first)->chain_next = second;
    reinterpret_cast<setup_data*>(first)->item_kind = 9;
    reinterpret_cast<setup_data*>(second)->item_kind = 9;
    u64 params_address = fw.low_alloc(sizeof(boot_params));
    auto* params = reinterpret_cast<boot_params*>(params_address);
    params->hdr.setup_data_head = first;
    on_stub_side(fw, [&] { hand_over_pci_option_roms(params); });
    auto chain = chain_after(first);
    ASSERT_EQ(chain.size(), 4u);
    for (int i : {2, 3}) {
        SCOPED_TRACE(i);
        const auto& f = i == 2 ? vga : nic;
        const auto& h = chain[i].header;
        EXPECT_EQ(h.item_kind, 3u);
        // The image begins 64 bytes into the node, of which item_len leaves out the first 16 and
        // counts 48. For the 0x1000-byte image of nic it is 0x1030.
        EXPECT_EQ(h.item_len, f.rom.size() + 48);
        // Configuration space is little-endian: bytes 0x86, 0x80 give vendor 0x8086.
        EXPECT_EQ(h.vendor, u16(f.config[0] | (f.config[1] << 8)));
        EXPECT_EQ(h.devid, u16(f.config[2] | (f.config[3] << 8)));
        EXPECT_EQ(h.reserved, 0u);
        EXPECT_EQ(h.rom_length, f.rom.size());
        EXPECT_EQ(h.rom_bus, f.bus);
        EXPECT_EQ(h.rom_device, f.device);
        EXPECT_EQ(h.rom_function, f.function);
        EXPECT_EQ(chain[i].image, f.rom);
    }
    EXPECT_EQ(fw.console_ascii(), "");
}

// The limit of 16 MiB is inclusive: 0x1000000 gets a node, while 0x1000001 and 0 are passed over
// without a message. fail_allocations_from(0) hits the handle list and fail_allocations_from(1)
// the node allocated after it.
TEST_P(PciOptionRoms, SizesFailuresAndMessages) {
    struct {
        const char* what;
        u64 rom_size;
        void (*arrange)(fake_firmware&, fake_pci_function&);
        bool node;
        const char* message;
    } cases[] = {
        {"exactly 16 MiB", 0x1000000, nullptr, true, ""},
        {"one byte more", 0x1000001, nullptr, false, ""},
        {"empty", 0, nullptr, false, ""},
        {"vendor unreadable", 16, [](fake_firmware&, fake_pci_function& f) { f.failing_reads = {0}; }, false,
         "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {"device unreadable", 16, [](fake_firmware&, fake_pci_function& f) { f.failing_reads = {2}; }, false,
         "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {"no location", 16, [](fake_firmware&, fake_pci_function& f) { f.location_status = EFI_DEVICE_ERROR; }, false,
         ""},
        {"no pool for the node", 16, [](fake_firmware& fw, fake_pci_function&) { fw.fail_allocations_from(1); }, false,
         "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
        {"no pool for the handles", 16, [](fake_firmware& fw, fake_pci_function&) { fw.fail_allocations_from(0); },
         false, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_firmware fw(GetParam());
        fake_pci_function f(fw, 0x1af4, 0x1000, 0x0200, 0, 3, 0);
        // An image always exists; the size the protocol claims is what varies.
        f.rom.assign(std::max<u64>(std::min<u64>(c.rom_size, 0x1000000), 4), 0x42);
        // For a claimed size of 0 the buffer holds 4 bytes, and for 0x1000001 it holds 0x1000000,
        // so in these two rows the claim and the real length differ.
        f.rom_size_override = c.rom_size;
        f.publish_rom();
        if (c.arrange)
            c.arrange(fw, f);
        u64 params_address = fw.low_alloc(sizeof(boot_params));
        auto* params = reinterpret_cast<boot_params*>(params_address);
        on_stub_side(fw, [&] { hand_over_pci_option_roms(params); });
        EXPECT_EQ(params->hdr.setup_data_head != 0, c.node);
        EXPECT_EQ(fw.console_ascii(), c.message);
        // A linked node stays allocated after the stub returns, since the chain still points at
        // it; that is the one live block on success.
        EXPECT_EQ(fw.live.size(), c.node ? 1u : 0u) << "failed nodes and the handle list are freed";
    }
}

// The two nodes point at each other, so a search for the last node finds no 0 link. That the call
// returns at all shows that the stub gives up the walk.
TEST_P(PciOptionRoms, ALoaderChainWithoutAnEndGetsNoNodeAndTheBootGoesOn) {
    fake_firmware fw(GetParam());
    fake_pci_function vga(fw, 0x1234, 0x1111, 0x0300, 0, 2, 0);
    vga.rom.assign(0x100, 0x55);
    vga.publish_rom();
    u64 first = fw.low_alloc(32), second = fw.low_alloc(32);
    reinterpret_cast<setup_data*>(first)->chain_next = second;
    reinterpret_cast<setup_data*>(second)->chain_next = first;
    u64 params_address = fw.low_alloc(sizeof(boot_params));
    auto* params = reinterpret_cast<boot_params*>(params_address);
    params->hdr.setup_data_head = first;
    on_stub_side(fw, [&] { hand_over_pci_option_roms(params); });
    // The head and both links must be unchanged, so the new node was neither put in front nor
    // spliced in between.
    EXPECT_EQ(params->hdr.setup_data_head, first);
    EXPECT_EQ(reinterpret_cast<setup_data*>(first)->chain_next, second);
    EXPECT_EQ(reinterpret_cast<setup_data*>(second)->chain_next, first);
    EXPECT_EQ(fw.console_ascii(), "EFI stub: ERROR: The setup_data chain has no end; a node is left out\r\n");
    EXPECT_TRUE(fw.live.empty()) << "the node and the handle list are freed";
}

INSTANTIATE_FOR_BOTH_WIDTHS(PciQuiesce);
INSTANTIATE_FOR_BOTH_WIDTHS(PciOptionRoms);

}  // namespace
