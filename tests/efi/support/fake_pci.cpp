/*
 * Backs the PCI I/O protocol with a byte array as configuration space and with settings that make
 * chosen calls fail. Reads and writes share one accessor over the same bytes that command and
 * set_command use, so the stub and the test see each other's changes. The option ROM is different:
 * changes to rom reach the protocol only through publish_rom.
 */
#include "tests/efi/support/fake_pci.h"

#include <cstring>

#include "efi-stub/shared/efi_guids.h"

fake_pci_function::fake_pci_function(fake_firmware& fw, u16 vendor, u16 dev_id, u16 class_word, u8 bus_number, u8 dev,
                                     u8 fn)
    : bus(bus_number), device(dev), function(fn), fw_(fw) {
    handle = fw.new_handle();
    // Stored in the host's little-endian order, as PCI expects: a class word of 0x0300 puts 0x00
    // at offset 0x0A and 0x03 at 0x0B.
    std::memcpy(config + 0, &vendor, 2);
    std::memcpy(config + 2, &dev_id, 2);
    std::memcpy(config + 0x0A, &class_word, 2);
    io_ = fw.new_record<efi_pci_io>();
    auto access = [this](u32 width, u32 offset, u64 count, void* buffer, bool write) -> efi_status {
        // Only single 16-bit accesses are modelled. Offset 254 is the last one accepted, as 254 +
        // 2 equals the 256 bytes of config.
        if (width != EFI_PCI_IO_WIDTH_UINT16 || count != 1 || offset + 2 > sizeof config)
            return EFI_INVALID_PARAMETER;
        if (write) {
            // Noted before the status check, so a refused write is listed although config keeps
            // its old value.
            writes.push_back(offset);
            if (write_status != EFI_SUCCESS)
                return write_status;
            std::memcpy(config + offset, buffer, 2);
        } else {
            if (failing_reads.count(offset))
                return EFI_DEVICE_ERROR;
            std::memcpy(buffer, config + offset, 2);
        }
        return EFI_SUCCESS;
    };
    fw.set(io_, EFI_MEMBER(pci_read),
           [access](void*, u32 w, u32 o, u64 c, void* b) { return access(w, o, c, b, false); });
    fw.set(io_, EFI_MEMBER(pci_write),
           [access](void*, u32 w, u32 o, u64 c, void* b) { return access(w, o, c, b, true); });
    fw.set(io_, EFI_MEMBER(get_location), [this](void*, u64* s, u64* b, u64* d, u64* f) -> efi_status {
        if (location_status != EFI_SUCCESS)
            return location_status;
        *s = segment;
        *b = bus;
        *d = device;
        *f = function;
        return EFI_SUCCESS;
    });
    fw.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, io_.address);
}

void fake_pci_function::publish_rom() {
    u64 image = rom.empty() ? 0 : fw_.low_copy(rom.data(), rom.size());
    firmware_visit(io_, [&](auto& io) {
        // All ones stands for no override, which leaves 0 usable as a forced size.
        io.rom_size = rom_size_override != ~u64{0} ? rom_size_override : rom.size();
        return 0;
    });
    fw_.write(io_, EFI_MEMBER(rom_image), image);
}

void count_disconnects(fake_firmware& fw, std::vector<fake_pci_function*> functions) {
    // The handler copies the list but not the functions, so they must outlive its use. A handle
    // that matches none of them still gets success.
    fw.set(fw.boot_services, EFI_MEMBER(disconnect_controller),
           [functions](efi_handle controller, efi_handle driver, efi_handle child) -> efi_status {
               if (driver || child)
                   return EFI_INVALID_PARAMETER;
               for (auto* f : functions)
                   if (f->handle == controller)
                       ++f->disconnects;
               return EFI_SUCCESS;
           });
}
