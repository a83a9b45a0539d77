// The 8390 core's exports in export-table (name) order, with this build's checksum of each one's type
// signature for the x86-64 and the i386 host. The module emits its tables from this list, the module link
// defines the i386 `__crc_` symbols from it, and the file tests compare both objects with it.
#pragma once

// X(name, x86-64 checksum, i386 checksum)
#define NS8390_EXPORTS(X)                            \
    X(NS8390_init, 0x58D6F1CE, 0x38120819)           \
    X(__alloc_ei_netdev, 0x0B3E23CC, 0xF0D98F06)     \
    X(ei_close, 0xDBFC3A82, 0x07200BB8)              \
    X(ei_get_stats, 0x71434BD3, 0x6994C85D)          \
    X(ei_interrupt, 0xB82685BB, 0xA0F10635)          \
    X(ei_netdev_ops, 0xD631F76A, 0xDC298ECE)         \
    X(ei_open, 0x8E9A4596, 0x84A6B0B8)               \
    X(ei_set_multicast_list, 0x1A2DCAEA, 0xE8EF2E33) \
    X(ei_start_xmit, 0xB0D1DEA2, 0xBAC9A706)         \
    X(ei_tx_timeout, 0x6487BE68, 0x6E9FC7CC)
