#!/usr/bin/env python3
"""Builds a bootable image from the linked real-mode setup and a flat 32-bit program, for boots of the setup
alone through QEMU's -kernel loader: the setup's real-mode part with the boot_header the image carries, then
the program as the protected-mode part at 0x100000, ending with the load marker the setup looks for (its
value from the generated offsets header).

  make_probe_image.py SETUP_ELF SETUP_BIN PROTECTED_BIN OFFSETS_HEADER OUTPUT
"""
import struct
import sys

from elf_symbols import symbols


def header_constants(path):
    out = {}
    for line in open(path):
        fields = line.split()
        if len(fields) == 3 and fields[0] == "#define":
            out[fields[1]] = int(fields[2], 0)
    return out


def put(buf, offset, fmt, value):
    struct.pack_into("<" + fmt, buf, offset, value)


def main():
    setup_elf, setup_bin, protected_bin, offsets_header, output = sys.argv[1:6]
    sym = symbols(setup_elf)
    constants = header_constants(offsets_header)
    tail = constants["IMAGE_TAIL_SIZE"]
    part = bytearray(0x26c) + open(setup_bin, "rb").read()  # the flat setup starts at its entry
    sectors = max(4, (len(part) + 511) // 512)
    part += bytes(sectors * 512 - len(part))
    protected = bytearray(open(protected_bin, "rb").read())
    protected += bytes(-(len(protected) + tail) % 16)
    protected += struct.pack("<I", constants["IMAGE_LOAD_MARKER"]) + bytes(tail - 4)

    put(part, 0x1f1, "B", sectors - 1)            # setup_sector_count
    put(part, 0x1f4, "I", len(protected) // 16)   # image_paragraphs
    put(part, 0x1fa, "H", 0xffff)                 # video_mode_request
    put(part, 0x1fe, "H", 0xaa55)
    part[0x200:0x202] = bytes([0xeb, 0x6a])       # jump to 0x26c
    part[0x202:0x206] = b"HdrS"
    put(part, 0x206, "H", 0x020f)
    put(part, 0x20e, "H", sym["version_text"] - 0x200)
    put(part, 0x211, "B", 0x01)                   # loaded high
    put(part, 0x212, "H", 0x8000)                 # setup_move_limit
    put(part, 0x214, "I", 0x100000)               # entry32_address
    put(part, 0x224, "H", sym["setup_header_heap_end"])
    put(part, 0x22c, "I", 0x7fffffff)
    put(part, 0x238, "I", 0x7ff)                  # cmdline_max
    assert sym["realmode_setup_entry"] == 0x26c
    open(output, "wb").write(part + protected)


if __name__ == "__main__":
    main()
