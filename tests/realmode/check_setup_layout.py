#!/usr/bin/env python3
"""Checks where the linked real-mode setup sits in an image the builder made with it, and prints how much of
its segment each area uses.

  check_setup_layout.py SETUP_ELF IMAGE
"""
import struct
import sys

from elf_symbols import section_bytes, symbols


def main():
    elf, image_path = sys.argv[1:3]
    sym = symbols(elf)
    image = open(image_path, "rb").read()
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    check(sym["realmode_setup_entry"] == 0x26c, f"entry at {sym['realmode_setup_entry']:#x}, not 0x26c")
    check(image[0x200:0x202] == b"\xeb\x6a", "setup_jump does not reach 0x26c")
    code = section_bytes(elf, ".setup.text")
    data = section_bytes(elf, ".setup.data")
    check(image[0x26c:0x26c + len(code)] == code, "the setup code is not at 0x26c in the image")
    check(0x26c + len(code) <= 0x4000, "the setup code reaches into .compat")
    check(image[0x4000] == 1 and image[0x4001] == 8, "the .compat record is not at 0x4000")
    check(image[0x4020:0x4020 + len(data)] == data, "the setup data is not at 0x4020 in the image")
    signature_at = sym["setup_signature"]
    check(signature_at + 4 == sym["setup_data_end"], "the signature does not end the initialised data")
    check(struct.unpack_from("<I", image, signature_at)[0] == 0x5a5aaa55, "no setup signature in the image")
    sectors = image[0x1f1]
    check(all(b == 0 for b in image[sym["setup_data_end"]:(sectors + 1) * 512]),
          "the real-mode part is not zero after the setup data")
    heap_end = struct.unpack_from("<H", image, 0x224)[0]
    check(heap_end == sym["setup_bss_end"] + 0x400 - 0x200,
          f"setup_heap_end {heap_end:#x} is not the setup's end plus its stack, less 0x200")
    version = struct.unpack_from("<H", image, 0x20e)[0] + 0x200
    check(version == sym["version_text"], "version_text_offset does not name the version text")
    check(image[version:version + 16] == b"Orvek boot image", "no version text at version_text_offset")

    for f in failures:
        print("FAIL:", f)
    code_used = sym["setup_code_end"] - 0x26c
    data_used = sym["setup_data_end"] - 0x4020
    bss_used = sym["setup_bss_end"] - sym["setup_bss_start"]
    print(f"real-mode part: {(sectors + 1) * 512:#x} bytes ({sectors} setup sectors)")
    print(f"code: {code_used} of {0x4000 - 0x26c} bytes (0x26c-{sym['setup_code_end']:#x})")
    print(f"data: {data_used} bytes (0x4020-{sym['setup_data_end']:#x}), zeroed storage {bss_used} bytes "
          f"(to {sym['setup_bss_end']:#x})")
    print(f"heap and stack: {0x10000 - sym['setup_bss_end']} bytes above the storage; "
          f"with the image's own header value the heap is {heap_end + 0x200 - sym['setup_bss_end']} bytes "
          f"below a {0x400}-byte stack")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
