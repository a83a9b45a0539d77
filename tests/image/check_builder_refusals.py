#!/usr/bin/env python3
"""build_image on inputs it must refuse: one line naming the fault, exit status 1, and no image file left.

  check_builder_refusals.py BUILD_IMAGE PART.elf
"""
import os
import subprocess
import sys
import tempfile


def main():
    build_image, part = sys.argv[1:3]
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
        ]
        failures = 0
        for args, message in cases:
            out = subprocess.run([build_image, *args, "--output", image], capture_output=True, text=True)
            expected_status = 2 if message == "usage:" else 1
            if out.returncode != expected_status or message not in out.stderr or os.path.exists(image):
                print(f"FAIL {args}: status {out.returncode}, stderr {out.stderr!r}, image left: "
                      f"{os.path.exists(image)}")
                failures += 1
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
