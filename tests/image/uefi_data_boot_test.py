"""What the EFI stub hands the kernel proper from the firmware's data, booted under OVMF x64 with the test
kernel: the initrd through the firmware's LoadFile2 device path and through initrd= files on an ESP (started
from the UEFI shell), the Secure Boot state, the framebuffer as the efifb options and the adapter make it, the
random seed from a virtio RNG and the event log of a software TPM."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import zlib

from boot_harness import EXIT_KERNEL_OK, Qemu, artifact, number
from uefi_boot_test import signed_copy

OVMF_TIMEOUT = 120
MEMORY = "512M"


def boot(**kwargs):
    kwargs.setdefault("ovmf", "x64")
    kwargs.setdefault("memory", MEMORY)
    with Qemu(timeout=OVMF_TIMEOUT, **kwargs) as q:
        q.start()
        return q.wait()


def pattern(length, seed):
    return bytes((seed + i * 7 + (i >> 8)) & 0xFF for i in range(length))


def shell_startup(line):
    """A startup.nsh that runs the image with the line as its options, then shows the status it returned and
    writes 16 to the exit device (QEMU exits 33) when the image comes back."""
    return f"fs0:\r\n{line}\r\necho returned %lasterror%\r\nmm F4 10 -IO -w 1 -n\r\n"


class DataCase(unittest.TestCase):
    def assert_booted(self, r):
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertEqual(r.report.get("report"), "end", r.describe())


class InitrdTests(DataCase):
    def test_load_file2_initrd_reaches_the_kernel_whole(self):
        data = pattern(200000, 3)
        with tempfile.TemporaryDirectory() as work:
            initrd = os.path.join(work, "initrd")
            with open(initrd, "wb") as f:
                f.write(data)
            r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append="console=ttyS0", initrd=[initrd])
        self.assert_booted(r)
        self.assertEqual(number(r.report["initrd.size"]), len(data))
        self.assertEqual(number(r.report["initrd.crc32"]), zlib.crc32(data))
        self.assertLessEqual(number(r.report["initrd.addr"]) + len(data), 1 << 32)
        self.assertIn("Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path", r.serial)

    def test_initrd_files_on_the_esp_are_concatenated(self):
        a, b = pattern(5000, 1), pattern(70001, 2)
        with tempfile.TemporaryDirectory() as esp:
            shutil.copyfile(artifact("ORVEK_BOOT_IMAGE"), os.path.join(esp, "orvek.efi"))
            for name, data in (("a.img", a), ("b.img", b)):
                with open(os.path.join(esp, name), "wb") as f:
                    f.write(data)
            with open(os.path.join(esp, "startup.nsh"), "w") as f:
                f.write(shell_startup("orvek.efi console=ttyS0 initrd=\\a.img initrd=\\b.img"))
            r = boot(esp=esp)
        self.assert_booted(r)
        self.assertEqual(number(r.report["initrd.size"]), len(a) + len(b))
        self.assertEqual(number(r.report["initrd.crc32"]), zlib.crc32(a + b))
        self.assertIn("Loaded initrd from command line option", r.serial)

    def test_a_directory_named_as_initrd_is_refused_with_its_status(self):
        with tempfile.TemporaryDirectory() as esp:
            shutil.copyfile(artifact("ORVEK_BOOT_IMAGE"), os.path.join(esp, "orvek.efi"))
            os.makedirs(os.path.join(esp, "boot"))
            with open(os.path.join(esp, "startup.nsh"), "w") as f:
                f.write(shell_startup("orvek.efi initrd=\\boot"))
            r = boot(esp=esp)
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertNotIn("KREPORT", r.serial)
        self.assertIn("EFI stub: ERROR: boot is a directory, not a file\n"
                      "EFI stub: ERROR: Failed to load initrd: 0x8000000000000002\n"
                      "EFI stub: ERROR: efi_stub_entry() failed!\n", r.serial)
        self.assertIn("returned 0x2\n", r.serial, "EFI_INVALID_PARAMETER")


class SecureBootStateTests(DataCase):
    def test_plain_firmware_reports_disabled(self):
        r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append="console=ttyS0")
        self.assert_booted(r)
        self.assertEqual(number(r.report["bp.secure_boot_state"]), 2)

    def test_enforcing_firmware_reports_enabled(self):
        with tempfile.TemporaryDirectory() as work, tempfile.TemporaryDirectory() as esp:
            signed = signed_copy(artifact("ORVEK_BOOT_IMAGE"), work)
            os.makedirs(os.path.join(esp, "EFI", "BOOT"))
            shutil.copyfile(signed, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
            r = boot(ovmf="x64-secboot", esp=esp)
        self.assert_booted(r)
        self.assertEqual(number(r.report["bp.secure_boot_state"]), 3)
        self.assertIn("UEFI Secure Boot is enabled.", r.serial)


# A root port with a device behind it: the firmware turns on the port's bus mastering to run the device.
ROOT_PORT_WITH_DEVICE = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1", "-device", "virtio-rng-pci,bus=rp1"]


class PciBusMasterTests(DataCase):
    def bridge_commands(self, append):
        r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append=append, extra=ROOT_PORT_WITH_DEVICE)
        self.assert_booted(r)
        count = int(r.report["pci.bridge_count"])
        self.assertGreaterEqual(count, 1, r.describe())
        return [number(r.report[f"pci.bridge.{i}.command"]) for i in range(count)]

    def test_bridges_stop_mastering_before_the_kernel(self):
        for command in self.bridge_commands("console=ttyS0"):
            self.assertEqual(command & 4, 0, hex(command))

    def test_no_disable_early_pci_dma_leaves_them_as_the_firmware_set_them(self):
        commands = self.bridge_commands("console=ttyS0 efi=no_disable_early_pci_dma")
        self.assertTrue(all(command & 4 for command in commands), [hex(c) for c in commands])


# The firmware reads the ROM of the adapter it drives for its console: std VGA with the video BIOS from SeaBIOS.
STD_VGA_IDS = (0x1234, 0x1111)
STD_VGA_ROM = "/usr/share/seabios/vgabios-stdvga.bin"


class OptionRomTests(DataCase):
    def test_the_adapter_rom_reaches_the_kernel_as_a_node(self):
        with open(STD_VGA_ROM, "rb") as f:
            rom = f.read()
        r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append="console=ttyS0",
                 extra=["-vga", "none", "-device", f"VGA,romfile={STD_VGA_ROM}"])
        self.assert_booted(r)
        report = r.report
        roms = [i for i in range(int(report["setup.count"])) if number(report[f"setup.{i}.kind"]) == 3]
        self.assertEqual(len(roms), 1, r.describe())
        node = f"setup.{roms[0]}"
        self.assertEqual((number(report[f"{node}.rom.vendor"]), number(report[f"{node}.rom.devid"])), STD_VGA_IDS)
        self.assertEqual(number(report[f"{node}.rom.length"]), len(rom))
        self.assertEqual(number(report[f"{node}.len"]), len(rom) + 48)
        self.assertEqual(number(report[f"{node}.rom.crc32"]), zlib.crc32(rom))


class GraphicsTests(DataCase):
    def test_efifb_resolution_picks_the_mode(self):
        r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append="console=ttyS0 video=efifb:1024x768")
        self.assert_booted(r)
        report = r.report
        self.assertEqual(number(report["screen.video_kind"]), 0x70)
        self.assertEqual((number(report["screen.gfx_width"]), number(report["screen.gfx_height"])), (1024, 768))
        self.assertEqual(number(report["screen.gfx_stride"]), 1024 * 4)

    def test_efifb_list_shows_the_modes_and_a_key_goes_on_in_the_current_one(self):
        prompt = "Press any key to continue (or wait 10 seconds)"
        with Qemu(timeout=OVMF_TIMEOUT, ovmf="x64", memory=MEMORY, kernel=artifact("ORVEK_BOOT_IMAGE"),
                  append="console=ttyS0 video=efifb:list", monitor=True) as q:
            q.start()
            self.assertTrue(q.wait_for_serial(prompt), q.serial_text())
            time.sleep(1)
            self.assertNotIn("KREPORT", q.serial_text(), "the list waits for a key")
            q.hmp("sendkey ret")
            # The key ends the wait well before its 10 seconds run out.
            self.assertTrue(q.wait_for_serial("KREPORT report=end", timeout=6), q.serial_text())
            r = q.wait()
        self.assert_booted(r)
        self.assertIn("Available graphics modes are 0-", r.serial)
        current = re.search(r"Mode +\d+ \*.: Resolution (\d+)x(\d+)-", r.serial)
        self.assertIsNotNone(current, r.serial)
        self.assertEqual(number(r.report["screen.video_kind"]), 0x70)
        self.assertEqual((number(r.report["screen.gfx_width"]), number(r.report["screen.gfx_height"])),
                         (int(current.group(1)), int(current.group(2))))

    def test_no_adapter_no_framebuffer_and_the_boot_goes_on(self):
        r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append="console=ttyS0", extra=["-vga", "none"])
        self.assert_booted(r)
        self.assertNotEqual(number(r.report["screen.video_kind"]), 0x70)
        self.assertEqual(number(r.report["screen.gfx_width"]), 0)


class RandomSeedTests(DataCase):
    def test_each_boot_hands_over_32_fresh_bytes(self):
        hashes = []
        for _ in range(2):
            r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append="console=ttyS0", extra=["-device", "virtio-rng-pci"])
            self.assert_booted(r)
            self.assertEqual(number(r.report["efi.seed.size"]), 32, r.describe())
            hashes.append(number(r.report["efi.seed.crc32"]))
        self.assertNotEqual(hashes[0], hashes[1], "two boots handed over the same seed")
        self.assertNotEqual(hashes[0], zlib.crc32(bytes(32)), "the seed is all zero")


class EventLogTests(DataCase):
    TAG_INITRD = "9:0x8f3b22ec"
    TAG_LOAD_OPTIONS = "9:0x8f3b22ed"

    def test_the_log_holds_the_measured_initrd_and_load_options(self):
        swtpm = shutil.which("swtpm")
        if not swtpm:
            self.skipTest("swtpm is not installed")
        with tempfile.TemporaryDirectory() as work:
            state = os.path.abspath(os.path.join(work, "tpm"))
            os.makedirs(state)
            socket = os.path.join(state, "sock")
            subprocess.run([swtpm, "socket", "--tpm2", "--tpmstate", f"dir={state}",
                            "--ctrl", f"type=unixio,path={socket}", "--terminate", "--daemon"], check=True)
            initrd = os.path.join(work, "initrd")
            with open(initrd, "wb") as f:
                f.write(pattern(4096, 5))
            r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append="console=ttyS0", initrd=[initrd],
                     extra=["-chardev", f"socket,id=chrtpm,path={socket}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                            "-device", "tpm-tis,tpmdev=tpm0"])
        self.assert_booted(r)
        report = r.report
        self.assertEqual(number(report["efi.event_log.format"]), 2, r.describe())
        self.assertNotIn("efi.event_log", report, "the log's entries do not parse")
        self.assertGreater(number(report["efi.event_log.size"]), 0)
        self.assertGreaterEqual(int(report["efi.event_log.events"]), 3)
        tags = report["efi.event_log.tags"].split()
        self.assertEqual(tags.count(self.TAG_INITRD), 1, tags)
        self.assertEqual(tags.count(self.TAG_LOAD_OPTIONS), 1, tags)
        self.assertEqual(report["efi.seed"], "absent", "a seed table without an RNG")


if __name__ == "__main__":
    unittest.main()
