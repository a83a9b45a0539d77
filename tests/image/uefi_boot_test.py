"""The boot image, with the test kernel as its kernel proper, started by OVMF x64 on each UEFI road: QEMU's
-kernel (the firmware runs the PE entry), the boot manager's EFI/BOOT/BOOTX64.EFI, and Secure Boot firmware.
Each boot's kernel report is checked against what the firmware handed over: the efi_boot_block and the final
memory map it points at, the e820 table converted from that map here, where the kernel was placed, the command
line, the screen and the paging depth."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from boot_harness import EXIT_KERNEL_OK, Qemu, artifact, number, unescape

KERNEL_ALIGNMENT = 0x1000000
EFI_LOADER_CODE = 1
# EFI memory type -> e820 kind; types above 14 give no range.
E820_KIND = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7}
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
OVMF_TIMEOUT = 120
MEMORY = "512M"


def descriptors(report):
    """(type, start, pages) of each descriptor of the final memory map the kernel was handed."""
    data = bytes.fromhex(report["efi.map.hex"])
    stride = number(report["efi.descriptor_bytes"])
    return [struct.unpack_from("<I4xQ8xQ", data, i) for i in range(0, len(data) - stride + 1, stride)]


def e820_from(descs):
    """The e820 ranges of a memory map: each range merges into the one before it when the kinds match and they
    touch; dropped types do not end a range."""
    ranges = []
    for kind_of, start, pages in descs:
        if kind_of not in E820_KIND:
            continue
        kind = E820_KIND[kind_of]
        if ranges and ranges[-1][2] == kind and ranges[-1][0] + ranges[-1][1] == start:
            ranges[-1][1] += pages * 4096
        else:
            ranges.append([start, pages * 4096, kind])
    return [tuple(r) for r in ranges]


def reported_e820(report):
    count = number(report["e820.count"])
    return [tuple(int(v, 0) for v in report[f"e820.{i}"].split()) for i in range(count)]


def kernel_area_size():
    """The output area the image reserves for the kernel proper: max(output_len, kernel_total_size) rounded up
    to 2 MiB, read from the payload's size record."""
    with open(artifact("ORVEK_PAYLOAD_SIZES"), "rb") as f:
        total, _, _, output_len = struct.unpack("<QQII", f.read(24))
    return -(-max(total, output_len) // 0x200000) * 0x200000


def boot(**kwargs):
    kwargs.setdefault("ovmf", "x64")
    kwargs.setdefault("memory", MEMORY)
    with Qemu(timeout=OVMF_TIMEOUT, **kwargs) as q:
        q.start()
        return q.wait()


# The bytes of boot_params that sanitising clears: everything outside the kept ranges.
SANITISED_RANGES = [(0x054, 0x058), (0x070, 0x080), (0x0c0, 0x13c), (0x140, 0x1c0), (0x1eb, 0x1ec), (0x1ed, 0x1f1),
                    (0x26c, 0x290), (0xcd0, 0xd00), (0xeec, 0x1000)]
SECURE_BOOT_STATES = range(4)
SECURE_BOOT_DISABLED = 2
# The initrd a loader application adds to its record: 3000 bytes of a known pattern.
LOADER_INITRD = bytes((i * 7 + 3) & 0xFF for i in range(3000))


class UefiCase(unittest.TestCase):
    def assert_booted(self, r):
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertEqual(r.report.get("report"), "end", r.describe())

    def assert_handover_facts(self, r, signature="EL64"):
        """What every UEFI road hands over: the boot block (signature "EL64", "EL32" from 32-bit firmware) and
        the map it points at, the e820 table, the kernel's place and the screen."""
        report = r.report
        self.assertEqual(report["efi.signature"], signature)
        self.assertNotEqual(number(report["efi.system_table"]), 0)
        self.assertEqual(number(report["efi.descriptor_bytes"]), 48)
        memory_map = number(report["efi.memory_map"])
        self.assertEqual(number(report["efi.memmap_table"]), memory_map - 0x28,
                         "the map the block points at is the installed snapshot's")
        descs = descriptors(report)
        self.assertEqual(len(descs) * 48, number(report["efi.memory_map_size"]))

        expected = e820_from(descs)
        self.assertLessEqual(len(expected), 128, "this firmware's map merges to fewer than 128 ranges")
        self.assertEqual(reported_e820(report), expected)
        self.assertEqual(number(report["bp.mem_above_1m_kib"]), 0x8000)

        load = number(report["load"])
        self.assertEqual(load % KERNEL_ALIGNMENT, 0)
        end = load + kernel_area_size()
        holders = [d for d in descs if d[1] <= load and end <= d[1] + d[2] * 4096]
        self.assertEqual([d[0] for d in holders], [EFI_LOADER_CODE], f"kernel at {load:#x}")

        # The standard VGA's graphics output, mode 0.
        self.assertEqual(number(report["screen.video_kind"]), 0x70)
        self.assertEqual((number(report["screen.gfx_width"]), number(report["screen.gfx_height"])), (1280, 800))
        self.assertEqual(number(report["screen.gfx_bpp"]), 32)

    def assert_uncleared_record_sanitised(self, r, line, signature="EL64"):
        """A boot through a loader application's "handover-sectors" mode: its record started as the image
        file's first sectors and was never cleared. The stub sanitised it before reading any field, so the
        kernel proper sees what the loader set and the image's header, zero elsewhere, and the Secure Boot state
        the firmware gives."""
        loader = r.loader_report
        # The record as the loader handed it over: the file's header bytes in the flag, the Secure Boot state and
        # the high halves, none of which the loader set.
        self.assertNotEqual(number(loader["record.uncleared_flag"]), 0, r.describe())
        self.assertNotIn(number(loader["record.secure_boot_state"]), SECURE_BOOT_STATES)
        self.assertNotEqual([number(v) for v in loader["record.high_halves"].split()], [0, 0, 0])

        self.assert_booted(r)
        self.assert_handover_facts(r, signature)
        report = r.report
        self.assertEqual(number(report["boot_params"]), number(loader["handover_params"]))
        bp = r.boot_params()
        for start, end in SANITISED_RANGES:
            self.assertEqual(bp[start:end], bytes(end - start), f"bytes {start:#x}..{end:#x}")
        # What the loader set, and the image's header, stay; the command line was read where the loader put it.
        self.assertEqual(number(report["hdr.loader_id"]), 0xE1)
        self.assertEqual(number(report["hdr.header_magic"]), 0x53726448)
        self.assertEqual(unescape(report["cmdline"]), line.encode())
        self.assertEqual(number(report["initrd.addr"]), number(loader["initrd_addr"]))
        self.assertEqual(number(report["initrd.size"]), len(LOADER_INITRD))
        self.assertEqual(number(report["initrd.crc32"]), zlib.crc32(LOADER_INITRD))
        # A state that is none of the defined ones is asked of the firmware (plain variable store: disabled).
        self.assertEqual(number(report["bp.secure_boot_state"]), SECURE_BOOT_DISABLED)



class PeEntryTests(UefiCase):
    def test_kernel_option_boots_through_the_pe_entry(self):
        # ASCII only: OVMF widens each byte of QEMU's -append text to one UTF-16 unit.
        line = 'console=ttyS0 quoted="a b" tail=~x'
        with tempfile.TemporaryDirectory() as work:
            initrd = os.path.join(work, "initrd")
            with open(initrd, "wb") as f:
                f.write(bytes(range(256)) * 300)
            r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append=line, initrd=[initrd])
        self.assert_booted(r)
        self.assert_handover_facts(r)
        report = r.report
        # The firmware offers the -initrd file on the initrd media device path and names it in the options.
        self.assertEqual(number(report["initrd.size"]), 256 * 300)
        self.assertNotEqual(number(report["initrd.addr"]), 0)
        line += " initrd=initrd"
        # The PE entry's own record: the fields it sets and a header otherwise left zero.
        self.assertEqual(number(report["hdr.loader_id"]), 0x21)
        self.assertEqual(number(report["hdr.header_magic"]), 0)
        self.assertEqual(number(report["hdr.initrd_limit"]), 0x7fffffff)
        self.assertEqual(number(report["hdr.video_mode_request"]), 0xffff)
        self.assertEqual(unescape(report["cmdline"]), line.encode())
        self.assertEqual(number(report["paging.levels"]), 4)


class PagingDepthTests(UefiCase):
    def test_depth_follows_the_processor_and_no5lvl(self):
        for line, levels in (("", 5), ("no5lvl", 4)):
            with self.subTest(line=line):
                r = boot(kernel=artifact("ORVEK_BOOT_IMAGE"), append=line, cpu="max")
                self.assert_booted(r)
                self.assertEqual(number(r.report["paging.levels"]), levels)
                self.assertEqual(number(r.report["la57"]), levels == 5)


class BootManagerTests(UefiCase):
    def test_bootx64_on_an_esp_boots_with_an_empty_command_line(self):
        with tempfile.TemporaryDirectory() as esp:
            os.makedirs(os.path.join(esp, "EFI", "BOOT"))
            shutil.copyfile(artifact("ORVEK_BOOT_IMAGE"), os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
            r = boot(esp=esp)
        self.assert_booted(r)
        self.assert_handover_facts(r)
        self.assertEqual(number(r.report["hdr.loader_id"]), 0x21)
        self.assertEqual(r.report.get("cmdline"), "")


def signed_copy(image, directory):
    """The image signed with the snakeoil key that OVMF's snakeoil variable store trusts."""
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", key], check=True,
                   capture_output=True)
    signed = os.path.join(directory, "signed.efi")
    subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, image], check=True,
                   capture_output=True)
    return signed


class SecureBootTests(UefiCase):
    def boot_from_esp(self, image):
        with tempfile.TemporaryDirectory() as esp:
            os.makedirs(os.path.join(esp, "EFI", "BOOT"))
            shutil.copyfile(image, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
            return boot(ovmf="x64-secboot", esp=esp)

    def test_signed_image_boots_and_unsigned_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            signed = signed_copy(artifact("ORVEK_BOOT_IMAGE"), work)
            with open(signed, "rb") as f:
                size = len(f.read())
            self.assertGreater(size, os.path.getsize(artifact("ORVEK_BOOT_IMAGE")), "the signature follows the file")
            r = self.boot_from_esp(signed)
            self.assert_booted(r)
            self.assert_handover_facts(r)

        # The boot manager reports the refusal and moves on to options that do not end the run.
        with tempfile.TemporaryDirectory() as esp:
            os.makedirs(os.path.join(esp, "EFI", "BOOT"))
            shutil.copyfile(artifact("ORVEK_BOOT_IMAGE"), os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
            with Qemu(timeout=OVMF_TIMEOUT, ovmf="x64-secboot", memory=MEMORY, esp=esp) as q:
                q.start()
                refused = q.wait_for_serial("No bootable option or device was found")
                serial = q.serial_text()
        self.assertTrue(refused, serial[-2000:])
        self.assertRegex(serial, r'failed to load Boot\d+ "UEFI Misc Device" .*: Access Denied')
        self.assertNotIn("KREPORT", serial)

    def test_kernel_option_falls_back_to_the_64bit_handover(self):
        line = "console=ttyS0 handover"
        r = boot(ovmf="x64-secboot", kernel=artifact("ORVEK_BOOT_IMAGE"), append=line)
        self.assert_booted(r)
        self.assert_handover_facts(r)
        report = r.report
        # The loader's own record: QEMU's loader took the image's header into it and named itself.
        self.assertEqual(number(report["hdr.header_magic"]), 0x53726448)
        self.assertNotEqual(number(report["hdr.loader_id"]), 0x21)
        self.assertEqual(unescape(report["cmdline"]), line.encode())


class LoaderApplicationTests(UefiCase):
    def boot_with_loader(self, config):
        """The x64 loader application from an ESP, with its configuration line, loading the image beside it."""
        with tempfile.TemporaryDirectory() as esp:
            os.makedirs(os.path.join(esp, "EFI", "BOOT"))
            shutil.copyfile(artifact("ORVEK_X64_LOADER"), os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
            shutil.copyfile(artifact("ORVEK_BOOT_IMAGE"), os.path.join(esp, "orvek.efi"))
            with open(os.path.join(esp, "orvek-loader.txt"), "w") as f:
                f.write(config + "\n")
            return boot(esp=esp)

    def test_handover64_from_our_loader_passes_its_record_through(self):
        line = "console=ttyS0 from=x64-loader"
        r = self.boot_with_loader("handover " + line)
        self.assert_booted(r)
        self.assert_handover_facts(r)
        report, loader = r.report, r.loader_report
        self.assertEqual(number(loader["load_image"]), 0)
        self.assertEqual(number(report["boot_params"]), number(loader["handover_params"]))
        self.assertEqual(number(report["hdr.loader_id"]), 0xE1)
        self.assertEqual(number(report["hdr.header_magic"]), 0x53726448)
        self.assertEqual(unescape(report["cmdline"]), line.encode())
        # No initrd device path on this road: the loader's own initrd passes through.
        self.assertEqual(number(report["initrd.addr"]), number(loader["initrd_addr"]))
        self.assertEqual(number(report["initrd.size"]), 3000)

    def test_record_filled_with_the_images_first_sectors_is_sanitised_before_use(self):
        line = "console=ttyS0 from=x64-loader-sectors"
        self.assert_uncleared_record_sanitised(self.boot_with_loader("handover-sectors " + line), line)


# The shell runs the image and shows the status it returned, then writes 16 to the exit device (QEMU exits 33).
SHELL_STARTUP = "fs0:\r\norvek.efi\r\necho returned %lasterror%\r\nmm F4 10 -IO -w 1 -n\r\n"


class FailureTests(UefiCase):
    def test_damaged_payload_ends_in_exit_with_the_stubs_messages(self):
        with open(artifact("ORVEK_BOOT_IMAGE"), "rb") as f:
            image = bytearray(f.read())
        setup_size = (image[0x1F1] + 1) * 512
        payload = setup_size + struct.unpack_from("<I", image, 0x248)[0]
        image[payload + 12] ^= 0x01  # inside the first block's CRC
        with tempfile.TemporaryDirectory() as esp:
            with open(os.path.join(esp, "orvek.efi"), "wb") as f:
                f.write(image)
            with open(os.path.join(esp, "startup.nsh"), "w") as f:
                f.write(SHELL_STARTUP)
            r = boot(esp=esp)
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertNotIn("KREPORT", r.serial)
        self.assertIn("EFI stub: WARNING: Decompression failed: Data integrity error when decompressing.\n"
                      "EFI stub: ERROR: Failed to decompress kernel\n"
                      "EFI stub: ERROR: efi_stub_entry() failed!\n", r.serial)
        self.assertIn("returned 0x1\n", r.serial, "EFI_LOAD_ERROR")


if __name__ == "__main__":
    unittest.main()
