// Early PCI DMA stopped before the firmware is left: drivers of functions behind a bridge disconnected (VGA
// kept) and bus mastering cleared on every PCI-to-PCI bridge.
#pragma once

// Reports every problem and goes on; nothing here stops the boot.
void quiesce_pci_devices();
