#!/usr/bin/env python3
"""Checks the test kernel's file against what the payload packer and the boot roads expect of a kernel
proper: an x86-64 ELF64 executable whose PT_LOADs are 2 MiB-aligned from 16 MiB on, text first, the
writable data starting at the first 2 MiB boundary past the text, and the entry inside the text.

  check_kernel_layout.py KERNEL.elf
"""
import struct
import sys

LINK_BASE = 0x1000000
TWO_MIB = 0x200000
PF_X, PF_W = 1, 2


def main(path):
    with open(path, "rb") as f:
        elf = f.read()
    faults = []
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        return ["not a little-endian ELF64 file"]
    e_type, machine = struct.unpack_from("<HH", elf, 16)
    entry, phoff = struct.unpack_from("<QQ", elf, 24)
    phentsize, phnum = struct.unpack_from("<HH", elf, 54)
    if (e_type, machine) != (2, 62):
        faults.append(f"type {e_type} machine {machine}, not an x86-64 executable")
    loads = []
    for i in range(phnum):
        kind, flags, offset, vaddr, paddr, filesz, memsz, align = struct.unpack_from(
            "<IIQQQQQQ", elf, phoff + i * phentsize)
        if kind == 1:
            loads.append((paddr, memsz, flags, align, offset, filesz))
    if len(loads) != 2:
        return faults + [f"{len(loads)} PT_LOADs, expected text and data"]
    (text, text_size, text_flags, text_align, _, _), (data, _, data_flags, data_align, offset, filesz) = loads
    if text != LINK_BASE:
        faults.append(f"text at {text:#x}, not at 16 MiB")
    if text_align != TWO_MIB or data_align != TWO_MIB:
        faults.append(f"p_align {text_align:#x} and {data_align:#x}, not 2 MiB")
    if text_flags & PF_W or not text_flags & PF_X:
        faults.append("text segment is writable or not executable")
    if data_flags & PF_X or not data_flags & PF_W:
        faults.append("data segment is executable or not writable")
    text_span_end = (text + text_size + TWO_MIB - 1) // TWO_MIB * TWO_MIB
    if data != text_span_end:
        faults.append(f"data at {data:#x}, not at the first 2 MiB boundary past the text ({text_span_end:#x})")
    if not text <= entry < text + text_size:
        faults.append(f"entry {entry:#x} outside the text")
    if offset + filesz > len(elf):
        faults.append("data segment runs past the end of the file")
    return faults


if __name__ == "__main__":
    problems = main(sys.argv[1])
    for p in problems:
        print(f"FAIL: {p}")
    sys.exit(1 if problems else 0)
