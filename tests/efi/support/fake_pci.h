// PCI functions behind the PCI I/O protocol for the fake firmware: a configuration space, a location, an
// option ROM, and the disconnects the stub asks for.
#pragma once

#include <set>
#include <vector>

#include "tests/efi/support/fake_firmware.h"

class fake_pci_function {
  public:
    fake_pci_function(fake_firmware& fw, u16 vendor, u16 device, u16 class_word, u8 bus, u8 dev, u8 fn);

    efi_handle handle;
    u8 config[256] = {};
    u64 segment = 0, bus, device, function;
    std::vector<u8> rom;  // empty: no RomImage
    u64 rom_size_override = ~u64{0};

    std::set<u32> failing_reads;  // configuration offsets whose Pci.Read fails
    efi_status write_status = EFI_SUCCESS;
    efi_status location_status = EFI_SUCCESS;
    std::vector<u32> writes;  // offsets written
    int disconnects = 0;

    u16 command() const { return u16(config[4] | (config[5] << 8)); }
    void set_command(u16 v) {
        config[4] = u8(v);
        config[5] = u8(v >> 8);
    }
    // Makes RomImage/RomSize describe rom (call after filling it).
    void publish_rom();

  private:
    fake_firmware& fw_;
    fw_ref<efi_pci_io> io_;
};

// Installs DisconnectController so that it counts per function.
void count_disconnects(fake_firmware& fw, std::vector<fake_pci_function*> functions);
