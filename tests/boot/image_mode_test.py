"""The test loader's image mode, checked with a fake image of our own: its protected-mode part holds stand-in
heads (offset 0 reports the 32-bit entry state, offset 0x200 jumps into a test kernel placed 2 MiB into the
part), so the entry contracts and the record the loader builds from an image's header are shown without
the real image."""
import os
import struct
import tempfile
import unittest

from boot_harness import (EXIT_KERNEL_OK, EXIT_LOADER_REFUSED, KERNEL_LINK_BASE, artifact, boot_with_loader,
                          number, parse_report)
KERNEL_IN_PART = 0x200000
LOADER_BASE = 0x8000000
KEEP_LIST = [(0x000, 0x40), (0x040, 0x14), (0x058, 0x8), (0x060, 0x10), (0x080, 0x10), (0x090, 0x10),
             (0x0a0, 0x10), (0x0b0, 0x10), (0x1c0, 0x20), (0x1e0, 0x4), (0x1e4, 0x4), (0x1e8, 0x1),
             (0x1e9, 0x1), (0x1ea, 0x1), (0x290, 0x40), (0x1ec, 0x1), (0x1f1, 0x7b), (0x2d0, 0xa00),
             (0xd00, 0x1ec), (0x13c, 0x4)]


def flatten_kernel(path):
    """The test kernel's PT_LOAD file bytes laid out from its link base (zero-initialised data left out)."""
    with open(path, "rb") as f:
        elf = f.read()
    entry, phoff = struct.unpack_from("<QQ", elf, 24)
    phentsize, phnum = struct.unpack_from("<HH", elf, 54)
    image = bytearray()
    for i in range(phnum):
        kind, _, offset, _, paddr, filesz, _ = struct.unpack_from("<IIQQQQQ", elf, phoff + i * phentsize)
        if kind != 1:
            continue
        at = paddr - KERNEL_LINK_BASE
        image.extend(bytes(max(0, at + filesz - len(image))))
        image[at:at + filesz] = elf[offset:offset + filesz]
    return bytes(image), entry - KERNEL_LINK_BASE


def fake_image(directory, *, setup_sectors=3, alignment=0x1000000, inplace=0x800000, extra_memory=0x10000,
               magic=b"HdrS"):
    """Writes a boot-image file with our header fields and the stand-in heads; returns (path, fields)."""
    with open(artifact("ORVEK_PROBE_HEADS"), "rb") as f:
        heads = f.read()
    kernel, entry_offset = flatten_kernel(artifact("ORVEK_TEST_KERNEL"))
    part = bytearray(KERNEL_IN_PART) + kernel
    part[0:len(heads)] = heads
    struct.pack_into("<Q", part, 0x1f8, KERNEL_IN_PART + entry_offset)

    real_mode = bytearray((setup_sectors + 1) * 512)
    real_mode[0:2] = b"MZ"
    struct.pack_into("<I", real_mode, 0x3c, 0x40)
    real_mode[0x40:0x44] = b"PE\0\0"
    memory_size = len(part) + extra_memory
    struct.pack_into("<I", real_mode, 0x40 + 24 + 56, len(real_mode) + memory_size)  # SizeOfImage
    real_mode[0x1f1] = setup_sectors
    struct.pack_into("<I", real_mode, 0x1f4, len(part) // 16)
    struct.pack_into("<H", real_mode, 0x1fe, 0xaa55)
    real_mode[0x200:0x202] = b"\xeb\x6a"
    real_mode[0x202:0x206] = magic
    struct.pack_into("<H", real_mode, 0x206, 0x020f)
    real_mode[0x211] = 0x01
    struct.pack_into("<I", real_mode, 0x214, 0x100000)
    struct.pack_into("<I", real_mode, 0x22c, 0x7fffffff)
    struct.pack_into("<I", real_mode, 0x230, alignment)
    real_mode[0x234] = 1
    real_mode[0x235] = 21
    struct.pack_into("<I", real_mode, 0x238, 0x7ff)
    struct.pack_into("<Q", real_mode, 0x258, 0x1000000)
    struct.pack_into("<I", real_mode, 0x260, inplace)
    path = os.path.join(directory, "fake.img")
    with open(path, "wb") as f:
        f.write(real_mode + part)
    return path, {"memory_size": memory_size, "header": bytes(real_mode[0x1f1:0x26c]), "inplace": inplace,
                  "alignment": alignment}


class ImageCase(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def boot_image(self, options, command_line="", expect=EXIT_KERNEL_OK, image_kwargs=None, **kwargs):
        path, fields = fake_image(self.directory.name, **(image_kwargs or {}))
        r = boot_with_loader("mode=image " + options, command_line, program=path, **kwargs)
        self.assertEqual(r.status, expect, r.describe())
        return r, fields


class Entry32Tests(ImageCase):
    def test_flat_protected_mode_with_esi(self):
        for load in (None, 0x1200000, 0x3000000):
            with self.subTest(load=load):
                options = "entry=32" + (f" load={load:#x}" if load else "")
                r, _ = self.boot_image(options)
                state = {k: number(v) if k != "entry" else v for k, v in parse_report(r.serial, "IREPORT").items()}
                self.assertEqual(state["entry"], "32")
                self.assertEqual(state["head"], load or 0x100000)
                self.assertEqual(state["esi"], number(r.loader_report["boot_params"]))
                self.assertEqual(state["magic"], 0x53726448)
                self.assertEqual(state["cr0"] & 0x80000001, 1)   # protected mode, paging off
                self.assertEqual(state["eflags"] & 0x200, 0)     # interrupts off
                self.assertEqual((state["cs"], state["ds"], state["ss"]), (0x08, 0x18, 0x18))


class Entry64Tests(ImageCase):
    def test_long_mode_entry_on_the_loaders_map(self):
        cases = [
            # options, cpu, levels, probes expected unmapped
            ("levels=4 map=full", "qemu64", 4, set()),
            ("levels=5 map=full", "max", 5, set()),
            ("levels=4 map=minimal", "qemu64", 4, {"relocation", "high"}),
            ("levels=5 map=minimal", "max", 5, {"relocation", "high"}),
            ("levels=4 map=minimal load=0x1200000", "qemu64", 4, {"relocation", "high"}),
        ]
        for options, cpu, levels, unmapped in cases:
            with self.subTest(options=options):
                load = number(options.split("load=")[1]) if "load=" in options else 0x100000
                relocation = max(0x1000000, -(-load // 0x1000000) * 0x1000000)
                probes = {"image": load, "low": 0x9d000, "relocation": relocation, "loader": LOADER_BASE,
                          "copy_end": relocation + 0x800000 - 1, "high": 0xc0000000}
                line = "kprobe=" + ",".join(f"{p:#x}" for p in probes.values())
                r, fields = self.boot_image("entry=64 " + options, line, cpu=cpu)
                self.assertEqual(number(r.loader_report["load"]), load)
                self.assertEqual(r.get("load"), load + KERNEL_IN_PART)
                self.assertEqual(r.get("paging.levels"), levels)
                self.assertEqual(number(r.loader_report["relocation_target"]), relocation)
                self.assertEqual(number(r.loader_report["copy_target"]),
                                 relocation + fields["inplace"] - fields["memory_size"])
                self.assertEqual(number(r.loader_report["image_memory_size"]), fields["memory_size"])
                for name, address in probes.items():
                    mapped = r.report[f"probe.{address:#x}"].split()[0]
                    self.assertEqual(mapped, "0" if name in unmapped else "1", name)

    def test_record_starts_from_the_images_header(self):
        r, fields = self.boot_image("entry=64 setup=2:32", "root=/dev/x")
        bp = r.boot_params()
        header = bytearray(fields["header"])
        header[0x210 - 0x1f1] = 0xff                                  # loader_id: undefined loader
        struct.pack_into("<I", header, 0x228 - 0x1f1, r.get("hdr.cmdline_addr"))
        struct.pack_into("<Q", header, 0x250 - 0x1f1, r.get("setup.0.addr"))
        self.assertEqual(bp[0x1f1:0x26c], bytes(header))
        self.assertEqual(r.report["cmdline"], "root=/dev/x")

    def test_garbage_everywhere_sanitising_clears(self):
        r, _ = self.boot_image("entry=64 garbage=1 rsdp=0xf0000")
        bp = r.boot_params()
        kept = bytearray(4096)
        for offset, length in KEEP_LIST:
            kept[offset:offset + length] = b"\1" * length
        written = set(range(0x070, 0x078)) | set(range(0x0c0, 0x0cc))  # rsdp_address, the high halves
        cleared = [i for i in range(4096) if not kept[i] and i not in written and bp[i] == 0]
        self.assertEqual(cleared, [])
        self.assertEqual(r.get("bp.uncleared_flag"), 1)
        self.assertEqual(r.get("rsdp"), 0xf0000)


class RefusalTests(ImageCase):
    def test_loader_refuses(self):
        cases = [
            ({"magic": b"HdrX"}, "", "no HdrS"),
            ({}, "load=0x8000000", "overlaps the loader"),
            ({"inplace": 0x2000000}, "load=0x7000000", "image relocation range"),
        ]
        for image_kwargs, options, message in cases:
            with self.subTest(message=message):
                r, _ = self.boot_image(options, expect=EXIT_LOADER_REFUSED, image_kwargs=image_kwargs)
                self.assertIn(message, r.serial)


if __name__ == "__main__":
    unittest.main()
