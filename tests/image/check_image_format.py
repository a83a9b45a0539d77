#!/usr/bin/env python3
"""Checks a built boot image file against the relations of its format, reading the file byte by byte and
the protected-mode link it was built from (through binutils), and lets objdump and sbverify parse it.

  check_image_format.py --image IMAGE --payload PAYLOAD.bin --part PART.elf [--setup SETUP.elf]
"""
import argparse
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from elf_symbols import symbols

ARGS = None

SECTOR = 512
HEADER_AT = 0x1F1
COMPAT_AT = 0x4000
KERNEL_LINK_BASE = 0x1000000
PLACEMENT_UNIT = 0x200000


def jamcrc(data):
    """CRC-32/JAMCRC: the standard reflected CRC-32 without its final inversion."""
    return ~zlib.crc32(data) & 0xFFFFFFFF


def u8(b, at):
    return b[at]


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def u64(b, at):
    return struct.unpack_from("<Q", b, at)[0]


def allocated_sections(elf):
    """(address, size, has file bytes) of every allocated section."""
    out = []
    for line in subprocess.run(["readelf", "-SW", elf], check=True, capture_output=True, text=True).stdout.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+\S+\s+(\S+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m and "A" in m.group(4):
            out.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1) != "NOBITS"))
    return out


def loaded_bytes(elf):
    """The link's bytes from address 0 to the end of its last section with file contents."""
    with tempfile.NamedTemporaryFile() as f:
        subprocess.run(["objcopy", "-O", "binary", elf, f.name], check=True)
        return f.read()


class ImageFormat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.image, "rb") as f:
            cls.image = f.read()
        with open(ARGS.payload, "rb") as f:
            cls.payload = f.read()
        cls.sym = symbols(ARGS.part)
        cls.part_bytes = loaded_bytes(ARGS.part)
        cls.rm_size = (u8(cls.image, HEADER_AT) + 1) * SECTOR
        cls.pe = u32(cls.image, 0x3C)
        cls.opt = cls.pe + 24
        cls.memory_size = cls.sym["image_end"] - cls.sym["_head"]
        cls.data_offset = cls.sym["image_data_start"]

    def hdr(self, offset, width):
        return {1: u8, 2: u16, 4: u32, 8: u64}[width](self.image, offset)

    def test_parts_sizes_and_offsets(self):
        img, rm = self.image, self.rm_size
        self.assertEqual(rm % 0x1000, 0, "the protected-mode part must start on a section boundary")
        self.assertGreaterEqual(rm, COMPAT_AT + 0x1000)
        self.assertEqual(self.hdr(0x1F4, 4) * 16 + rm, len(img), "image_paragraphs x 16 + setup = file size")
        part = img[rm:]
        self.assertEqual(part[:-4], self.part_bytes[:len(part) - 4],
                         "the protected-mode part is the link's bytes from _head to the end of .data")
        self.assertEqual(len(part), self.sym["zero_init_start"])
        self.assertEqual(self.sym["_head"], 0)
        self.assertEqual(self.sym["head32_start"], 0)
        self.assertEqual(self.sym["head64_start"], 0x200)
        self.assertEqual(self.data_offset % 0x1000, 0)
        self.assertEqual((len(part) - self.data_offset) % 0x200, 0)
        self.assertEqual(self.sym["decomp_stack"], self.sym["zero_init_start"])
        self.assertEqual(self.sym["zero_init_end"], self.sym["page_table_area"])
        self.assertEqual(self.sym["page_table_area"] % 0x1000, 0)
        self.assertEqual(self.sym["image_end"] - self.sym["page_table_area"], 0x20000 + 0x1000,
                         "page_table_area and one spare page end the image")
        self.assertEqual(u64(part, self.sym["image_memory_size"]), self.memory_size)

    def test_mz_and_pe_headers(self):
        img = self.image
        self.assertEqual(img[:2], b"MZ")
        self.assertEqual(img[2:0x38], bytes(0x36))
        self.assertEqual(u32(img, 0x38), 0x818223CD)
        self.assertEqual(self.pe, 0x40)
        self.assertEqual(img[0x40:0x44], b"PE\0\0")
        coff = struct.unpack_from("<HHIIIHH", img, 0x44)
        self.assertEqual(coff, (0x8664, 4, 0, 0, 1, 0xA0, 0x0206))

        o = self.opt
        rm, mem = self.rm_size, self.memory_size
        self.assertEqual(u16(img, o), 0x020B)
        self.assertEqual((img[o + 2], img[o + 3]), (2, 0x14))
        self.assertEqual(u32(img, o + 4), self.data_offset, "SizeOfCode is the size of .text")
        self.assertEqual(u32(img, o + 8), mem - self.data_offset, "SizeOfInitializedData: .data's memory")
        self.assertEqual(u32(img, o + 12), 0)
        self.assertEqual(u32(img, o + 16), rm + self.sym["efi_image_entry"])
        self.assertEqual(u32(img, o + 20), rm)
        self.assertEqual(u64(img, o + 24), 0)
        self.assertEqual((u32(img, o + 32), u32(img, o + 36)), (0x1000, 0x200))
        self.assertEqual(struct.unpack_from("<6HI", img, o + 40), (0, 0, 3, 0, 0, 0, 0))
        self.assertEqual(u32(img, o + 56), rm + mem, "SizeOfImage = real-mode part + image_memory_size")
        self.assertEqual((u32(img, o + 60), u32(img, o + 64)), (0x1000, 0))
        self.assertEqual((u16(img, o + 68), u16(img, o + 70)), (10, 0x0100))
        self.assertEqual(struct.unpack_from("<4QII", img, o + 72), (0, 0, 0, 0, 0, 6))
        self.assertEqual(img[o + 112:o + 160], bytes(48), "six data directories, all empty")
        self.assertEqual(img[0x198:0x1F1], b"\xff" * 89)

    def test_section_table(self):
        img, rm, mem, data = self.image, self.rm_size, self.memory_size, self.data_offset
        expected = [
            (b".setup", 0x3000, 0x1000, 0x3000, 0x42000040),
            (b".compat", rm - COMPAT_AT, COMPAT_AT, rm - COMPAT_AT, 0x42000040),
            (b".text", data, rm, data, 0x60000020),
            (b".data", mem - data, rm + data, len(img) - rm - data, 0xC0000040),
        ]
        for i, (name, vsize, va, raw, flags) in enumerate(expected):
            entry = struct.unpack_from("<8sIIIIIIHHI", img, 0xF8 + 40 * i)
            with self.subTest(section=name):
                self.assertEqual(entry[0].rstrip(b"\0"), name)
                self.assertEqual(entry[1:5], (vsize, va, raw, va), "file offsets map one to one")
                self.assertEqual(entry[5:9], (0, 0, 0, 0))
                self.assertEqual(entry[9], flags)
                self.assertEqual(va % 0x1000, 0)
                self.assertEqual(raw % 0x200, 0)

    def test_boot_header(self):
        fixed = [  # (offset, width, value) of every value the image carries as given
            (0x1F2, 2, 1), (0x1F8, 2, 0), (0x1FA, 2, 0xFFFF), (0x1FC, 2, 0), (0x1FE, 2, 0xAA55),
            (0x206, 2, 0x020F), (0x208, 4, 0), (0x20C, 2, 0x1000), (0x210, 1, 0), (0x211, 1, 0x01),
            (0x212, 2, 0x8000), (0x214, 4, 0x100000), (0x218, 4, 0), (0x21C, 4, 0), (0x220, 4, 0),
            (0x226, 1, 0), (0x227, 1, 0), (0x228, 4, 0), (0x22C, 4, 0x7FFFFFFF), (0x230, 4, 0x1000000),
            (0x234, 1, 1), (0x235, 1, 21), (0x236, 2, 0x006F), (0x238, 4, 0x7FF), (0x23C, 4, 0),
            (0x240, 8, 0), (0x250, 8, 0), (0x258, 8, 0x1000000),
        ]
        for offset, width, value in fixed:
            with self.subTest(offset=hex(offset)):
                self.assertEqual(self.hdr(offset, width), value)
        self.assertEqual(self.image[0x200:0x202], b"\xeb\x6a", "the jump lands on the setup entry at 0x26c")
        self.assertEqual(self.image[0x202:0x206], b"HdrS")
        self.assertEqual(self.hdr(0x264, 4), self.sym["efi_handover32"])
        self.assertEqual(self.sym["efi_handover64"], self.sym["efi_handover32"] + 0x200)

    def test_payload(self):
        part = self.image[self.rm_size:]
        offset, length = self.hdr(0x248, 4), self.hdr(0x24C, 4)
        self.assertEqual(offset, self.sym["input_data"])
        self.assertEqual(part[offset:offset + length], self.payload)
        self.assertEqual(self.payload[:4], b"BZh9")
        self.assertEqual(offset + length, self.sym["relocated_start"], "the code starts right behind it")
        sizes = self.sym["image_sizes"]
        kernel_total_size, _, input_len, output_len = struct.unpack_from("<QQII", part, sizes)
        self.assertEqual(input_len, length)
        self.assertEqual(u32(self.payload, len(self.payload) - 4), output_len, "the size trailer")

        # The moved image must lie wholly above everything decoding and placement write, and at least its
        # zero-initialised size above the relocation target.
        inplace = self.hdr(0x260, 4)
        distance = inplace - self.memory_size
        needed = -(-max(output_len, kernel_total_size) // PLACEMENT_UNIT) * PLACEMENT_UNIT
        self.assertEqual(inplace % 0x1000, 0)
        self.assertGreaterEqual(distance, needed)
        self.assertGreaterEqual(distance, self.memory_size - len(part))

    def test_info_block_and_compat_record(self):
        part = self.image[self.rm_size:]
        at = self.hdr(0x268, 4)
        self.assertEqual(at, self.sym["image_info_block"])
        self.assertEqual(part[at:at + 4], b"QvRz")
        self.assertEqual(struct.unpack_from("<III", part, at + 4), (16, 16, 0x80000009))
        self.assertLess(at, self.data_offset, "the info block lies in the read-only data")
        img = self.image
        self.assertEqual(img[COMPAT_AT:COMPAT_AT + 4], b"\x01\x08\x4c\x01")
        self.assertEqual(u32(img, COMPAT_AT + 4), self.rm_size + self.sym["efi_image_entry32"])
        self.assertEqual(img[COMPAT_AT + 8:COMPAT_AT + 0x20], bytes(0x18), "a zero kind ends the list")

    def test_real_mode_setup(self):
        img, rm = self.image, self.rm_size
        text_offset, heap_end = self.hdr(0x20E, 2), self.hdr(0x224, 2)
        if not ARGS.setup:
            self.assertEqual(rm, 0x5000, "no setup: headers, .compat and zeros")
            self.assertEqual(img[0x26C:COMPAT_AT], bytes(COMPAT_AT - 0x26C))
            self.assertEqual(img[COMPAT_AT + 0x20:rm], bytes(rm - COMPAT_AT - 0x20))
            self.assertEqual(text_offset, 0, "no version text")
            self.assertEqual(heap_end, COMPAT_AT + 0x20 + 0x400 - 0x200)
            return
        sections = allocated_sections(ARGS.setup)
        setup = loaded_bytes(ARGS.setup)  # from its lowest address, the entry at 0x26c
        start = min(a for a, _, _ in sections)
        self.assertEqual(start, 0x26C)
        file_end = max(a + n for a, n, has_bytes in sections if has_bytes)
        memory_end = max(a + n for a, n, _ in sections)
        self.assertEqual(img[start:COMPAT_AT], setup[:COMPAT_AT - start], "setup code in place")
        self.assertEqual(img[COMPAT_AT + 0x20:file_end], setup[COMPAT_AT + 0x20 - start:], "setup data in place")
        self.assertEqual(rm, -(-file_end // 0x1000) * 0x1000, "the part ends at the setup's last page")
        self.assertEqual(img[file_end:rm], bytes(rm - file_end))
        text_at = symbols(ARGS.setup)["version_text"]
        self.assertEqual(text_offset + 0x200, text_at)
        text = setup[text_at - start:setup.index(b"\0", text_at - start)]
        self.assertTrue(text.startswith(b"Orvek "), text)
        self.assertEqual(img[text_at:img.index(b"\0", text_at)], text)
        self.assertEqual(heap_end, memory_end + 0x400 - 0x200)

    def test_crc_trailer(self):
        self.assertEqual(jamcrc(b"123456789"), 0x340BC6D9)
        img = self.image
        self.assertEqual(u32(img, len(img) - 4), jamcrc(img[:-4]))
        self.assertEqual(jamcrc(img), 0, "the CRC over the whole file, trailer included, is 0")
        for at in (0, HEADER_AT, self.rm_size, self.rm_size + self.hdr(0x248, 4) + 7, len(img) - 5):
            flipped = bytearray(img)
            flipped[at] ^= 0x01
            with self.subTest(flipped=hex(at)):
                self.assertNotEqual(jamcrc(bytes(flipped)), 0)

    def test_pe_tools_read_an_efi_application(self):
        out = subprocess.run(["objdump", "-p", "-h", ARGS.image], check=True, capture_output=True,
                             text=True).stdout
        self.assertIn("file format pei-x86-64", out)
        self.assertRegex(out, r"Magic\s+020b\s+\(PE32\+\)")
        self.assertRegex(out, r"Subsystem\s+0000000a\s+\(EFI application\)")
        self.assertRegex(out, r"AddressOfEntryPoint\s+0*%x\b" % (self.rm_size + self.sym["efi_image_entry"]))
        self.assertRegex(out, r"SizeOfImage\s+0*%x\b" % (self.rm_size + self.memory_size))
        self.assertRegex(out, r"Entry 1 0+ 0+ Import Directory")
        self.assertRegex(out, r"Entry 5 0+ 0+ Base Relocation Directory")
        self.assertNotIn("The Import Tables", out)
        self.assertNotIn("PE File Base Relocations", out)
        self.assertEqual(re_sections(out), [".setup", ".compat", ".text", ".data"])
        sb = subprocess.run(["sbverify", "--list", ARGS.image], capture_output=True, text=True)
        self.assertEqual(sb.returncode, 0, sb.stdout + sb.stderr)
        self.assertIn("No signature table present", sb.stdout + sb.stderr)

    def test_signs_and_verifies(self):
        # The sections leave no gap and overlap nothing, so the file hashes and signs as it is.
        with tempfile.TemporaryDirectory() as tmp:
            key, cert, signed = (f"{tmp}/test.key", f"{tmp}/test.crt", f"{tmp}/signed.img")
            subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-out", cert, "-subj", "/CN=image format test", "-days", "1"],
                           check=True, capture_output=True)
            out = subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, ARGS.image],
                                 capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertNotIn("warning", (out.stdout + out.stderr).lower())
            out = subprocess.run(["sbverify", "--cert", cert, signed], capture_output=True, text=True)
            self.assertIn("Signature verification OK", out.stdout + out.stderr)

    def test_state_set_before_the_move_lies_in_initialised_data(self):
        # The heads set these in the image as loaded; the moved copy keeps them only if they travel with the
        # file bytes, since relocated_start clears the zero-initialised data behind them.
        if "paging" not in self.sym:
            self.skipTest("a stand-in part without the decompressor")
        for name in ("paging", "console", "decomp_idt", "decomp_idt_gates", "firmware_is_64bit"):
            with self.subTest(name):
                self.assertGreaterEqual(self.sym[name], self.data_offset)
                self.assertLess(self.sym[name], self.sym["zero_init_start"])

    def test_link_has_no_relocations(self):
        out = subprocess.run(["readelf", "-r", ARGS.part], check=True, capture_output=True, text=True).stdout
        self.assertIn("There are no relocations in this file", out)


def re_sections(objdump_output):
    return re.findall(r"^\s+\d+\s+(\.\w+)\s+[0-9a-f]{8}", objdump_output, re.M)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--payload", required=True)
    parser.add_argument("--part", required=True)
    parser.add_argument("--setup")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
