"""The test kernel booted by the test loader in kernel mode under SeaBIOS: what the loader hands over comes
back in the kernel's report, wherever the kernel is placed and whatever map it runs on."""
import os
import struct
import tempfile
import unittest

from boot_harness import (EXIT_KERNEL_EXCEPTION, EXIT_KERNEL_OK, EXIT_LOADER_REFUSED, Qemu, artifact,
                          boot_with_loader, loader_append, crc32, elf_entry_offset, number, setup_data_node, setup_pattern,
                          unescape)

FOUR_GIB = 1 << 32


class BootCase(unittest.TestCase):
    def boot(self, options="", command_line="", expect=EXIT_KERNEL_OK, **kwargs):
        result = boot_with_loader(options, command_line, **kwargs)
        self.assertEqual(result.status, expect, result.describe())
        return result


class ReportTests(BootCase):
    def test_report_is_complete_and_consistent_with_the_record(self):
        line = "console=ttyS0 a=b=c quoted\\path kprobe=0x1000"
        r = self.boot("setup=7:100,9:1", line)
        self.assertEqual(r.report["report"], "end")
        self.assertIn("Orvek test kernel", r.serial)
        self.assertEqual(unescape(r.report["cmdline"]), line.encode())
        self.assertEqual(r.get("hdr.cmdline_addr"), number(r.loader_report["cmdline_addr"]))
        self.assertEqual(r.get("boot_params"), number(r.loader_report["boot_params"]))
        self.assertEqual(r.get("entry_offset"), elf_entry_offset(artifact("ORVEK_TEST_KERNEL")))
        self.assertEqual(r.get("entry.rflags") & 0x200, 0)  # entered with interrupts off

        # The raw record, read at the protocol's own offsets, agrees with the named fields.
        bp = r.boot_params()
        self.assertEqual(len(bp), 4096)
        self.assertEqual(bp[0x202:0x206], b"HdrS")
        self.assertEqual(struct.unpack_from("<I", bp, 0x228)[0], r.get("hdr.cmdline_addr"))
        self.assertEqual(struct.unpack_from("<Q", bp, 0x250)[0], r.get("hdr.setup_data_head"))
        self.assertEqual(bp[0x1e8], r.get("e820.count"))

    def test_memory_map_comes_from_the_firmware(self):
        r = self.boot()
        count = r.get("e820.count")
        self.assertGreaterEqual(count, 3)
        ranges = [tuple(number(v) for v in r.report[f"e820.{i}"].split()) for i in range(count)]
        self.assertEqual(ranges[0][0], 0)
        self.assertEqual(ranges[0][2], 1)
        # 512 MiB of RAM, less what the BIOS keeps for itself.
        self.assertTrue(500 << 20 <= r.get("e820.usable_bytes") <= 512 << 20, ranges)
        self.assertTrue(any(base <= 0x100000 < base + length and kind == 1 for base, length, kind in ranges))

    def test_setup_data_chain_intact(self):
        nodes = [(7, 100), (1, 0), (0x12345, 0x4000)]
        r = self.boot("setup=" + ",".join(f"{k}:{n:#x}" for k, n in nodes))
        self.assertEqual(r.get("setup.count"), len(nodes))
        for i, (kind, length) in enumerate(nodes):
            with self.subTest(node=i):
                self.assertEqual(r.get(f"setup.{i}.addr"), number(r.loader_report[f"setup.{i}"]))
                self.assertEqual(r.get(f"setup.{i}.kind"), kind)
                self.assertEqual(r.get(f"setup.{i}.len"), length)
                self.assertEqual(r.get(f"setup.{i}.crc32"), crc32(setup_pattern(kind, length)))

    def test_setup_data_node_above_4gib_is_chained_last(self):
        content = os.urandom(300)
        with tempfile.NamedTemporaryFile() as f:
            f.write(setup_data_node(9, content))
            f.flush()
            high = 0x140000000
            r = self.boot(f"setup=3:8 setup_at={high:#x} map=full", f"kprobe={high:#x}",
                          memory="6G", loaders=[(f.name, high)])
        self.assertEqual(r.get("setup.count"), 2)
        self.assertEqual(r.get("setup.1.addr"), high)
        # The loader maps only the low 4 GiB: the kernel says so instead of faulting.
        self.assertEqual(r.get("setup.1.mapped"), 0)
        self.assertNotIn("setup.unfinished", r.report)
        self.assertEqual(r.report[f"probe.{high:#x}"], "0")

    def test_setup_data_loop_is_cut(self):
        node = number(boot_with_loader("setup=5:4").loader_report["setup.0"])
        r = self.boot(f"setup=5:4 setup_at={node:#x}")  # the node's chain_next points at itself
        self.assertEqual(r.get("setup.count"), 64)
        self.assertEqual(r.get("setup.unfinished"), node)
        self.assertEqual(r.get("setup.63.addr"), node)

    def test_no_command_line(self):
        r = boot_with_loader("setup=1:4")
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertEqual(r.get("cmdline.addr"), 0)
        self.assertNotIn("cmdline", r.report)

    def test_initrd_module(self):
        data = os.urandom(70000)
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            r = self.boot("initrd=1", modules=[f.name])
        self.assertEqual(r.get("initrd.addr"), number(r.loader_report["module.1"].split()[0]))
        self.assertEqual(r.get("initrd.size"), len(data))
        self.assertEqual(r.get("initrd.crc32"), crc32(data))

    def test_memory_ranges_dumped_and_checksummed(self):
        r = self.boot("crc=0x1000000+0x40", "kdump=0x1000000+0x40 kcrc=0x1000000+0x40,0x200000000+0x10")
        dumped = bytes.fromhex(r.report["dump.0x1000000+0x40"])
        self.assertEqual(dumped[:4], b"\x7fELF")  # the kernel's first segment carries its ELF header
        self.assertEqual(r.get("crc.0x1000000+0x40"), crc32(dumped))
        self.assertEqual(number(r.loader_report["crc.0x1000000+0x40"]), crc32(dumped))
        self.assertEqual(r.report["crc.0x200000000+0x10"], "unmapped")


GUID_ACPI20 = bytes.fromhex("71e86888f1e4d311bc220080c73c8881")
GUID_ACPI10 = bytes.fromhex("302d9deb882dd3119a160090273fc14d")
GUID_SMBIOS3 = bytes.fromhex("4415fdf294972c4a992ee5bbcf20e394")


class LoaderRecordTests(BootCase):
    """The fake firmware data the loader plants for the image's table search, read back by the kernel."""

    def test_fake_uefi_hand_over(self):
        entries = [("other", 0x12345000, GUID_SMBIOS3), ("acpi10", 0xf0000, GUID_ACPI10),
                   ("acpi20", 0xe0000, GUID_ACPI20)]
        tables = ",".join(f"{kind}:{address:#x}" for kind, address, _ in entries)
        for bits, signature, count_at, pointer_at, entry_bytes in ((64, "EL64", 0x68, 0x70, 24),
                                                                   (32, "EL32", 0x40, 0x44, 20)):
            with self.subTest(signature=signature):
                r = boot_with_loader(f"efi=el{bits} efi_tables={tables}", "")
                system_table = number(r.loader_report["efi.system_table"])
                r = self.boot(f"efi=el{bits} efi_tables={tables}", f"kdump={system_table:#x}+0x200")
                self.assertEqual(r.report["efi.signature"], signature)
                self.assertEqual(r.get("efi.system_table"), system_table)
                dump = bytes.fromhex(r.report[f"dump.{system_table:#x}+0x200"])
                self.assertEqual(dump[:8], b"IBI SYST")
                count = struct.unpack_from("<I", dump, count_at)[0]
                pointer = struct.unpack_from("<Q" if bits == 64 else "<I", dump, pointer_at)[0]
                self.assertEqual(count, len(entries))
                self.assertTrue(system_table <= pointer < system_table + 0x200 - entry_bytes * count)
                at = pointer - system_table
                for i, (_, address, guid) in enumerate(entries):
                    entry = dump[at + i * entry_bytes:at + (i + 1) * entry_bytes]
                    self.assertEqual(entry[:16], guid)
                    self.assertEqual(int.from_bytes(entry[16:], "little"), address)

    def test_rsdp_planted_in_the_ebda(self):
        for revision in (0, 2):
            with self.subTest(revision=revision):
                first = boot_with_loader(f"ebda_rsdp={revision}", "")
                at = number(first.loader_report["ebda_rsdp"])
                r = self.boot(f"ebda_rsdp={revision}", f"kdump={at:#x}+36")
                rsdp = bytes.fromhex(r.report[f"dump.{at:#x}+0x24"])
                self.assertEqual(at % 16, 0)
                self.assertEqual(rsdp[:8], b"RSD PTR ")
                self.assertEqual(rsdp[15], revision)
                self.assertEqual(sum(rsdp[:20]) % 256, 0)
                self.assertEqual(sum(rsdp) % 256, 0)

    def test_screen_described(self):
        r = self.boot("screen=80x25")
        fields = {"video_mode": 3, "text_cols": 80, "text_rows": 25, "video_kind": 1, "font_height": 16,
                  "cursor_col": 0, "cursor_row": 0}
        self.assertEqual({k: r.get(f"screen.{k}") for k in fields}, fields)

    def test_rsdp_preset(self):
        self.assertEqual(self.boot("rsdp=0xf0000").get("rsdp"), 0xf0000)


class PlacementTests(BootCase):
    def test_runs_wherever_it_is_placed(self):
        offset = elf_entry_offset(artifact("ORVEK_TEST_KERNEL"))
        for load in (None, 0x200000, 0x1200000, 0x2000000, 0x3401000, 0x7000000):
            with self.subTest(load=load):
                options = f"load={load:#x}" if load is not None else ""
                r = self.boot(options, "kdump=0x0+0x0")
                expected = 0x1000000 if load is None else load
                self.assertEqual(r.get("load"), expected)
                self.assertEqual(r.get("entry"), expected + offset)
                self.assertEqual(r.report["report"], "end")

    def test_loader_refuses_bad_requests(self):
        cases = {
            "load=0x1000800": "not 4 KiB-aligned",
            "load=0x8000000": "overlaps the loader",
            "load=0xfff00000": "beyond 4 GiB",
            "levels=5": "LA57",
            "frobnicate=1": "unknown option",
            "setup=1": "KIND:LENGTH",
            "mode=elsewhere": "mode=",
        }
        for options, message in cases.items():
            with self.subTest(options=options):
                r = boot_with_loader(options, "")
                self.assertEqual(r.status, EXIT_LOADER_REFUSED, r.describe())
                self.assertIn("LOADER ERROR", r.serial)
                self.assertIn(message, r.serial)
                self.assertNotIn("report", r.report)


class PagingTests(BootCase):
    def test_paging_facts(self):
        probes = [0x0, 0x1000000, 0xfffff000, FOUR_GIB, 0x8000000000000000]
        line = "kprobe=" + ",".join(f"{p:#x}" for p in probes)
        cases = [
            # options, cpu, levels, mapped probes
            ("", "qemu64", 4, {0x0, 0x1000000, 0xfffff000}),
            ("map=minimal", "qemu64", 4, {0x1000000}),
            ("levels=4", "max", 4, {0x0, 0x1000000, 0xfffff000}),
            ("levels=5", "max", 5, {0x0, 0x1000000, 0xfffff000}),
            ("levels=5 map=minimal", "max", 5, {0x1000000}),
        ]
        for options, cpu, levels, mapped in cases:
            with self.subTest(options=options, cpu=cpu):
                r = self.boot(options, line, cpu=cpu)
                self.assertEqual(r.get("paging.levels"), levels)
                self.assertEqual(r.get("la57"), int(levels == 5))
                self.assertEqual(r.get("cr3"), number(r.loader_report["cr3"]))
                for p in probes:
                    value = r.report[f"probe.{p:#x}"]
                    self.assertEqual(value.split()[0], "1" if p in mapped else "0", f"probe {p:#x}")
                    if p in mapped:
                        self.assertEqual(number(value.split()[1]), 0x200000)


class ExceptionTests(BootCase):
    def test_unexpected_exception_ends_with_its_own_status(self):
        cases = [
            # fault address, map, vector, error-code
            (0x50000000, "map=minimal", 14, 0),
            (0x8000000000000000, "", 13, 0),
        ]
        for address, options, vector, error in cases:
            with self.subTest(address=hex(address)):
                r = self.boot(options, f"kfault={address:#x}", expect=EXIT_KERNEL_EXCEPTION)
                self.assertEqual(r.report["section"], "memory")  # the report ran to its end first
                self.assertEqual(r.report["report"], "exception")
                self.assertEqual(r.get("exception.vector"), vector)
                self.assertEqual(r.get("exception.error"), error)
                if vector == 14:
                    self.assertEqual(r.get("exception.cr2"), address)
                self.assertLess(r.get("exception.rip_offset"), 0x200000)  # inside the kernel's text
                self.assertIn("unexpected exception", r.serial)

    def test_nmi_injected_while_running(self):
        # The kernel spins until the NMI arrives, so the time bound only ends a run whose NMI was lost; it is
        # wide because a loaded machine can take most of a short bound to reach the spin.
        with Qemu(kernel=artifact("ORVEK_TEST_LOADER"), initrd=[artifact("ORVEK_TEST_KERNEL")],
                  append=loader_append("", "kspin=0x7fffffffffff"), qmp=True, timeout=60) as q:
            q.start()
            self.assertTrue(q.wait_for_serial("KREPORT spin=begin"))
            q.qmp("inject-nmi")
            r = q.wait()
        self.assertEqual(r.status, EXIT_KERNEL_EXCEPTION, r.describe())
        self.assertEqual(r.get("exception.vector"), 2)


if __name__ == "__main__":
    unittest.main()
