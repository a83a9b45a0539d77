#!/usr/bin/env python3
"""Checks where the linked real-mode setup sits in an image the builder made with it, and prints how much of
its segment each area uses.

  check_setup_layout.py SETUP_ELF IMAGE OFFSETS_HEADER
"""
import struct
import sys

from elf_symbols import section_bytes, symbols
from offsets_header import read_offsets_header


def main():
    elf, image_path, offsets_header = sys.argv[1:4]
    sym = symbols(elf)
    c = read_offsets_header(offsets_header)
    entry, compat, data_at = c["SETUP_ENTRY_OFFSET"], c["COMPAT_OFFSET"], c["SETUP_DATA_OFFSET"]
    bias, stack = c["REALMODE_OFFSET_BIAS"], c["SETUP_STACK_SIZE"]
    image = open(image_path, "rb").read()
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    check(sym["realmode_setup_entry"] == entry, f"entry at {sym['realmode_setup_entry']:#x}, not {entry:#x}")
    jump = c["BP_setup_jump"]
    check(image[jump] == 0xeb and jump + 2 + image[jump + 1] == entry, f"setup_jump does not reach {entry:#x}")
    code = section_bytes(elf, ".setup.text")
    data = section_bytes(elf, ".setup.data")
    check(image[entry:entry + len(code)] == code, f"the setup code is not at {entry:#x} in the image")
    check(entry + len(code) <= compat, "the setup code reaches into .compat")
    check(image[compat] == 1 and image[compat + 1] == 8, f"the .compat record is not at {compat:#x}")
    check(image[data_at:data_at + len(data)] == data, f"the setup data is not at {data_at:#x} in the image")
    signature_at = sym["setup_signature"]
    check(signature_at + 4 == sym["setup_data_end"], "the signature does not end the initialised data")
    check(struct.unpack_from("<I", image, signature_at)[0] == c["SETUP_SIGNATURE"], "no setup signature in the image")
    sectors = image[c["BP_setup_sector_count"]]
    check(all(b == 0 for b in image[sym["setup_data_end"]:(sectors + 1) * 512]),
          "the real-mode part is not zero after the setup data")
    heap_end = struct.unpack_from("<H", image, c["BP_setup_heap_end"])[0]
    check(heap_end == sym["setup_bss_end"] + stack - bias,
          f"setup_heap_end {heap_end:#x} is not the setup's end plus its stack, less {bias:#x}")
    version = struct.unpack_from("<H", image, c["BP_version_text_offset"])[0] + bias
    check(version == sym["version_text"], "version_text_offset does not name the version text")
    check(image[version:version + 16] == b"Orvek boot image", "no version text at version_text_offset")

    for f in failures:
        print("FAIL:", f)
    code_used = sym["setup_code_end"] - entry
    data_used = sym["setup_data_end"] - data_at
    bss_used = sym["setup_bss_end"] - sym["setup_bss_start"]
    print(f"real-mode part: {(sectors + 1) * 512:#x} bytes ({sectors} setup sectors)")
    print(f"code: {code_used} of {compat - entry} bytes ({entry:#x}-{sym['setup_code_end']:#x})")
    print(f"data: {data_used} bytes ({data_at:#x}-{sym['setup_data_end']:#x}), zeroed storage {bss_used} bytes "
          f"(to {sym['setup_bss_end']:#x})")
    print(f"heap and stack: {c['REALMODE_SEGMENT_SIZE'] - sym['setup_bss_end']} bytes above the storage; "
          f"with the image's own header value the heap is {heap_end + bias - sym['setup_bss_end']} bytes "
          f"below a {stack}-byte stack")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
