"""Boots that must stop with a message, or at least halt, instead of faulting: an image file cut short (on QEMU's
loader through the real-mode setup, and through the test loader at both direct entries), and a machine with
less memory than the moved image needs. The image is the BIOS road image: the setup and the test kernel."""
import os
import struct
import subprocess
import tempfile
import time
import unittest

from boot_harness import EXIT_KERNEL_OK, Qemu, artifact, boot_image, loader_append, run_qemu

EARLY_CONSOLE = "earlyprintk=serial,ttyS0,115200"
TRUNCATED = "Boot image is truncated: the loader did not load it whole."
KERNEL_LINK_BASE = 0x1000000
MIB = 0x100000
# Cuts from the end of the file: .data alone, then more and more of the code and the payload. The largest
# leaves the heads and a little of the payload.
CUTS = (512, 1024, 4096, 16384, 32768)


def part_symbol(name):
    """A symbol's offset in the protected-mode part (its link is at 0)."""
    out = subprocess.run(["nm", artifact("ORVEK_BIOS_ROAD_PART")], check=True, capture_output=True, text=True)
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == name:
            return int(fields[0], 16)
    raise KeyError(name)


def screen_text(q):
    """The VGA text screen's characters, read from guest memory through the monitor."""
    path = os.path.join(q.workdir, "screen.bin")
    q.hmp(f"pmemsave 0xb8000 4000 \"{path}\"")
    with open(path, "rb") as f:
        return f.read()[::2].decode("latin-1")


def halted(q, timeout=5):
    """Whether the processor reaches HLT within timeout seconds: under load the BIOS may still be drawing the
    message's last characters when the serial line has it whole."""
    deadline = time.monotonic() + timeout
    while True:
        registers = q.hmp("info registers")
        if "HLT=1" in registers or time.monotonic() > deadline:
            return "HLT=1" in registers
        time.sleep(0.1)


class ImageCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(artifact("ORVEK_BIOS_ROAD_IMAGE"), "rb") as f:
            cls.image = f.read()

    def file_with(self, data):
        f = tempfile.NamedTemporaryFile(suffix=".img", delete=False)
        self.addCleanup(os.unlink, f.name)
        f.write(data)
        f.close()
        return f.name

    def cut(self, size):
        return self.file_with(self.image[:-size])


class TruncatedImageTests(ImageCase):
    def test_the_setup_says_so_on_screen_and_serial_port_and_halts(self):
        for size in CUTS:
            with self.subTest(cut=size), Qemu(kernel=self.cut(size), append=EARLY_CONSOLE, monitor=True,
                                              timeout=30) as q:
                q.start()
                self.assertTrue(q.wait_for_serial(TRUNCATED, timeout=20), q.serial_text())
                self.assertTrue(halted(q), q.hmp("info registers"))
                self.assertIn(TRUNCATED, screen_text(q))
                self.assertIsNone(q.process.poll(), "the machine stays halted")

    def test_an_appended_signature_leaves_the_image_whole(self):
        # A signature lands after the file's last byte; the load marker stays where the header says.
        r = run_qemu(kernel=self.file_with(self.image + os.urandom(2048)), append=EARLY_CONSOLE)
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())

    def assert_halted_in(self, options, symbol, size):
        halt = 0x100000 + part_symbol(symbol)  # the test loader puts the part at 1 MiB
        with Qemu(kernel=artifact("ORVEK_TEST_LOADER"), initrd=[self.cut(size)],
                  append=loader_append("mode=image " + options, EARLY_CONSOLE), monitor=True, timeout=30) as q:
            q.start()
            self.assertTrue(q.wait_for_serial("LREPORT", timeout=20), q.serial_text())
            time.sleep(1)
            self.assertIsNone(q.process.poll(), "a fault ended the run:\n" + q.serial_text())
            registers = q.hmp("info registers")
            self.assertIn("HLT=1", registers)
            pointer = registers.split("RIP=" if "RIP=" in registers else "EIP=", 1)[1].split()[0]
            self.assertIn(int(pointer, 16) - halt, range(0, 4), registers)

    def test_the_32_bit_entry_halts_before_it_loads_the_missing_descriptor_table(self):
        for size in (512, 32768):
            with self.subTest(cut=size):
                self.assert_halted_in("entry=32", "truncated_image_halt32", size)

    def test_the_64_bit_entry_halts_before_it_loads_the_missing_descriptor_table(self):
        self.assert_halted_in("entry=64", "truncated_image_halt64", 512)


class MemoryTests(ImageCase):
    def needed_end(self):
        """The end of the moved image: relocation target (16 MiB for a load at 1 MiB) + inplace_size."""
        return KERNEL_LINK_BASE + struct.unpack_from("<I", self.image, 0x260)[0]

    def test_too_little_memory_is_named_before_anything_is_written_there(self):
        end = self.needed_end()
        below = end // MIB  # whole MiB below the end: the top of RAM falls short of it
        with Qemu(kernel=self.file_with(self.image), append=EARLY_CONSOLE, memory=f"{below}M",
                  timeout=30) as q:
            q.start()
            expected = (f"Not enough memory to boot: the image needs RAM from 0x{KERNEL_LINK_BASE:08x} "
                        f"to 0x{end - 1:08x}, and has none at 0x")
            self.assertTrue(q.wait_for_serial(expected, timeout=20), q.serial_text())
            missing = int(q.serial_text().split(expected, 1)[1][:8], 16)
            self.assertIn(missing, range(KERNEL_LINK_BASE, below * MIB + 1))

    def test_just_enough_memory_boots(self):
        above = -(-self.needed_end() // MIB) + 1  # one MiB over, for the firmware's tables at the top
        r = run_qemu(kernel=self.file_with(self.image), append=EARLY_CONSOLE, memory=f"{above}M")
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())


if __name__ == "__main__":
    unittest.main()
