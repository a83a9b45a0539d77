"""The boot image, with the test kernel as its kernel proper, started by 32-bit firmware (OVMF ia32) on each
of its roads: QEMU's -kernel (the firmware cannot start the x64 image and falls back to the 32-bit handover
entry), and our IA-32 loader application calling the .compat entry or the 32-bit handover entry with a
boot_params of its own. Every firmware call of the stub runs through call_firmware32 here. Each boot's kernel
report is checked as on 64-bit firmware, with the boot block signed "EL32"; a damaged payload ends with the
stub's messages and the loader regaining control, or, on -kernel, with the machine halted in the 32-bit head
that the firmware falls back to with its paging still on."""
import os
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from boot_harness import (EXIT_KERNEL_OK, EXIT_UEFI_LOADER_REGAINED_CONTROL, Qemu, artifact, ia32_loader_esp, number,
                          parse_report, unescape)
from uefi_boot_test import MEMORY, OVMF_TIMEOUT, UefiCase, boot, kernel_area_size, reported_e820

CR0_PG = 0x80000000
HALT_LOOP = "0xf4 0xeb 0xfd"  # hlt; jmp back to it
HEADER_MAGIC = 0x53726448  # "HdrS": a loader's record, which starts as a copy of the image's header
PE_ENTRY_LOADER_ID = 0x21
OWN_LOADER_ID = 0xE1  # what our loader application writes into its record
IMAGE_FLAG_MEM_ENCRYPT = 0x80


def boot_ia32(**kwargs):
    return boot(ovmf="ia32", **kwargs)


def boot_through_loader(image, config, **kwargs):
    with tempfile.TemporaryDirectory() as esp:
        return boot_ia32(esp=ia32_loader_esp(esp, image, config), **kwargs)


def halted_registers(q, timeout=20):
    """The monitor's register dump once the processor halts, or the last one seen if the run ends first or
    the time runs out."""
    registers = ""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and q.process.poll() is None:
        try:
            registers = q.hmp("info registers")
        except OSError:
            break
        if "HLT=1" in registers:
            break
        time.sleep(0.1)
    return registers


def part_symbol(name):
    """A symbol's offset in the protected-mode part (its link is at 0)."""
    out = subprocess.run(["nm", artifact("ORVEK_BOOT_IMAGE_PART")], check=True, capture_output=True, text=True)
    return next(int(f[0], 16) for f in map(str.split, out.stdout.splitlines()) if len(f) == 3 and f[2] == name)


def damaged_copy(image, directory):
    """The image with one byte in the middle of its packed payload flipped."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    setup_size = (data[0x1F1] + 1) * 512
    offset, length = struct.unpack_from("<II", data, 0x248)
    data[setup_size + offset + length // 2] ^= 0x10
    path = os.path.join(directory, "damaged.efi")
    with open(path, "wb") as f:
        f.write(data)
    return path


class KernelOptionTests(UefiCase):
    def test_kernel_option_boots_through_the_32bit_handover(self):
        line = "console=ttyS0 road=ia32 tail=~x"
        with tempfile.TemporaryDirectory() as work:
            initrd = os.path.join(work, "initrd")
            content = bytes(range(256)) * 300
            with open(initrd, "wb") as f:
                f.write(content)
            r = boot_ia32(kernel=artifact("ORVEK_BOOT_IMAGE"), append=line, initrd=[initrd])
        self.assert_booted(r)
        self.assert_handover_facts(r, "EL32")
        report = r.report
        # The firmware's own record: its copy of the header, its command line and initrd.
        self.assertEqual(number(report["hdr.header_magic"]), HEADER_MAGIC)
        self.assertNotEqual(number(report["hdr.loader_id"]), PE_ENTRY_LOADER_ID)
        self.assertEqual(unescape(report["cmdline"]), line.encode())
        self.assertEqual(number(report["initrd.size"]), len(content))
        self.assertEqual(number(report["initrd.crc32"]), zlib.crc32(content))
        self.assertLess(number(report["initrd.addr"]) + len(content), 1 << 32)
        self.assertEqual(number(report["paging.levels"]), 4)


class LoaderTests(UefiCase):
    def test_compat_entry_boots_as_the_pe_entry(self):
        r = boot_through_loader(artifact("ORVEK_BOOT_IMAGE"), "compat")
        self.assert_booted(r)
        self.assert_handover_facts(r, "EL32")
        self.assertEqual(number(r.loader_report["load_image"]), 0)
        self.assertEqual(number(r.report["hdr.loader_id"]), PE_ENTRY_LOADER_ID)
        self.assertEqual(number(r.report["hdr.header_magic"]), 0)
        self.assertEqual(r.report.get("cmdline"), "")

    def test_handover_entry_passes_the_loaders_record(self):
        line = "console=ttyS0 from=loader"
        r = boot_through_loader(artifact("ORVEK_BOOT_IMAGE"), "handover " + line)
        self.assert_booted(r)
        self.assert_handover_facts(r, "EL32")
        report = r.report
        self.assertEqual(number(report["hdr.loader_id"]), OWN_LOADER_ID)
        self.assertEqual(number(report["hdr.header_magic"]), HEADER_MAGIC)
        self.assertEqual(unescape(report["cmdline"]), line.encode())


class UnclearedRecordTests(UefiCase):
    def test_record_filled_with_the_images_first_sectors_is_sanitised_before_use(self):
        # The 32-bit handover keeps only the record's address on its way to the stub, which sanitises the
        # record before it reads a field.
        line = "console=ttyS0 from=ia32-loader-sectors"
        r = boot_through_loader(artifact("ORVEK_BOOT_IMAGE"), "handover-sectors " + line)
        self.assert_uncleared_record_sanitised(r, line, "EL32")


class HighMemoryTests(UefiCase):
    def test_stub_keeps_below_4gib_when_the_firmware_has_memory_above(self):
        # The .compat road: the record page, the command line and the kernel's place are the stub's own
        # allocations, all of which 32-bit firmware must be able to reach.
        r = boot_through_loader(artifact("ORVEK_BOOT_IMAGE"), "compat", memory="5G")
        self.assert_booted(r)
        report = r.report
        e820 = reported_e820(report)
        self.assertTrue(any(base >= 1 << 32 and kind == 1 for base, _, kind in e820), e820)
        for key in ("boot_params", "cmdline.addr", "load", "efi.memory_map", "efi.system_table"):
            with self.subTest(key=key):
                self.assertLess(number(report[key]), 1 << 32)
        self.assertLessEqual(number(report["load"]) + kernel_area_size(), 1 << 32)


class FailureTests(UefiCase):
    def test_damaged_payload_ends_with_the_stubs_messages_back_in_the_loader(self):
        with tempfile.TemporaryDirectory() as work:
            damaged = damaged_copy(artifact("ORVEK_BOOT_IMAGE"), work)
            for config, road in (("compat", "compat"), ("handover console=ttyS0", "handover")):
                with self.subTest(road=road):
                    r = boot_through_loader(damaged, config)
                    self.assertEqual(r.status, EXIT_UEFI_LOADER_REGAINED_CONTROL, r.describe())
                    self.assertIn("ERROR: Failed to decompress kernel", r.serial)
                    self.assertIn("ERROR: efi_stub_entry() failed!", r.serial)
                    self.assertNotIn("KREPORT", r.serial)
                    status = number(r.loader_report[f"{road}_status"])
                    self.assertTrue(status & 0x80000000, f"an error status: {status:#x}")
                    self.assertEqual(r.loader_report[f"{road}_registers_kept"], "1")
                    self.assertEqual(r.loader_report[f"{road}_changed"], "", "the caller's state came back")


class ReentryTests(UefiCase):
    """Our loader enters the same loaded image again after a failed boot, as a loader that tries again does.
    Each failed entry prints its messages and gives its status back with the caller's processor state
    (descriptor tables, task and LDT registers, segments, control registers, EFER, interrupt flag) as it
    was; the next entry starts afresh and boots with its own record and command line."""

    LINE = "console=ttyS0"
    EFI_LOAD_ERROR_32 = 0x80000001
    EFI_INVALID_PARAMETER_32 = 0x80000002
    # (steps, the failed steps' status, the last step's loader id)
    CASES = (
        ("compat:damaged compat:damaged compat", EFI_LOAD_ERROR_32, PE_ENTRY_LOADER_ID),
        ("handover:damaged compat", EFI_LOAD_ERROR_32, PE_ENTRY_LOADER_ID),
        ("compat:damaged handover", EFI_LOAD_ERROR_32, OWN_LOADER_ID),
        ("handover:damaged handover:damaged handover", EFI_LOAD_ERROR_32, OWN_LOADER_ID),
        ("compat:bad-table compat", EFI_INVALID_PARAMETER_32, PE_ENTRY_LOADER_ID),
        # An option of the failed boot is not the next one's: no memory-encryption flag in its record.
        ("compat:damaged/mem_encrypt=on compat", EFI_LOAD_ERROR_32, PE_ENTRY_LOADER_ID),
    )

    def assert_failed_steps(self, r, failed, status):
        for n in range(1, failed + 1):
            with self.subTest(step=n):
                self.assertEqual(number(r.loader_report[f"step{n}_status"]), status, r.describe())
                self.assertEqual(r.loader_report[f"step{n}_registers_kept"], "1")
                self.assertEqual(r.loader_report[f"step{n}_changed"], "", "the caller's state came back")

    def test_an_entry_after_failed_boots_boots(self):
        for steps, status, loader_id in self.CASES:
            with self.subTest(steps=steps):
                r = boot_through_loader(artifact("ORVEK_BOOT_IMAGE"), f"again {steps} -- {self.LINE}")
                count = len(steps.split())
                self.assert_booted(r)
                self.assert_handover_facts(r, "EL32")
                self.assert_failed_steps(r, count - 1, status)
                decoding_failures = sum(":damaged" in step for step in steps.split())
                self.assertEqual(r.serial.count("ERROR: Failed to decompress kernel"), decoding_failures)
                self.assertEqual(r.serial.count("ERROR: efi_stub_entry() failed!"), decoding_failures)
                # The last entry's own record and command line reached the kernel proper.
                self.assertEqual(unescape(r.report["cmdline"]), f"{self.LINE} step={count}".encode())
                self.assertEqual(number(r.report["hdr.loader_id"]), loader_id)
                self.assertFalse(number(r.report["hdr.image_flags"]) & IMAGE_FLAG_MEM_ENCRYPT)


class LegacyFallbackTests(UefiCase):
    def test_32bit_head_after_a_failed_handover_boots_the_legacy_road(self):
        # A firmware or loader that falls back to the 32-bit head with paging off after a failed handover:
        # the head takes the legacy road with the record it is given, not the stub's road of the failed boot.
        line = "console=ttyS0"
        r = boot_through_loader(artifact("ORVEK_BOOT_IMAGE"), f"again aligned handover:damaged head32 -- {line}")
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertEqual(number(r.loader_report["step1_status"]), ReentryTests.EFI_LOAD_ERROR_32)
        self.assertEqual(r.loader_report["step1_changed"], "")
        self.assertEqual(r.serial.count("ERROR: efi_stub_entry() failed!"), 1)
        report = r.report
        self.assertEqual(report.get("report"), "end", r.describe())
        self.assertEqual(unescape(report["cmdline"]), f"{line} step=2".encode())
        self.assertEqual(number(report["boot_params"]), number(r.loader_report["head32_params"]))
        self.assertEqual(number(report["load"]), number(r.loader_report["copy_head"]))
        self.assertEqual(report["efi.signature"], "", "no UEFI hand-over on the legacy road")


class KernelOptionFailureTests(UefiCase):
    def test_damaged_payload_halts_in_the_32bit_head_the_firmware_falls_back_to(self):
        # The firmware takes the handover's error status as its cue to jump to the 32-bit head, paging on.
        with tempfile.TemporaryDirectory() as work:
            damaged = damaged_copy(artifact("ORVEK_BOOT_IMAGE"), work)
            with Qemu(kernel=damaged, append="console=ttyS0", ovmf="ia32", memory=MEMORY, monitor=True,
                      timeout=OVMF_TIMEOUT) as q:
                q.start()
                self.assertTrue(q.wait_for_serial("ERROR: efi_stub_entry() failed!"), q.serial_text())
                self.assertIn("ERROR: Failed to decompress kernel", q.serial_text())
                registers = halted_registers(q)
                time.sleep(1)
                self.assertIsNone(q.process.poll(), "a fault ended the run:\n" + q.serial_text())
                self.assertIn("HLT=1", registers)
                self.assertTrue(int(registers.split("CR0=", 1)[1].split()[0], 16) & CR0_PG, registers)
                # The halt is the head's own: the part's first bytes lie where the halt's offset points.
                after_hlt = int(registers.split("EIP=", 1)[1].split()[0], 16)
                self.assertIn(HALT_LOOP, q.hmp(f"x /3xb {after_hlt - 1:#x}"), registers)
                head = after_hlt - 1 - part_symbol("paging_on_halt32")
                with open(damaged, "rb") as f:
                    data = f.read()
                start = (data[0x1F1] + 1) * 512
                shown = q.hmp(f"x /8xb {head:#x}").split(":", 1)[1].split()
                self.assertEqual(bytes(int(b, 16) for b in shown), data[start:start + 8], registers)
                self.assertNotIn("KREPORT", q.serial_text())


if __name__ == "__main__":
    unittest.main()
