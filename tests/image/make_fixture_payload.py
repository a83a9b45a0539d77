#!/usr/bin/env python3
"""Writes a small packed payload (bzip2 -9 stream plus its u32 decoded length) and an assembler include
with its sizes, for the image-format tests' stand-in link.

  make_fixture_payload.py PAYLOAD.bin SIZES.inc
"""
import bz2
import struct
import sys

KERNEL_LINK_BASE = 0x1000000
PLACEMENT_UNIT = 0x200000


def main():
    payload_path, sizes_path = sys.argv[1:3]
    decoded = b"\x7fELF" + bytes((i * 7 + (i >> 9)) & 0xFF for i in range(0x30000))
    payload = bz2.compress(decoded, 9) + struct.pack("<I", len(decoded))
    with open(payload_path, "wb") as f:
        f.write(payload)
    kernel_total_size = 0x3000000 - KERNEL_LINK_BASE  # larger than the decoded bytes, as a real kernel's bss
    with open(sizes_path, "w") as f:
        f.write(f".set FIXTURE_KERNEL_TOTAL_SIZE, {kernel_total_size:#x}\n")
        f.write(f".set FIXTURE_KERNEL_TEXT_SPAN, {PLACEMENT_UNIT:#x}\n")
        f.write(f".set FIXTURE_OUTPUT_LEN, {len(decoded):#x}\n")


if __name__ == "__main__":
    main()
