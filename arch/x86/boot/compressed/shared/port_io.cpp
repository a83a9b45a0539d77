/*
 * Issues port instructions from plain functions, so that install_port_io can store their addresses
 * in port_io.
 */
#include "arch/x86/boot/compressed/shared/port_io.h"

u8 port_read8(u16 port) {
    u8 value;
    // "Nd" lets a constant port below 256 be encoded in the instruction; others go through dx.
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void port_write8(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_write16(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void install_port_io() {
    port_io.read8 = port_read8;
    port_io.write8 = port_write8;
    port_io.write16 = port_write16;
}
