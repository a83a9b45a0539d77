// On the host the port table stays as the test filled it (fake_ports or a device model); the image's
// install_port_io puts the processor's own port instructions there instead.
#include "arch/x86/boot/compressed/shared/port_io.h"

void install_port_io() {}
