// PCI-to-PCI bridges on bus 0 as the kernel finds them, read through the configuration ports.
#pragma once

#include "tests/kernel/kernel.h"

// pci.bridge.N.bdf = bus << 8 | device << 3 | function; pci.bridge.N.command = its command register;
// pci.bridge_count = how many were found.
void report_pci_bridges(const kernel_context& ctx);
