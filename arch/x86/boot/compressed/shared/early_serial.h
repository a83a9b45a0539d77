// Early serial console set-up from the "earlyprintk" and "console" options. One source serves this
// decompressor and the real-mode setup; each build supplies boot_cmdline_value, its port_io table and the
// console record whose console_serial_port its console output reads.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr int UART_CLOCK_BAUD = 115200;  // divisor = UART_CLOCK_BAUD / baud
inline constexpr int UART_DEFAULT_BAUD = 9600;
inline constexpr u64 IO_PORT_MAX = 0xffff;  // the last address of the processor's port space

// 8250/16550 registers, as offsets from the UART's base port.
inline constexpr u16 UART_DIVISOR_LOW = 0;   // THR/DLL
inline constexpr u16 UART_DIVISOR_HIGH = 1;  // IER/DLM
inline constexpr u16 UART_INTERRUPT_ENABLE = 1;
inline constexpr u16 UART_FIFO_CONTROL = 2;
inline constexpr u16 UART_LINE_CONTROL = 3;
inline constexpr u16 UART_MODEM_CONTROL = 4;
inline constexpr u8 UART_LCR_8N1 = 0x03;
inline constexpr u8 UART_LCR_DIVISOR_LATCH = 0x80;
inline constexpr u8 UART_MCR_DTR_RTS = 0x03;

// Programs the UART at port for 8N1 at baud with interrupts and FIFOs off, then makes it the console's
// serial port. A zero baud is taken as UART_DEFAULT_BAUD.
void uart_setup(int port, int baud);

// Sets up the serial console an "earlyprintk" value names, or failing that a "console" value.
void serial_console_from_cmdline();
