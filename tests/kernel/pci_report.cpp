/*
 * Scans the devices of bus 0 through the configuration ports and reports PCI-to-PCI bridges as it
 * meets them; buses behind a bridge are not entered. A read takes two steps, selecting a register
 * through the address port and then fetching it from the data port, so no other configuration
 * access may come between them.
 */
#include "tests/kernel/pci_report.h"

#include "tests/kernel/ports.h"
#include "tests/kernel/report.h"

namespace {

constexpr u16 PCI_CONFIG_ADDRESS = 0xcf8;
constexpr u16 PCI_CONFIG_DATA = 0xcfc;
constexpr u32 PCI_CONFIG_ENABLE = 0x80000000;
constexpr u8 PCI_ID_OFFSET = 0x00;
constexpr u8 PCI_COMMAND_OFFSET = 0x04;
constexpr u8 PCI_CLASS_OFFSET = 0x08;
constexpr u8 PCI_HEADER_OFFSET = 0x0c;
constexpr u32 PCI_DEVICES_PER_BUS = 32;
constexpr u32 PCI_FUNCTIONS_PER_DEVICE = 8;
constexpr u16 PCI_VENDOR_ABSENT = 0xffff;
constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;
constexpr u32 PCI_HEADER_MULTI_FUNCTION = 0x00800000;

u32 config_read32(u32 bus, u32 device, u32 function, u8 offset) {
    outl(PCI_CONFIG_ADDRESS, PCI_CONFIG_ENABLE | (bus << 16) | (device << 11) | (function << 8) | offset);
    return inl(PCI_CONFIG_DATA);
}

}  // namespace

void report_pci_bridges(const kernel_context&) {
    constexpr u32 bus = 0;
    u32 found = 0;
    for (u32 device = 0; device < PCI_DEVICES_PER_BUS; ++device) {
        for (u32 function = 0; function < PCI_FUNCTIONS_PER_DEVICE; ++function) {
            u32 id = config_read32(bus, device, function, PCI_ID_OFFSET);
            if (static_cast<u16>(id) == PCI_VENDOR_ABSENT) {
                // Without function 0 there is no device; a gap among the higher functions is
                // allowed.
                if (function == 0)
                    break;
                continue;
            }
            u32 class_code = config_read32(bus, device, function, PCI_CLASS_OFFSET);
            if (class_code >> 16 == PCI_CLASS_BRIDGE_PCI) {
                report_key key("pci.bridge.");
                key.append_decimal(found++);
                // Appends to a copy, so that key still ends in the number when ".command" is added
                // below. Device 2, function 1 gives 0x11.
                report_hex(report_key(key.text()).append(".bdf").text(), (bus << 8) | (device << 3) | function);
                u32 command = config_read32(bus, device, function, PCI_COMMAND_OFFSET) & 0xffff;
                report_hex(key.append(".command").text(), command);
            }
            // A single-function device may answer for all eight function numbers and would be
            // counted repeatedly.
            if (function == 0 && !(config_read32(bus, device, 0, PCI_HEADER_OFFSET) & PCI_HEADER_MULTI_FUNCTION))
                break;
        }
    }
    report_decimal("pci.bridge_count", found);
}
