"""The BIOS road under SeaBIOS: QEMU's own boot-protocol loader (-kernel) starts the image with the real-mode
setup in front, and the test kernel reports the boot_params the setup filled (as the decompressor hands them
on): the memory map and sizes, the serial mirror, the video paths of the std VGA, Cirrus and no-VGA machines,
the interactive menu driven through the monitor, and the CPU check's refusals. The machine state at the jump
to the 32-bit head is read by a small probe program that stands in for the protected-mode part."""
import os
import re
import struct
import tempfile
import time
import unittest

from boot_harness import DIRTY_WORD, EXIT_KERNEL_OK, Qemu, artifact, run_qemu
from elf_symbols import symbols
from offsets_header import read_offsets_header

EXIT_PROBE_OK = 99  # the probe program writes 0x31 to isa-debug-exit
SETUP_SEGMENT = 0x1000  # where QEMU's loader puts the real-mode part
SETUP_ENTRY_OFFSET = 0x200  # where in it QEMU's loader jumps (CS:IP 0x1020:0000)
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
ENTRY_PROMPT = 'Enter a video mode or "scan" to scan for additional modes: '
ENTRY_FIELDS = ("eax ebx ecx edx esi edi ebp esp eflags cs ds es fs gs ss tr ldtr gdt_base gdt_limit "
                "idt_base idt_limit cr0").split()


def setup_symbol(name):
    return symbols(artifact("ORVEK_REALMODE_SETUP_ELF"))[name]


def layout_constant(name):
    return read_offsets_header(artifact("ORVEK_OFFSETS_HEADER"))[name]


class Probe:
    """What a boot reported: the raw boot_params (from the test kernel's report, or the probe program's), and
    the entry registers when the probe program ran."""

    def __init__(self, result):
        self.result = result
        self.entry = {}
        self.stack_low = None
        self.bp = bytes.fromhex(result.report["bp.hex"]) if "bp.hex" in result.report else b""
        for line in result.serial.splitlines():
            if line.startswith("STACKLOW "):
                self.stack_low = int(line.split()[1], 16)
            elif line.startswith("ENTRY "):
                self.entry = dict(zip(ENTRY_FIELDS, (int(w, 16) for w in line.split()[1:])))
            elif line.startswith("BOOTPARAMS "):
                self.bp = bytes.fromhex(line.split()[1])

    def u8(self, offset):
        return self.bp[offset]

    def u16(self, offset):
        return struct.unpack_from("<H", self.bp, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.bp, offset)[0]

    # screen_info
    def video_mode(self): return self.u8(0x06)
    def text_cols(self): return self.u8(0x07)
    def text_rows(self): return self.u8(0x0e)
    def video_kind(self): return self.u8(0x0f)
    def font_height(self): return self.u16(0x10)
    def video_mode_request(self): return self.u16(0x1fa)
    def edid(self): return self.bp[0x140:0x1c0]

    def e820(self):
        return [struct.unpack_from("<QQI", self.bp, 0x2d0 + 20 * i) for i in range(self.u8(0x1e8))]


def probe_boot(append="", cpu="qemu64", extra=(), test=None):
    """A boot of the setup in front of the probe program."""
    result = run_qemu(kernel=artifact("ORVEK_REALMODE_PROBE_IMAGE"), append=append, cpu=cpu, extra=extra,
                      timeout=20)
    if test is not None:
        test.assertEqual(result.status, EXIT_PROBE_OK, result.describe())
    return Probe(result)


def road_boot(append="", cpu="qemu64", extra=(), test=None):
    """A boot of the image with the test kernel, through the setup."""
    result = run_qemu(kernel=artifact("ORVEK_BIOS_ROAD_IMAGE"), append=append, cpu=cpu, extra=extra,
                      timeout=30)
    if test is not None:
        test.assertEqual(result.status, EXIT_KERNEL_OK, result.describe())
    return Probe(result)


def boot_disk(part, ss, sp):
    """A disk that starts a real-mode part the way a loader with a stack of its own may: its first sector reads
    the part (the sectors after it) to SETUP_SEGMENT:0 through the BIOS, sets DS = ES = the setup segment and
    SS:SP as given, and jumps to offset 0x200. Firmware start-up clears low memory, so the part cannot be
    placed there beforehand."""
    sectors = len(part) // 512
    packet_at = 0x7c00 + 0x30
    code = (b"\x31\xc0\x8e\xd8"                                           # xor ax, ax; mov ds, ax
            + b"\xbe" + struct.pack("<H", packet_at) + b"\xb4\x42\xcd\x13"  # mov si, ...; mov ah, 42h; int 13h
            + b"\xfa"                                                       # cli
            + b"\xb8" + struct.pack("<H", SETUP_SEGMENT) + b"\x8e\xd8\x8e\xc0"  # mov ax, ...; mov ds, ax; mov es, ax
            + b"\xb8" + struct.pack("<H", ss) + b"\x8e\xd0"                  # mov ax, ...; mov ss, ax
            + b"\xbc" + struct.pack("<H", sp)                                # mov sp, ...
            + b"\xea" + struct.pack("<HH", 0, SETUP_SEGMENT + 0x20))         # jmp SETUP_SEGMENT + 0x20:0
    assert len(code) <= packet_at - 0x7c00
    packet = struct.pack("<BBHHHQ", 0x10, 0, sectors, 0, SETUP_SEGMENT, 1)  # extended read from sector 1
    sector = code.ljust(packet_at - 0x7c00, b"\0") + packet
    return sector.ljust(510, b"\0") + b"\x55\xaa" + part


def sector_boot(ss, sp, heap_end=None, test=None):
    """A boot of the setup in front of the probe program, started from a boot disk instead of QEMU's loader:
    the probe image's real-mode part on the disk, with the header fields a loader writes, and its
    protected-mode part placed at 1 MiB before the firmware runs. heap_end None leaves the heap-end flag
    clear."""
    c = read_offsets_header(artifact("ORVEK_OFFSETS_HEADER"))
    with open(artifact("ORVEK_REALMODE_PROBE_IMAGE"), "rb") as f:
        image = f.read()
    split = (image[c["BP_setup_sector_count"]] + 1) * 512
    part = bytearray(image[:split])
    part[c["BP_loader_id"]] = 0xff
    if heap_end is not None:
        part[c["BP_loader_flags"]] |= 0x80
        struct.pack_into("<H", part, c["BP_setup_heap_end"], heap_end)
    with tempfile.TemporaryDirectory() as d:
        disk, protected = os.path.join(d, "disk.img"), os.path.join(d, "protected.bin")
        with open(disk, "wb") as f:
            f.write(boot_disk(bytes(part), ss, sp))
        with open(protected, "wb") as f:
            f.write(image[split:])
        result = run_qemu(drives=[f"if=ide,format=raw,file={disk}"], loaders=[(protected, 0x100000)], timeout=20)
    if test is not None:
        test.assertEqual(result.status, EXIT_PROBE_OK, result.describe())
    return Probe(result)


class MachineStateTests(unittest.TestCase):
    def test_the_32bit_entry_gets_what_the_switch_promises(self):
        p = probe_boot("earlyprintk=serial", test=self)
        e = p.entry
        self.assertEqual(e["eax"], 0x100000)  # entry32_address
        self.assertEqual(e["esi"], SETUP_SEGMENT * 16 + setup_symbol("setup_boot_params"))
        for reg in ("ebx", "ecx", "edx", "edi", "ebp"):
            self.assertEqual(e[reg], 0, reg)
        self.assertEqual(e["cs"], 0x10)
        for seg in ("ds", "es", "fs", "gs", "ss"):
            self.assertEqual(e[seg], 0x18, seg)
        self.assertEqual((e["tr"], e["ldtr"]), (0x20, 0))
        self.assertEqual(e["gdt_base"], SETUP_SEGMENT * 16 + setup_symbol("setup_gdt_table"))
        self.assertEqual(e["gdt_limit"], 0x27)
        self.assertEqual((e["idt_base"], e["idt_limit"]), (0, 0))
        self.assertEqual(e["eflags"] & 0x200, 0, "interrupts must be off")
        self.assertEqual(e["cr0"] & 0x80000001, 1, "protected mode, paging off")
        # The stack pointer is the setup's stack, by its linear address: QEMU's loader gave SP 0xfff0.
        self.assertTrue(SETUP_SEGMENT * 16 + 0xf000 < e["esp"] <= SETUP_SEGMENT * 16 + 0xfff0, hex(e["esp"]))

    def test_the_setup_stack_from_the_loaders_segments(self):
        # The 32-bit entry gets the setup's stack by its linear address, less what the calls down to the switch
        # pushed: a loader stack of SP 0xfff0 in the setup segment tells how much that is.
        reference = sector_boot(SETUP_SEGMENT, 0xfff0, heap_end=0xfe00, test=self)
        pushed = SETUP_SEGMENT * 16 + 0xfff0 - reference.entry["esp"]
        self.assertTrue(0 < pushed < 0x100, hex(pushed))
        own_end = setup_symbol("setup_bss_end")
        cases = [
            # (SS, SP, heap end or None for a loader that gives none, stack top the setup must choose)
            (SETUP_SEGMENT, 0x8002, 0xfe00, 0x8000),  # SS = DS: the loader's SP, aligned down
            (SETUP_SEGMENT, 0x0000, 0xfe00, 0xfffc),  # ... and SP 0 is the top of the segment
            (0x0000, 0x7c00, 0x9001, 0x9400),         # SS != DS: the raw heap end plus the stack, aligned down
            (0x0000, 0x7c00, 0xfc00, 0xfffc),         # the sum is 64 KiB exactly
            (0x0000, 0x7c00, 0xfd00, 0xfffc),         # the sum carries past 64 KiB
            (0x0000, 0x7c00, None, (own_end + 0x400) & ~3),  # no heap end: above the setup's own storage
        ]
        for ss, sp, heap_end, top in cases:
            with self.subTest(ss=hex(ss), sp=hex(sp), heap_end=heap_end and hex(heap_end)):
                p = sector_boot(ss, sp, heap_end, test=self)
                self.assertEqual(p.entry["esp"], SETUP_SEGMENT * 16 + top - pushed, hex(p.entry["esp"]))

    def test_the_loader_header_reaches_the_record(self):
        p = probe_boot("earlyprintk=serial", test=self)
        self.assertEqual(p.bp[0x202:0x206], b"HdrS")
        self.assertEqual(p.u8(0x210), 0xb0)              # loader_id as QEMU writes it
        self.assertEqual(p.u8(0x211) & 0x81, 0x81)      # loaded high, heap end valid
        self.assertEqual(p.u16(0x224), 0xfe00)           # setup_heap_end from the loader
        self.assertEqual(p.u32(0x228), 0x20000)          # cmdline_addr_lo
        self.assertEqual(p.u32(0x214), 0x100000)


    def test_the_deepest_paths_stay_within_the_setup_stack(self):
        # QEMU's loader starts the setup with SP 0xfff0; memory below it is zero until the setup uses it.
        top = SETUP_SEGMENT * 16 + 0xfff0
        depths = {}
        for append in ("earlyprintk=serial debug", "earlyprintk=serial vga=0x318"):
            depths[append] = top - probe_boot(append, test=self).stack_low
        with Qemu(kernel=artifact("ORVEK_REALMODE_PROBE_IMAGE"), append="earlyprintk=serial vga=ask",
                  monitor=True, timeout=60) as q:
            q.start()
            self.assertTrue(q.wait_for_serial(PROMPT, 20), q.serial_text())
            time.sleep(0.5)
            send_text(q, "\r")
            self.assertTrue(q.wait_for_serial(ENTRY_PROMPT, 20), q.serial_text())
            send_text(q, "scan\r")  # the BIOS card's probe, then the listing again
            self.assertTrue(q.wait_for_serial(ENTRY_PROMPT + "scan\n", 20), q.serial_text())
            time.sleep(1)
            send_text(q, "318\r")
            p = Probe(q.wait())
            self.assertEqual(p.result.status, EXIT_PROBE_OK, p.result.describe())
            depths["menu, scan and a VESA mode"] = top - p.stack_low
        for path, depth in depths.items():
            self.assertLessEqual(depth, layout_constant("SETUP_STACK_SIZE"), f"{path}: {depth} bytes of stack")
        print("stack depth:", {k: v for k, v in depths.items()})

    def test_a_part_without_its_signature_stops_with_the_message_on_screen(self):
        with open(artifact("ORVEK_REALMODE_PROBE_IMAGE"), "rb") as f:
            image = bytearray(f.read())
        at = setup_symbol("setup_signature")
        self.assertEqual(struct.unpack_from("<I", image, at)[0], layout_constant("SETUP_SIGNATURE"))
        image[at] ^= 0xff
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "unsigned.img")
            with open(path, "wb") as f:
                f.write(image)
            with Qemu(kernel=path, append="earlyprintk=serial debug", monitor=True, timeout=20) as q:
                q.start()
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    rows = screen_text(q)
                    if any("No setup signature found..." in r for r in rows):
                        break
                    time.sleep(0.2)
                self.assertTrue(any(r.startswith("No setup signature found...") for r in rows), rows)
                self.assertIsNone(q.process.poll(), "the setup halts for good")
                # Nothing else: no serial mirror was set up, no line of the main sequence ran.
                self.assertEqual(q.serial_text(), "")


class MemoryTests(unittest.TestCase):
    def test_memory_sizes_and_map_as_seabios_gives_them(self):
        p = road_boot("earlyprintk=serial", test=self)
        e820 = p.e820()
        self.assertEqual(len(e820), 7)
        self.assertEqual(e820[0], (0, 0x9fc00, 1))
        self.assertEqual(e820[3], (0x100000, 512 * 1024 * 1024 - 0x100000 - 0x20000, 1))
        self.assertEqual(p.u32(0x1e0), 0x3c00 + 0x1efe * 64)  # mem_above_1m_kib from E801h
        self.assertEqual(p.u16(0x02), 0xfc00)                 # ext_mem_kib from 88h
        self.assertEqual(p.u8(0x1eb), 0)                      # keyboard_flags: nothing held
        # E980h is unsupported (carry set), and what the BIOS left is stored all the same: EDX as passed.
        self.assertEqual(p.u32(0x60 + 12), 0x47534943)


class DirtyMemoryTests(unittest.TestCase):
    def test_the_zeroed_storage_is_cleared_in_a_segment_left_dirty(self):
        # The setup's segment as a warm reboot would leave it (SeaBIOS clears low memory when it starts, so
        # the pattern goes in afterwards): the machine is held where QEMU's loader jumps into the setup, and
        # everything behind the setup's initialised data up to the stack is overwritten with a pattern. After
        # the boot no word of the zeroed storage may hold it; a stretch of the heap that the setup never
        # reaches shows that it was there.
        base = SETUP_SEGMENT * 16
        start, end = setup_symbol("setup_bss_start"), setup_symbol("setup_bss_end")
        storage = f"{base + start:#x}+{end - start:#x}"
        unused_heap = f"{base + 0xc000:#x}+0x1000"
        pattern = struct.pack("<Q", DIRTY_WORD) * ((0xf000 - start) // 8)
        with Qemu(kernel=artifact("ORVEK_BIOS_ROAD_IMAGE"), gdb=True,
                  append=f"earlyprintk=serial kword={DIRTY_WORD:#x} kdirty={storage},{unused_heap}") as q:
            q.start()
            q.stop_at(base + SETUP_ENTRY_OFFSET, [(base + start, pattern)])
            r = q.wait()
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertEqual(r.get(f"dirty.{storage}"), 0)
        self.assertGreater(r.get(f"dirty.{unused_heap}"), 0)


class ConsoleTests(unittest.TestCase):
    def test_setup_lines_on_com1_come_before_the_decompressors(self):
        cases = [
            ("earlyprintk=serial debug", True),
            ("console=uart8250,io,0x3f8,115200 debug", True),
            ("earlyprintk=serial,ttyS0,115200 quiet", False),
            ("debug", False),  # no serial mirror: the line goes to the screen only
        ]
        for append, line_on_serial in cases:
            with self.subTest(append=append):
                p = road_boot(append, test=self)
                lines = p.result.serial.splitlines()
                self.assertEqual("early console in setup code" in lines, line_on_serial, p.result.serial[:200])
                if line_on_serial:
                    self.assertLess(lines.index("early console in setup code"),
                                    next(i for i, l in enumerate(lines) if l.startswith("Decompressing")))


class VideoTests(unittest.TestCase):
    def test_std_vga_text_mode_and_edid(self):
        p = road_boot("earlyprintk=serial", test=self)
        self.assertEqual((p.video_mode(), p.text_cols(), p.text_rows()), (3, 80, 25))
        self.assertEqual(p.video_kind(), 0x01)  # VGA text
        self.assertEqual(p.font_height(), 16)
        self.assertEqual(p.edid()[:8], bytes([0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0]))
        self.assertEqual(p.video_mode_request(), 0xffff)

    def test_without_edid_the_block_keeps_its_fill(self):
        p = road_boot("earlyprintk=serial", extra=["-vga", "none", "-device", "VGA,edid=off"], test=self)
        self.assertEqual(p.edid(), bytes([0x13]) * 128)
        self.assertEqual(p.text_rows(), 25)

    def test_requests_set_text_modes_and_are_written_back(self):
        for append, rows, request in [("vga=ext", 50, 0xfffe), ("vga=normal", 25, 0xffff),
                                      ("vga=0x0f02", 43, 0x0f02)]:
            with self.subTest(append=append):
                p = road_boot("earlyprintk=serial " + append, test=self)
                self.assertEqual(p.text_rows(), rows)
                self.assertEqual(p.video_mode_request(), request)

    def test_cirrus_sets_an_8bit_vesa_mode_with_a_6bit_dac(self):
        p = road_boot("earlyprintk=serial vga=0x301", extra=["-vga", "cirrus"], test=self)
        si = p.bp[:0x40]
        self.assertEqual(p.video_kind(), 0x23)
        self.assertEqual(struct.unpack_from("<HHH", si, 0x12), (640, 480, 8))
        self.assertEqual(struct.unpack_from("<H", si, 0x24)[0], 640)
        self.assertNotEqual(struct.unpack_from("<I", si, 0x18)[0], 0)
        self.assertEqual(si[0x26:0x2e], bytes([6, 0, 6, 0, 6, 0, 6, 0]))
        self.assertEqual(p.edid(), bytes([0x13]) * 128)
        self.assertEqual(p.video_mode_request(), 0x301)

    def test_without_a_video_bios_the_setup_still_reaches_the_kernel(self):
        p = road_boot("earlyprintk=serial", extra=["-vga", "none"], test=self)
        self.assertEqual(p.edid(), bytes([0x13]) * 128)
        self.assertEqual(p.video_kind(), 0)
        self.assertEqual(p.video_mode_request(), 0xffff)


def screen_text(q):
    """The 80x25 text screen, read through the monitor from VGA memory."""
    out = q.hmp("xp /4000xb 0xb8000")
    data = bytes(int(b, 16) for line in out.splitlines() for b in line.split(":", 1)[1].split())
    chars = data[0::2].decode("latin-1")
    return [chars[i:i + 80] for i in range(0, 2000, 80)]


def send_text(q, text):
    names = {"\r": "ret", " ": "spc"}
    for ch in text:
        q.hmp("sendkey " + names.get(ch, ch))
        time.sleep(0.05)


class MenuTests(unittest.TestCase):
    def menu(self, append, extra=()):
        q = Qemu(kernel=artifact("ORVEK_BIOS_ROAD_IMAGE"), append="earlyprintk=serial " + append,
                 monitor=True, extra=extra, timeout=60)
        q.start()
        self.addCleanup(q.__exit__)
        self.assertTrue(q.wait_for_serial(PROMPT, 20), q.serial_text())
        time.sleep(0.5)  # past the flush of keys typed ahead
        return q

    def listing(self, q):
        send_text(q, "\r")
        self.assertTrue(q.wait_for_serial(ENTRY_PROMPT, 20), q.serial_text())
        return q.serial_text()

    def test_a_text_mode_chosen_by_its_menu_character(self):
        q = self.menu("vga=ask")
        text = self.listing(q)
        self.assertIn("Mode: Resolution:  Type: ", text)
        char = re.search(r"(\S) F01   80x50      VGA", text).group(1)
        self.assertTrue(any(row.startswith(ENTRY_PROMPT.strip()) for row in screen_text(q)), screen_text(q))
        send_text(q, char + "\r")
        p = Probe(q.wait())
        self.assertEqual(p.result.status, EXIT_KERNEL_OK, p.result.describe())
        self.assertEqual(p.text_rows(), 50)
        self.assertEqual(p.video_mode_request(), int(char, 36))

    def test_a_vesa_mode_chosen_by_its_number(self):
        q = self.menu("vga=ask")
        text = self.listing(q)
        mode = re.search(r"\S (3[0-9A-F]{2})  800x600x32\s+VESA", text).group(1)
        send_text(q, mode.lower() + "\r")
        p = Probe(q.wait())
        self.assertEqual(p.result.status, EXIT_KERNEL_OK, p.result.describe())
        si = p.bp[:0x40]
        self.assertEqual(p.video_kind(), 0x23)
        self.assertEqual(struct.unpack_from("<HHH", si, 0x12), (800, 600, 32))
        self.assertEqual(struct.unpack_from("<H", si, 0x24)[0], 3200)       # stride
        self.assertEqual(struct.unpack_from("<I", si, 0x18)[0], 0xfd000000)  # framebuffer of the std VGA
        self.assertEqual(si[0x26:0x2e], bytes([8, 16, 8, 8, 8, 0, 8, 24]))
        self.assertEqual(p.video_mode_request(), int(mode, 16))

    def test_an_undefined_number_reports_and_offers_the_menu(self):
        q = self.menu("vga=0x999")
        self.assertIn("Undefined video mode number: 999\n" + PROMPT, q.serial_text())
        send_text(q, " ")
        p = Probe(q.wait())
        self.assertEqual(p.result.status, EXIT_KERNEL_OK, p.result.describe())
        self.assertEqual(p.video_mode_request(), 0x0f04)
        self.assertEqual(p.text_rows(), 25)


class CpuTests(unittest.TestCase):
    def refused(self, cpu):
        last = "Unable to boot - please use a kernel appropriate for your CPU.\n"
        with Qemu(kernel=artifact("ORVEK_BIOS_ROAD_IMAGE"), append="earlyprintk=serial", cpu=cpu,
                  timeout=20) as q:
            q.start()
            self.assertTrue(q.wait_for_serial(last, 15), q.serial_text())
            time.sleep(0.5)
            self.assertIsNone(q.process.poll(), "the setup halts for good, it does not reset or exit")
            serial = q.serial_text()
        self.assertNotIn("extract_kernel", serial)
        self.assertNotIn("KREPORT", serial)
        self.assertTrue(serial.endswith(last), serial)
        return serial

    def test_a_32bit_processor_is_refused_by_level(self):
        self.assertIn("This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n",
                      self.refused("qemu32"))

    def test_missing_features_are_named(self):
        self.assertIn("This kernel requires the following features not present on the CPU:\npae cmov \n",
                      self.refused("qemu64,-cmov,-pae"))
        # An AMD processor still lacking SSE2 after its work-around.
        self.assertIn("not present on the CPU:\nsse2 \n", self.refused("qemu64,vendor=AuthenticAMD,-sse2"))


if __name__ == "__main__":
    import sys
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
