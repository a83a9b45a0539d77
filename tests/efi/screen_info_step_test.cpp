/*
 * Checks set_up_screen_info() on firmware that offers UGA draw devices or no display at all.
 * offer_uga() installs the devices, run_step() runs the step over a screen_info filled with junk
 * and returns a copy, and cleared() tells whether that copy is all zeros. The junk matters: a
 * field the step forgets to reset would otherwise look cleared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/stub_main.h"
#include "tests/efi/support/stub_side.h"

namespace {

struct uga_device {
    bool pci_io;
    efi_status get_mode;
    u32 width, height;
};

// Handles with a UGA draw protocol each (and PCI I/O where asked), in this order.
void offer_uga(fake_firmware& fw, const std::vector<uga_device>& devices) {
    for (const uga_device& d : devices) {
        efi_handle handle = fw.new_handle();
        auto uga = fw.new_record<efi_uga_draw>();
        // d is captured by value because the device list may be a temporary that is gone when the
        // stub calls GetMode. The size is written even when the status is an error, so a stub that
        // ignored the status would pick it up.
        fw.set(uga, EFI_MEMBER(get_mode), [d](void*, u32* w, u32* h, u32* depth, u32* refresh) {
            *w = d.width;
            *h = d.height;
            *depth = 32;
            *refresh = 60;
            return d.get_mode;
        });
        fw.install_protocol(handle, EFI_UGA_DRAW_PROTOCOL_GUID, uga.address);
        if (d.pci_io)
            fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, fw.low_alloc(16));
    }
}

// The graphics step over a screen_info full of other bytes.
screen_info run_step(fake_firmware& fw) {
    auto* si = reinterpret_cast<screen_info*>(fw.low_alloc(sizeof(screen_info)));
    std::memset(si, 0xAB, sizeof(screen_info));
    on_stub_side(fw, [&] { set_up_screen_info(*si); });
    return *si;
}

bool cleared(const screen_info& si) {
    screen_info zero{};
    return std::memcmp(&si, &zero, sizeof zero) == 0;
}

using ScreenInfoStep = both_widths;

// In the first row 800 x 600 answers first but has no PCI I/O, and the second device fails, so the
// third, 1280 x 1024, wins over the earlier answer.
TEST_P(ScreenInfoStep, UgaSizeComesFromTheFirstDeviceWithPciIoElseTheFirstThatAnswers) {
    struct {
        const char* name;
        std::vector<uga_device> devices;
        u16 width, height;  // 0 x 0: screen_info stays cleared
    } cases[] = {
        {"no PCI I/O, GetMode fails, PCI I/O",
         {{false, EFI_SUCCESS, 800, 600}, {true, EFI_DEVICE_ERROR, 1024, 768}, {true, EFI_SUCCESS, 1280, 1024}},
         1280,
         1024},
        {"no PCI I/O anywhere",
         {{false, EFI_DEVICE_ERROR, 640, 480}, {false, EFI_SUCCESS, 800, 600}, {false, EFI_SUCCESS, 1024, 768}},
         800,
         600},
        {"the first has PCI I/O", {{true, EFI_SUCCESS, 1024, 768}, {true, EFI_SUCCESS, 800, 600}}, 1024, 768},
        {"0 by 0", {{false, EFI_SUCCESS, 0, 0}}, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_firmware fw(GetParam());
        offer_uga(fw, c.devices);
        screen_info si = run_step(fw);
        EXPECT_TRUE(fw.live.empty()) << "the handle buffer is freed";
        if (c.width == 0) {
            EXPECT_TRUE(cleared(si));
            continue;
        }
        EXPECT_EQ(si.video_kind, VIDEO_KIND_EFI_FB);
        EXPECT_EQ(si.gfx_width, c.width);
        EXPECT_EQ(si.gfx_height, c.height);
        EXPECT_EQ(si.gfx_bpp, 32);
        // Size and shift of red, green, blue and spare: a 32-bit pixel with blue in the lowest
        // byte, then green, red and the spare byte at bit 24.
        EXPECT_EQ((std::vector<u8>{si.red_bits, si.red_shift, si.green_bits, si.green_shift, si.blue_bits,
                                   si.blue_shift, si.spare_bits, si.spare_shift}),
                  (std::vector<u8>{8, 16, 8, 8, 8, 0, 8, 24}));
        EXPECT_EQ(si.gfx_base_lo, 0u);
        EXPECT_EQ(si.gfx_stride, 0);
    }
}

TEST_P(ScreenInfoStep, GopProbeAnsweringSuccessLeavesTheScreenCleared) {
    fake_firmware fw(GetParam());
    offer_uga(fw, {{true, EFI_SUCCESS, 1024, 768}});
    // Only the GOP probe answers success; the UGA device would be found, were it looked for.
    fw.set(fw.boot_services, EFI_MEMBER(locate_handle), [&](u32, const efi_guid* guid, void*, u64* size, void* buffer) {
        // A size probe answers EFI_BUFFER_TOO_SMALL when there are handles to fetch. Success is
        // neither that nor an error, and the stub is expected to stop there without falling back
        // to UGA.
        if (guid_key(*guid) == guid_key(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID))
            return EFI_SUCCESS;
        return fw.locate_handles(*guid, size, buffer);
    });
    EXPECT_TRUE(cleared(run_step(fw)));
}

TEST_P(ScreenInfoStep, WithoutAnyDisplayTheScreenIsCleared) {
    fake_firmware fw(GetParam());
    EXPECT_TRUE(cleared(run_step(fw)));
}

INSTANTIATE_FOR_BOTH_WIDTHS(ScreenInfoStep);

}  // namespace
