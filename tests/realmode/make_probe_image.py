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
from offsets_header import read_offsets_header


def put(buf, offset, fmt, value):
    struct.pack_into("<" + fmt, buf, offset, value)


def main():
    setup_elf, setup_bin, protected_bin, offsets_header, output = sys.argv[1:6]
    sym = symbols(setup_elf)
    c = read_offsets_header(offsets_header)
    tail = c["IMAGE_TAIL_SIZE"]
    entry = c["SETUP_ENTRY_OFFSET"]
    part = bytearray(entry) + open(setup_bin, "rb").read()  # the flat setup starts at its entry
    sectors = max(4, (len(part) + 511) // 512)
    part += bytes(sectors * 512 - len(part))
    protected = bytearray(open(protected_bin, "rb").read())
    protected += bytes(-(len(protected) + tail) % 16)
    protected += struct.pack("<I", c["IMAGE_LOAD_MARKER"]) + bytes(tail - 4)

    put(part, c["BP_setup_sector_count"], "B", sectors - 1)
    put(part, c["BP_image_paragraphs"], "I", len(protected) // 16)
    put(part, c["BP_video_mode_request"], "H", 0xffff)
    put(part, c["BP_boot_signature"], "H", 0xaa55)
    # A short jump from the end of its two bytes to the entry.
    part[c["BP_setup_jump"]:c["BP_header_magic"]] = bytes([0xeb, entry - c["BP_header_magic"]])
    part[c["BP_header_magic"]:c["BP_header_magic"] + 4] = b"HdrS"
    put(part, c["BP_protocol_version"], "H", 0x020f)
    put(part, c["BP_version_text_offset"], "H", sym["version_text"] - c["REALMODE_OFFSET_BIAS"])
    put(part, c["BP_loader_flags"], "B", 0x01)  # loaded high
    put(part, c["BP_setup_move_limit"], "H", 0x8000)
    put(part, c["BP_entry32_address"], "I", 0x100000)
    put(part, c["BP_setup_heap_end"], "H", sym["setup_header_heap_end"])
    put(part, c["BP_initrd_limit"], "I", 0x7fffffff)
    put(part, c["BP_cmdline_max"], "I", 0x7ff)
    assert sym["realmode_setup_entry"] == entry
    open(output, "wb").write(part + protected)


if __name__ == "__main__":
    main()
