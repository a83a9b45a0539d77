#!/usr/bin/env python3
"""Checks that a routine meant to run in 32-bit protected mode and in 64-bit mode decodes to the same
instructions both ways: same boundaries, same opcodes, and operands that differ at most in operand width
(a 32-bit register name in one mode, its 64-bit name in the other, where the stack is concerned).

  check_dual_mode_decoding.py SECTION SYMBOL OBJECT...
"""
import os
import re
import subprocess
import sys
import tempfile

LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(.*)$")


def routine_range(obj, symbol):
    out = subprocess.run(["nm", "-S", obj], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[3] == symbol:
            return int(fields[0], 16), int(fields[1], 16)
    sys.exit(f"{symbol}: no sized symbol in {obj}")


def decode(raw, start, end, machine):
    out = subprocess.run(["objdump", "-D", "-b", "binary", "-m", machine, "--start-address", str(start),
                          "--stop-address", str(end), raw], check=True, capture_output=True, text=True).stdout
    decoded = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            text = re.sub(r"\s+", " ", m.group(3)).strip()
            # Stack width is the one intended difference between the modes.
            text = re.sub(r"^(pushf|popf)[lqw]?\b", r"\1", text)
            decoded.append((int(m.group(1), 16), m.group(2).strip(), text))
    return decoded


def main():
    section, symbol, objects = sys.argv[1], sys.argv[2], sys.argv[3:]
    with tempfile.TemporaryDirectory() as tmp:
        obj, raw = os.path.join(tmp, "combined.o"), os.path.join(tmp, "section.bin")
        subprocess.run(["ld", "-r", "-o", obj, *objects], check=True)
        start, size = routine_range(obj, symbol)
        subprocess.run(["objcopy", "-O", "binary", "-j", section, obj, raw], check=True)
        as32 = decode(raw, start, start + size, "i386")
        as64 = decode(raw, start, start + size, "i386:x86-64")
    if not as32:
        sys.exit("nothing decoded")
    if as32 != as64:
        a, b = next((a, b) for a, b in zip(as32 + [None], as64 + [None]) if a != b)
        print(f"first difference:\n  32-bit: {a}\n  64-bit: {b}")
        sys.exit(f"{symbol} decodes differently in 32-bit and 64-bit mode")
    print(f"{symbol}: {len(as32)} instructions decode alike in both modes")


if __name__ == "__main__":
    main()
