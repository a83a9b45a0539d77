"""The boot image, with the test kernel as its kernel proper, started by the test loader at head32_start or
head64_start under SeaBIOS: the decompressor's messages, where the kernel runs, the paging depth, the identity
map, the firmware tables, NMIs, memory left dirty by a previous system, and the failure stops."""
import os
import re
import struct
import tempfile
import time
import unittest

from boot_harness import (DIRTY_WORD, EXIT_KERNEL_OK, KERNEL_LINK_BASE, Qemu, artifact, boot_image, crc32,
                          elf_entry_offset, loader_append, number, setup_data_node)
from elf_symbols import symbols

DEBUG_LABELS = ["input_data", "input_len", "output", "output_len", "kernel_total_size", "needed_size",
                "trampoline_32bit"]
EARLY_CONSOLE = "earlyprintk=serial,ttyS0,115200"
FOUR_GIB = 1 << 32
# The area the paging switch borrows under SeaBIOS with 512 MiB: below the EBDA and the 639 KiB of base memory.
TRAMPOLINE_AREA = 0x9d000
HEADER_AT = 0x1f1


def header_field(image, offset, fmt):
    return struct.unpack_from(fmt, image, offset)[0]


def debug_values(serial):
    """The seven debug lines of the decompressor as {label: value}; each value exactly 16 hex digits."""
    values = {}
    for label in DEBUG_LABELS:
        m = re.search(rf"^{label}: 0x([0-9a-f]{{16}})$", serial, re.M)
        if m:
            values[label] = int(m.group(1), 16)
    return values


class ImageCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(artifact("ORVEK_BOOT_IMAGE"), "rb") as f:
            cls.image = f.read()
        cls.setup_size = (cls.image[HEADER_AT] + 1) * 512
        cls.payload_offset = header_field(cls.image, 0x248, "<I")
        cls.inplace = header_field(cls.image, 0x260, "<I")
        cls.memory_size = header_field(cls.image, 0x40 + 24 + 56, "<I") - cls.setup_size
        cls.entry_offset = elf_entry_offset(artifact("ORVEK_TEST_KERNEL"))

    def boot(self, options="", command_line=EARLY_CONSOLE, expect=EXIT_KERNEL_OK, **kwargs):
        r = boot_image(options, command_line, **kwargs)
        self.assertEqual(r.status, expect, r.describe())
        return r

    def expected_targets(self, load, alignment=0x1000000):
        relocation = max(KERNEL_LINK_BASE, -(-load // alignment) * alignment)
        return relocation, relocation + ((self.inplace - self.memory_size) & 0xffffffff)

    def patched_image(self, changes):
        """A copy of the image with bytes replaced: {file offset: bytes}."""
        data = bytearray(self.image)
        for offset, value in changes.items():
            data[offset:offset + len(value)] = value
        f = tempfile.NamedTemporaryFile(suffix=".img", delete=False)
        self.addCleanup(os.unlink, f.name)
        f.write(data)
        f.close()
        return f.name

    def assert_boot_messages(self, r, load=0x100000):
        serial = r.serial
        self.assertIn("early console in extract_kernel\n", serial)
        values = debug_values(serial)
        self.assertEqual(sorted(values), sorted(DEBUG_LABELS), serial)
        relocation, copy = self.expected_targets(load)
        sizes = struct.unpack_from("<QQII", self.image, self.setup_size + self.image_sizes_offset())
        kernel_total_size, _, input_len, output_len = sizes
        self.assertEqual(values["output"], relocation)
        self.assertEqual(values["input_data"], copy + self.payload_offset, "the payload read in the moved copy")
        self.assertEqual(values["input_len"], input_len)
        self.assertEqual(values["output_len"], output_len)
        self.assertEqual(values["kernel_total_size"], kernel_total_size)
        self.assertEqual(values["needed_size"], -(-max(output_len, kernel_total_size) // 0x200000) * 0x200000)
        self.assertIn("\nDecompressing Orvek... Parsing ELF... done.\n"
                      f"Booting the kernel (entry_offset: 0x{self.entry_offset:016x}).\n", serial)
        self.assertLess(serial.index("early console in extract_kernel"), serial.index("Orvek test kernel"))
        self.assertEqual(r.report["report"], "end")
        self.assertEqual(r.get("load"), relocation, "the kernel runs at relocation_target")
        self.assertEqual(r.get("entry_offset"), self.entry_offset)
        return values

    @classmethod
    def image_sizes_offset(cls):
        """image_sizes, found as the 24 bytes whose input_len equals the payload length in the header."""
        length = header_field(cls.image, 0x24c, "<I")
        part = cls.image[cls.setup_size:]
        for at in range(0, len(part) - 24, 8):
            if struct.unpack_from("<I", part, at + 16)[0] == length and at > cls.payload_offset + length:
                return at
        raise AssertionError("image_sizes not found")


class EntryTests(ImageCase):
    def test_both_entries_boot_the_kernel(self):
        for entry in (32, 64):
            with self.subTest(entry=entry):
                r = self.boot(f"entry={entry}")
                values = self.assert_boot_messages(r)
                self.assertEqual(values["trampoline_32bit"], 0)
                self.assertEqual(r.get("paging.levels"), 4)
                # The record as extract_kernel leaves it: loader flag bit 1 cleared, RSDP filled in.
                bp = r.boot_params()
                self.assertEqual(bp[0x211] & 0x02, 0)
                self.assertEqual(bp[0x202:0x206], b"HdrS")
                self.assertNotEqual(r.get("rsdp"), 0)
                self.assertEqual(r.report["cmdline"], EARLY_CONSOLE)

    def test_kernel_starts_as_the_protocol_says(self):
        r = self.boot("entry=32 garbage=1", EARLY_CONSOLE + " mem_encrypt=off mem_encrypt=on")
        bp = r.boot_params()
        self.assertEqual(struct.unpack_from("<H", bp, 0x236)[0] & 0x80, 0x80, "memory encryption requested")
        self.assertEqual(bp[0x1ef], 0, "sanitised: uncleared_flag is among the cleared bytes")
        self.assertEqual(r.get("cr0") & 0x80000001, 0x80000001)
        self.assertEqual(r.get("efer") & 0x500, 0x500, "long mode active")

    def test_without_a_console_option_only_the_kernel_speaks(self):
        r = self.boot("entry=64", "")
        self.assertNotIn("early console", r.serial)
        self.assertEqual(r.report["report"], "end")


class PlacementTests(ImageCase):
    def test_load_addresses(self):
        cases = [  # entry, load: relocation_target is load aligned up to 16 MiB, never below 16 MiB
            (32, 0x100000), (64, 0x100000), (32, 0x1000000), (64, 0x1200000), (32, 0x1200000),
            (64, 0x3000000), (32, 0x4400000),
        ]
        for entry, load in cases:
            with self.subTest(entry=entry, load=hex(load)):
                r = self.boot(f"entry={entry} load={load:#x}")
                self.assert_boot_messages(r, load)
                relocation, copy = self.expected_targets(load)
                self.assertEqual(number(r.loader_report["relocation_target"]), relocation)
                self.assertEqual(number(r.loader_report["copy_target"]), copy)

    def test_smaller_alignment_from_the_header(self):
        # A 2 MiB image_alignment (patched into the header the loader copies): at a 2 MiB-aligned load above
        # 16 MiB the kernel runs right there; at 1 MiB, aligned up to 2 MiB, the 16 MiB floor still holds, in
        # both heads. The 32-bit head builds its page tables in the moved image before head64_start moves it:
        # the memory between the loaded image and 16 MiB, left dirty by the loader, must keep every word.
        path = self.patched_image({0x230: struct.pack("<I", 0x200000)})
        gap_start = 0x100000 + self.memory_size
        gap = f"{gap_start:#x}+{KERNEL_LINK_BASE - gap_start:#x}"
        for entry, load, runs_at in ((64, 0x1600000, 0x1600000), (32, 0x100000, KERNEL_LINK_BASE),
                                     (64, 0x100000, KERNEL_LINK_BASE)):
            with self.subTest(entry=entry, load=hex(load)):
                r = self.boot(f"entry={entry} load={load:#x} dirty={DIRTY_WORD:#x}",
                              EARLY_CONSOLE + f" kword={DIRTY_WORD:#x} kdirty={gap}", image=path)
                self.assertEqual(r.get("load"), runs_at)
                self.assertEqual(debug_values(r.serial)["output"], runs_at)
                if entry == 32 and load < KERNEL_LINK_BASE:
                    # Readable while the 32-bit head's 4 GiB map, in the moved image, is still in force.
                    untouched = r.report[f"dirty.{gap}"]
                    self.assertEqual(untouched if untouched == "unmapped" else number(untouched),
                                     (KERNEL_LINK_BASE - gap_start) // 8)


class DirtyMemoryTests(ImageCase):
    def test_zero_initialised_data_is_cleared_after_the_move(self):
        # Memory as a warm reboot leaves it: the loader fills both spans of the image with a pattern first.
        # After the boot no word of the moved image's zero-initialised data may still hold it (what the
        # decompressor used holds its own values, the rest zeros); the loaded copy's, which nothing clears,
        # shows that the pattern was there.
        part = symbols(artifact("ORVEK_BOOT_IMAGE_PART"))
        start, end = part["zero_init_start"], part["zero_init_end"]
        _, copy = self.expected_targets(0x100000)
        moved = f"{copy + start:#x}+{end - start:#x}"
        loaded = f"{0x100000 + start:#x}+{end - start:#x}"
        for entry in (32, 64):
            with self.subTest(entry=entry):
                r = self.boot(f"entry={entry} dirty={DIRTY_WORD:#x}",
                              EARLY_CONSOLE + f" kword={DIRTY_WORD:#x} kdirty={moved},{loaded}")
                self.assert_boot_messages(r)
                self.assertEqual(r.get(f"dirty.{moved}"), 0)
                if entry == 32:  # the 32-bit head's 4 GiB map is still in force: the loaded copy is readable
                    self.assertGreater(r.get(f"dirty.{loaded}"), 0)


class PagingLevelTests(ImageCase):
    def test_depth_follows_the_command_line_and_the_processor(self):
        cases = [  # entry, loader levels, cpu, command line, levels in the kernel, switched
            (32, 4, "max", EARLY_CONSOLE, 5, True),
            (32, 4, "max", EARLY_CONSOLE + " no5lvl", 4, False),
            (32, 4, "max", None, 4, False),
            (64, 4, "max", EARLY_CONSOLE, 5, True),
            (64, 5, "max", EARLY_CONSOLE + " no5lvl", 4, True),
            (64, 5, "max", EARLY_CONSOLE, 5, False),
            (32, 4, "qemu64", EARLY_CONSOLE, 4, False),
        ]
        area = f"{TRAMPOLINE_AREA:#x}+0x2000"
        for entry, levels, cpu, line, kernel_levels, switched in cases:
            with self.subTest(entry=entry, levels=levels, cpu=cpu, line=line):
                kernel_line = (line + " " if line else "") + f"kcrc={area}"
                r = self.boot(f"entry={entry} levels={levels} crc={area}", kernel_line if line else None,
                              cpu=cpu)
                self.assertEqual(r.get("paging.levels"), kernel_levels)
                self.assertEqual(r.get("la57"), 1 if kernel_levels == 5 else 0)
                if line:
                    self.assertEqual(debug_values(r.serial)["trampoline_32bit"],
                                     TRAMPOLINE_AREA if switched else 0)
                if line:  # the borrowed low memory holds what it held before the switch
                    self.assertEqual(r.report[f"crc.{area}"], r.loader_report[f"crc.{area}"])


class OnDemandMappingTests(ImageCase):
    def test_minimal_loader_map(self):
        for levels, cpu in ((4, "qemu64"), (5, "max")):
            with self.subTest(levels=levels):
                r = self.boot(f"entry=64 levels={levels} map=minimal", EARLY_CONSOLE + " kprobe=0xc0000000",
                              cpu=cpu)
                self.assert_boot_messages(r)
                # Nothing touched 3 GiB, so it stays unmapped; the RSDP search faulted the BIOS area in.
                self.assertEqual(r.report["probe.0xc0000000"].split()[0], "0")
                self.assertEqual(r.get("rsdp.mapped"), 1)

    def test_setup_data_above_4gib_is_mapped_and_intact(self):
        content = os.urandom(0x1800)
        high = 0x140000000
        with tempfile.NamedTemporaryFile() as f:
            f.write(setup_data_node(9, content))
            f.flush()
            for map_kind in ("minimal", "full"):
                with self.subTest(map=map_kind):
                    r = self.boot(f"entry=64 map={map_kind} setup=3:8 setup_at={high:#x}",
                                  EARLY_CONSOLE + f" kprobe={high + 0x400000:#x}", memory="6G",
                                  loaders=[(f.name, high)])
                    self.assertEqual(r.get("setup.count"), 2)
                    self.assertEqual(r.get("setup.1.addr"), high)
                    self.assertEqual(r.get("setup.1.mapped"), 1)
                    self.assertEqual(r.get("setup.1.len"), len(content))
                    self.assertEqual(r.get("setup.1.crc32"), crc32(content))
                    # 4 MiB above the node: no range there was ever asked for.
                    self.assertEqual(r.report[f"probe.{high + 0x400000:#x}"].split()[0], "0")


class RsdpTests(ImageCase):
    def test_rsdp_sources(self):
        cases = [  # loader options, where the kernel's RSDP must come from
            ("", "bios"),
            ("rsdp=0x7654000", "preset"),
            ("ebda_rsdp=2", "ebda"),
            ("efi=el64 efi_tables=other:0x7000000,acpi10:0x7100000,acpi20:0x7200000", "acpi20"),
            ("efi=el32 efi_tables=acpi10:0x7100000,other:0x7000000", "acpi10"),
        ]
        for options, source in cases:
            with self.subTest(source=source):
                r = self.boot("entry=32 " + options)
                rsdp = r.get("rsdp")
                if source == "bios":
                    self.assertTrue(0xe0000 <= rsdp < 0x100000, hex(rsdp))
                    self.assertEqual(r.report["rsdp.signature"], "RSD PTR ")
                elif source == "preset":
                    self.assertEqual(rsdp, 0x7654000)
                elif source == "ebda":
                    self.assertEqual(rsdp, number(r.loader_report["ebda_rsdp"]))
                else:
                    self.assertEqual(rsdp, 0x7200000 if source == "acpi20" else 0x7100000)


class NmiTests(ImageCase):
    def boot_sending_nmis(self):
        """Boots, sends three NMIs once decoding has begun; returns the result and whether decoding was still
        running after the last one."""
        with Qemu(kernel=artifact("ORVEK_TEST_LOADER"), initrd=[artifact("ORVEK_BOOT_IMAGE")],
                  append=loader_append("mode=image entry=32", EARLY_CONSOLE), monitor=True,
                  extra=["-icount", "shift=7,align=on,sleep=on"]) as q:
            q.start()
            self.assertTrue(q.wait_for_serial("Decompressing Orvek... "), q.serial_text())
            for _ in range(3):
                q.hmp("nmi")
                time.sleep(0.05)
            during = "done." not in q.serial_text()
            return q.wait(), during

    def test_nmis_during_decoding_are_counted(self):
        # Guest time tied to the host's (icount aligned) stretches decoding to a second or more, ample room
        # for three NMIs sent once the decompressor has announced it. A host loaded by other work can still
        # let decoding finish first; such a run says nothing about the count, so it is tried again.
        for _ in range(3):
            r, during = self.boot_sending_nmis()
            if during:
                break
        self.assertTrue(during, "decoding ended before the NMIs were sent, three times")
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertIn("done.\nBooting the kernel", r.serial)
        m = re.search(r"^Spurious early NMIs ignored: (\d+)$", r.serial, re.M)
        self.assertIsNotNone(m, r.describe())
        self.assertEqual(int(m.group(1)), 3)
        self.assertLess(r.serial.index("Booting the kernel"), m.start())
        self.assertEqual(r.report["report"], "end")


class FailureTests(ImageCase):
    def run_until(self, options, text, *, image=None, cpu="qemu64", seconds=10, after=None):
        """Boots, waits until the serial log holds text (or the time is up), then stops the machine. With after,
        the seconds count from the moment that text shows, so that a loaded machine's slow start is not taken
        for the silence a test waits for."""
        with Qemu(kernel=artifact("ORVEK_TEST_LOADER"), initrd=[image or artifact("ORVEK_BOOT_IMAGE")],
                  append=loader_append("mode=image " + options, EARLY_CONSOLE), cpu=cpu) as q:
            q.start()
            if after is not None:
                self.assertTrue(q.wait_for_serial(after), f"{after!r} never shown")
            shown = q.wait_for_serial(text, timeout=seconds)
            q.stop()
            r = q.wait()
        self.assertNotIn("Orvek test kernel", r.serial)
        self.assertNotIn("KREPORT", r.serial)
        return shown, r

    def test_flipped_payload_bytes(self):
        length = header_field(self.image, 0x24c, "<I")
        start = self.setup_size + self.payload_offset
        cases = [
            # The stream's own CRC (the bytes just before the size trailer): every block decodes, the whole
            # does not check out.
            (start + length - 4 - 2, ["Data integrity error when decompressing."]),
            # Inside a block: its CRC fails, or the block no longer parses and the unpacker gives up.
            (start + length // 2, ["Data integrity error when decompressing.", "Failed to decompress kernel"]),
        ]
        for at, messages in cases:
            with self.subTest(offset=hex(at - start)):
                path = self.patched_image({at: bytes([self.image[at] ^ 0x10])})
                shown, r = self.run_until("entry=32", " -- System halted", image=path)
                self.assertTrue(shown, r.describe())
                self.assertTrue(any(f"\n\n{m}\n\n -- System halted" in r.serial for m in messages), r.describe())
                self.assertNotIn("done.", r.serial)

    def test_misaligned_destination(self):
        # A 1 MiB image_alignment in the header lets a load address through that is not 2 MiB aligned.
        path = self.patched_image({0x230: struct.pack("<I", 0x100000)})
        shown, r = self.run_until("entry=64 load=0x1100000", " -- System halted", image=path)
        self.assertTrue(shown, r.describe())
        self.assertIn("output: 0x0000000001100000", r.serial)
        self.assertIn("\n\nDestination physical address inappropriately aligned\n\n -- System halted", r.serial)
        self.assertNotIn("Decompressing", r.serial)

    def test_unfit_processors_halt_silently(self):
        for cpu in ("qemu32", "qemu64,-lm", "qemu64,-sse2", "qemu64,-pae"):
            with self.subTest(cpu=cpu):
                shown, r = self.run_until("entry=32", "early console", cpu=cpu, seconds=2,
                                          after="LREPORT loader=enter32")
                self.assertFalse(shown)
                self.assertEqual([l for l in r.serial.splitlines() if l.strip() and not l.startswith("LREPORT")],
                                 [], "nothing but the loader's own lines")


class ProcessorTests(ImageCase):
    def test_fit_processors_boot(self):
        # Intel family 6 from model 0xd and later families take the execute-disable MSR path of the check.
        for cpu in ("qemu64", "qemu64,vendor=GenuineIntel,family=6,model=12",
                    "qemu64,vendor=GenuineIntel,family=6,model=13", "qemu64,vendor=GenuineIntel,family=15,model=1"):
            with self.subTest(cpu=cpu):
                r = self.boot("entry=32", cpu=cpu)
                self.assertEqual(r.report["report"], "end")


if __name__ == "__main__":
    unittest.main()
