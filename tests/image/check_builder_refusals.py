#!/usr/bin/env python3
"""build_image on inputs it must refuse: one line naming the fault, exit status 1, and no image file left.

  check_builder_refusals.py BUILD_IMAGE PART.elf [--address-space-limit MIB]

With a limit, build_image runs with that much address space: a part refused only after a buffer of its
claimed size was allocated then fails for want of memory instead of with the message that names the fault.
"""
import os
import resource
import struct
import subprocess
import sys
import tempfile


def damaged(part, tmp, name, symbols=None, section_addresses=None):
    """A copy of the linked part (ELF64) with symbol values and section addresses replaced."""
    raw = bytearray(open(part, "rb").read())
    shoff, = struct.unpack_from("<Q", raw, 0x28)
    shnum, shstrndx = struct.unpack_from("<HH", raw, 0x3c)
    headers = [shoff + 64 * i for i in range(shnum)]

    def text(offset):
        return raw[offset:raw.index(b"\0", offset)].decode()

    names_at = struct.unpack_from("<Q", raw, headers[shstrndx] + 24)[0]
    for at in headers:
        section_name = text(names_at + struct.unpack_from("<I", raw, at)[0])
        if section_name in (section_addresses or {}):
            struct.pack_into("<Q", raw, at + 16, section_addresses[section_name])
        if struct.unpack_from("<I", raw, at + 4)[0] == 2:  # the symbol table
            offset, size, link = struct.unpack_from("<QQI", raw, at + 24)
            strings = struct.unpack_from("<Q", raw, headers[link] + 24)[0]
            for entry in range(offset, offset + size, 24):
                symbol = text(strings + struct.unpack_from("<I", raw, entry)[0])
                if symbol in (symbols or {}):
                    struct.pack_into("<Q", raw, entry + 8, symbols[symbol])
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.write(raw)
    return path


def main():
    build_image, part = sys.argv[1:3]
    limit = int(sys.argv[4]) << 20 if sys.argv[3:4] == ["--address-space-limit"] else None

    def limit_address_space():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    with tempfile.TemporaryDirectory() as tmp:
        not_elf = os.path.join(tmp, "not.elf")
        with open(not_elf, "wb") as f:
            f.write(b"MZ" + bytes(200))
        image = os.path.join(tmp, "out.img")
        cases = [
            (["--protected-mode", not_elf], "not a usable ELF file: no ELF magic"),
            (["--protected-mode", os.path.join(tmp, "missing.elf")], "cannot be read"),
            # The protected-mode link offered as a setup: its bytes start at 0, over the header.
            (["--protected-mode", part, "--realmode", part], "layout refused: real-mode bytes at 0x0"),
            (["--realmode", part], "usage:"),
            # Values near the top of the address space, which must not wrap a bounds check or size a buffer.
            (["--protected-mode", damaged(part, tmp, "huge_zero_init.elf", {"zero_init_start": 2**40})],
             "zero_init_start"),
            # Sizes within 32 bits but beyond what the image's 32-bit SizeOfImage can cover with a real-mode
            # part (at least 0x5000 bytes) beside them, each refused before its buffer is allocated.
            (["--protected-mode", damaged(part, tmp, "zero_init_4g.elf", {"zero_init_start": 0xffffffff})],
             "zero_init_start 0xffffffff lies beyond image_end"),
            (["--protected-mode",
              damaged(part, tmp, "image_end_4g.elf", {"zero_init_start": 0xfffff000, "image_end": 0xfffff000})],
             "image_end 0xfffff000 lies beyond 0xffffafff"),
            (["--protected-mode", damaged(part, tmp, "image_end_past_limit.elf", {"image_end": 0xffffb000})],
             "image_end 0xffffb000 lies beyond 0xffffafff"),
            # The largest end the limit lets through reaches the part's own checks.
            (["--protected-mode", damaged(part, tmp, "image_end_at_limit.elf", {"image_end": 0xffffafff})],
             "image_memory_size 0xffffafff must cover the file bytes and end on the 0x1000 section alignment"),
            (["--protected-mode", damaged(part, tmp, "wrapping_section.elf", section_addresses={".data": 2**64 - 16})],
             "section .data has file bytes beyond .data"),
            (["--protected-mode", damaged(part, tmp, "wrapping_sizes.elf", {"image_sizes": 2**64 - 8})],
             "image_sizes lies outside the file bytes"),
            (["--protected-mode", damaged(part, tmp, "wrapping_info.elf", {"image_info_block": 2**64 - 8})],
             "image_info_block lies outside the file bytes"),
        ]
        failures = 0
        for args, message in cases:
            out = subprocess.run([build_image, *args, "--output", image], capture_output=True, text=True,
                                 preexec_fn=limit_address_space)
            expected_status = 2 if message == "usage:" else 1
            if out.returncode != expected_status or message not in out.stderr or os.path.exists(image):
                print(f"FAIL {args}: status {out.returncode}, stderr {out.stderr!r}, image left: "
                      f"{os.path.exists(image)}")
                failures += 1
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
