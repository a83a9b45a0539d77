// A graphics adapter (GOP) for the fake firmware: its modes, current mode and framebuffer.
#pragma once

#include <set>
#include <vector>

#include "tests/efi/support/fake_firmware.h"

class fake_gop {
  public:
    // Installs the protocol on a new handle, with the mode record describing current.
    fake_gop(fake_firmware& fw, std::vector<efi_graphics_output_mode_information> modes, u32 current, bool on_console,
             u64 frame_buffer = 0xC0000000);

    efi_handle handle;
    std::vector<efi_graphics_output_mode_information> modes;
    std::set<u32> failing_queries;  // answered with the information and EFI_DEVICE_ERROR
    efi_status set_mode_status = EFI_SUCCESS;
    std::vector<u32> modes_set;
    u32 current() const;

  private:
    void show(u32 mode);
    fake_firmware& fw_;
    fw_ref<efi_graphics_output_mode> mode_;
    u64 info_;
};

efi_graphics_output_mode_information gop_mode(u32 width, u32 height, u32 format, efi_pixel_bitmask masks = {},
                                              u32 pixels_per_line = 0);
