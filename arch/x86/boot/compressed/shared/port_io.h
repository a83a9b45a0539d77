// All early-console port access goes through port_io_table, so the legacy road installs the real port
// instructions and host tests install a recording fake. The real-mode setup keeps a table of the same shape.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

struct port_io_table {
    u8 (*read8)(u16 port);
    void (*write8)(u8 value, u16 port);
    void (*write16)(u16 value, u16 port);
};
static_assert(sizeof(port_io_table) == 3 * sizeof(void*));

extern port_io_table port_io;

// The processor's own port instructions (port_io.cpp, image only).
u8 port_read8(u16 port);
void port_write8(u8 value, u16 port);
void port_write16(u16 value, u16 port);

// Fills port_io with the three functions above.
void install_port_io();
