"""Runs QEMU for the boot tests and reads what the programs under test report.

Everything a boot test needs: the QEMU command line (always TCG, no display, no reboot, no network, stdin
from /dev/null, the isa-debug-exit device), a timeout around every run, the serial log, the exit status,
the KREPORT lines of the test kernel and the LREPORT lines of the test loader parsed into dicts, a monitor
for HMP/QMP commands while the machine runs, and clean-up of every QEMU it started, by its own PID.

Paths of built artifacts come from the environment that the CMake helper orvek_boot_test sets:
ORVEK_TEST_KERNEL, ORVEK_TEST_LOADER (and whatever a test adds, e.g. ORVEK_BOOT_IMAGE).
"""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import zlib
from dataclasses import dataclass, field

# Exit statuses: QEMU exits with (value << 1) | 1 for a value written to the isa-debug-exit port; a triple
# fault or a firmware shutdown gives 0, which is never success.
EXIT_KERNEL_OK = 33
EXIT_KERNEL_EXCEPTION = 35
EXIT_KERNEL_NO_BOOT_PARAMS = 37
EXIT_LOADER_REFUSED = 49
EXIT_UEFI_LOADER_REGAINED_CONTROL = 65  # our IA-32 loader application, after an entry gave it control back
EXIT_TIMED_OUT = 124  # from timeout(1)

QEMU = "qemu-system-x86_64"
OVMF_DIRECTORY = "/usr/share/OVMF"
# name: (code, variable-store template, machine, needs SMM and a secure flash)
OVMF_FIRMWARE = {
    "x64": ("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", False),
    "x64-secboot": ("OVMF_CODE_4M.secboot.fd", "OVMF_VARS_4M.snakeoil.fd", True),
    "x64-secboot-ms": ("OVMF_CODE_4M.secboot.fd", "OVMF_VARS_4M.ms.fd", True),
    "ia32": ("OVMF32_CODE_4M.secboot.fd", "OVMF32_VARS_4M.fd", True),
}
DEFAULT_TIMEOUT = 30
KERNEL_LINK_BASE = 0x1000000
# What memory holds after a warm reboot, in tests that must not find zeros they did not write: the test loader's
# dirty= and the test kernel's kword= take it.
DIRTY_WORD = 0xd1e7d1e75eed5eed

ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;<=>?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>]")


def artifact(variable):
    """The path of a built artifact named by an environment variable; a clear error when it is not set."""
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError(f"{variable} is not set: run the test through ctest (orvek_boot_test sets it)")
    if not os.path.exists(path):
        raise RuntimeError(f"{variable} names {path}, which does not exist: build first")
    return path


def strip_ansi(text):
    """Removes terminal escape sequences (OVMF draws its console with them) and carriage returns."""
    return ANSI_ESCAPE.sub("", text).replace("\r", "")


def parse_report(text, prefix="KREPORT"):
    """{key: value} from lines "PREFIX key=value"; the value runs to the end of the line and may hold '='."""
    report = {}
    for line in text.splitlines():
        if not line.startswith(prefix + " "):
            continue
        key, sep, value = line[len(prefix) + 1:].partition("=")
        if sep:
            report[key] = value
    return report


def number(value):
    """A report value as an int: 0x-prefixed hex or decimal."""
    return int(value, 0)


def unescape(value):
    """A report text value with its \\xNN escapes turned back into bytes."""
    return re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), value.encode("latin-1"))


def crc32(data):
    return zlib.crc32(data) & 0xffffffff


def setup_pattern(kind, length):
    """The content the test loader writes into a setup= node of this kind and length."""
    return bytes((kind + i * 7) & 0xff for i in range(length))


def setup_data_node(kind, content, next_node=0):
    """The bytes of one setup_data node (header and content), e.g. for QEMU's -device loader."""
    return struct.pack("<QII", next_node, kind, len(content)) + content


def elf_entry_offset(path):
    """e_entry of an ELF64 kernel less its 16 MiB link base."""
    with open(path, "rb") as f:
        header = f.read(64)
    return struct.unpack_from("<Q", header, 24)[0] - KERNEL_LINK_BASE


@dataclass
class BootResult:
    status: int                  # QEMU's exit status (EXIT_TIMED_OUT when the timeout ended it)
    serial: str                  # the serial log, escape sequences stripped
    command: list
    qemu_output: str = ""        # what QEMU itself printed (warnings, errors)
    report: dict = field(default_factory=dict)         # KREPORT lines
    loader_report: dict = field(default_factory=dict)  # LREPORT lines

    @property
    def timed_out(self):
        return self.status == EXIT_TIMED_OUT

    def get(self, key):
        """A kernel report value as an int."""
        return number(self.report[key])

    def boot_params(self):
        """The 4096-byte record the kernel was handed, from its bp.hex line."""
        return bytes.fromhex(self.report["bp.hex"])

    def describe(self):
        """Text for an assertion message: the command and the end of the serial log."""
        tail = "\n".join(self.serial.splitlines()[-30:])
        return (f"status {self.status}\ncommand: {' '.join(self.command)}\nqemu: {self.qemu_output.strip()}\n"
                f"serial tail:\n{tail}")


class Qemu:
    """One QEMU run. Use as a context manager: start(), optionally hmp()/qmp() while it runs, then wait().

    Keyword arguments map onto the command line: kernel, initrd (list of paths, joined with ','), append,
    cpu, memory, machine, bios, ovmf (a name of OVMF_FIRMWARE: its code read-only and a private copy of its
    variable store, on q35), esp (a directory offered as a read-only FAT disk), pflash (list of
    (path, read_only)), drives (raw -drive values), loaders (list of (path, address) for -device loader),
    extra (more arguments), monitor (HMP socket), qmp (QMP socket), gdb (a gdb stub socket; the machine waits
    for stop_at before its first instruction).
    """

    def __init__(self, *, kernel=None, initrd=(), append=None, cpu="qemu64", memory="512M", machine=None,
                 bios=None, ovmf=None, esp=None, pflash=(), drives=(), loaders=(), extra=(), monitor=False,
                 qmp=False, gdb=False, timeout=DEFAULT_TIMEOUT):
        self.workdir = tempfile.mkdtemp(prefix="orvek-qemu-")
        self.serial_path = os.path.join(self.workdir, "serial.log")
        self.monitor_path = os.path.join(self.workdir, "hmp.sock") if monitor else None
        self.qmp_path = os.path.join(self.workdir, "qmp.sock") if qmp else None
        self.gdb_path = os.path.join(self.workdir, "gdb.sock") if gdb else None
        self.timeout = timeout
        args = [QEMU, "-accel", "tcg", "-display", "none", "-no-reboot", "-nic", "none",
                "-serial", f"file:{self.serial_path}",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                "-cpu", cpu, "-m", str(memory)]
        pflash = list(pflash)
        if ovmf:
            code, variables, secure = OVMF_FIRMWARE[ovmf]
            pflash = [(os.path.join(OVMF_DIRECTORY, code), True),
                      (self.private_copy(os.path.join(OVMF_DIRECTORY, variables)), False)] + pflash
            machine = machine or ("q35,smm=on" if secure else "q35")
            if secure:
                args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        if machine:
            args += ["-machine", machine]
        if bios:
            args += ["-bios", bios]
        if esp:
            # Read-only FAT emulation works on virtio only.
            args += ["-drive", f"if=virtio,format=raw,file=fat:{esp},readonly=on"]
        for unit, (path, read_only) in enumerate(pflash):
            value = f"if=pflash,format=raw,unit={unit},file={path}"
            args += ["-drive", value + (",readonly=on" if read_only else "")]
        for drive in drives:
            args += ["-drive", drive]
        if kernel:
            args += ["-kernel", kernel]
        if initrd:
            args += ["-initrd", ",".join(initrd)]
        if append is not None:
            args += ["-append", append]
        for path, address in loaders:
            args += ["-device", f"loader,file={path},addr={address:#x},force-raw=on"]
        if self.monitor_path:
            args += ["-monitor", f"unix:{self.monitor_path},server=on,wait=off"]
        if self.qmp_path:
            args += ["-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        if self.gdb_path:
            # Held before the first instruction until the stub is told to go on (stop_at).
            args += ["-gdb", f"unix:{self.gdb_path},server=on,wait=off", "-S"]
        args += list(extra)
        # timeout(1) bounds the run even if this process dies; --kill-after covers a QEMU ignoring TERM.
        self.command = ["timeout", "--kill-after=5", str(timeout)] + args
        self.process = None

    def private_copy(self, path):
        """A copy of a file in this run's directory (e.g. UEFI variable store) that the run may write."""
        copy = os.path.join(self.workdir, os.path.basename(path))
        shutil.copyfile(path, copy)
        return copy

    def start(self):
        self.output = open(os.path.join(self.workdir, "qemu.out"), "wb")
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        return self

    def _connect(self, path):
        deadline = time.monotonic() + 10
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                s.settimeout(10)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.02)

    # A command can end the machine it is sent to (an NMI the test kernel answers by exiting, "quit"), and QEMU
    # may then close the monitor before its answer is read, or reset the connection. Once the command went out,
    # that is the command's own effect, not a fault, if QEMU has exited: the caller reads the run's status next.

    def hmp(self, command):
        """Runs one human-monitor command (e.g. "sendkey ret", "nmi") and returns its output ("" when the command
        ended the machine before it answered)."""
        with self._connect(self.monitor_path) as s:
            self._read_until(s, b"(qemu) ")
            s.sendall(command.encode() + b"\n")
            try:
                out = self._read_until(s, b"(qemu) ")
            except (ConnectionError, EOFError):
                if not self._ended():
                    raise
                return ""
        text = strip_ansi(out.decode("utf-8", "replace"))
        return text.rsplit("(qemu)", 1)[0].split("\n", 1)[-1].strip()

    def qmp(self, execute, **arguments):
        """Runs one QMP command and returns its "return" value (raises on an "error" answer; None when the command
        ended the machine before it answered)."""
        with self._connect(self.qmp_path) as s:
            f = s.makefile("rw")
            json.loads(f.readline())  # greeting
            self._qmp_send(f, "qmp_capabilities")
            self._qmp_answer(f, "qmp_capabilities")
            self._qmp_send(f, execute, arguments)
            try:
                answer = self._qmp_answer(f, execute)
            except (ConnectionError, EOFError):
                if not self._ended():
                    raise
                return None
            return answer.get("return")

    @staticmethod
    def _qmp_send(f, execute, arguments=None):
        f.write(json.dumps({"execute": execute, "arguments": arguments or {}}) + "\n")
        f.flush()

    @staticmethod
    def _qmp_answer(f, execute):
        while True:
            line = f.readline()
            if not line:
                raise EOFError(f"QMP {execute}: the monitor closed before answering")
            answer = json.loads(line)
            if "event" not in answer:
                break
        if "error" in answer:
            raise RuntimeError(f"QMP {execute}: {answer['error']}")
        return answer

    # How long a command that may have ended the machine waits for QEMU to exit.
    ENDING_GRACE = 5

    def _ended(self):
        """Whether QEMU has exited, or exits within ENDING_GRACE seconds."""
        try:
            self.process.wait(timeout=self.ENDING_GRACE)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop_at(self, address, writes=()):
        """On a run started with gdb=True: lets the machine run until it is about to execute the instruction at
        the linear address, writes each (address, bytes) of writes into memory there, and lets it go on."""
        with self._connect(self.gdb_path) as s:
            s.settimeout(self.timeout)
            stub = GdbStub(s)
            stub.command(f"Z1,{address:x},1", "OK")
            stub.command("c", "T")
            for at, data in writes:
                for offset in range(0, len(data), GdbStub.CHUNK):
                    chunk = data[offset:offset + GdbStub.CHUNK]
                    stub.command(f"M{at + offset:x},{len(chunk):x}:{chunk.hex()}", "OK")
            stub.command(f"z1,{address:x},1", "OK")
            stub.command("D", "OK")

    @staticmethod
    def _read_until(s, marker):
        data = b""
        while not data.endswith(marker):
            chunk = s.recv(4096)
            if not chunk:
                raise EOFError(f"the monitor closed before {marker!r}")
            data += chunk
        return data

    def serial_text(self):
        try:
            with open(self.serial_path, "rb") as f:
                return strip_ansi(f.read().decode("utf-8", "replace"))
        except FileNotFoundError:
            return ""

    def wait_for_serial(self, text, timeout=None):
        """Waits until the serial log holds text (True) or the run ends or the time is up (False)."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while time.monotonic() < deadline:
            if text in self.serial_text():
                return True
            if self.process.poll() is not None:
                return text in self.serial_text()
            time.sleep(0.01)
        return False

    def wait(self):
        """Waits for the run to end and returns its BootResult."""
        try:
            self.process.wait(timeout=self.timeout + 10)
        except subprocess.TimeoutExpired:
            self.stop()
        status = self.process.returncode
        serial = self.serial_text()
        with open(os.path.join(self.workdir, "qemu.out"), "rb") as f:
            qemu_output = f.read().decode("utf-8", "replace")
        return BootResult(status=status, serial=serial, command=self.command, qemu_output=qemu_output,
                          report=parse_report(serial, "KREPORT"),
                          loader_report=parse_report(serial, "LREPORT"))

    def stop(self):
        """Ends the run: its own process (timeout(1), which passes the signal on to QEMU), by PID."""
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.process:
            self.output.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)
        return False


class GdbStub:
    """The few packets of the gdb remote protocol that Qemu.stop_at needs, over QEMU's -gdb socket."""
    CHUNK = 1024  # bytes of memory per write packet, well inside the stub's packet size

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def command(self, text, expected):
        """Sends one packet and returns the answer, which must start with expected."""
        payload = text.encode()
        self.sock.sendall(b"$" + payload + b"#" + f"{sum(payload) & 0xff:02x}".encode())
        answer = self._packet()
        if not answer.startswith(expected):
            raise RuntimeError(f"gdb stub answered {answer!r} to {text[:40]!r}")
        return answer

    def _packet(self):
        while True:
            start = self.pending.find(b"$")
            end = self.pending.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.pending) >= end + 3:
                answer = self.pending[start + 1:end].decode()
                self.pending = self.pending[end + 3:]
                self.sock.sendall(b"+")
                return answer
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("gdb stub closed the connection")
            self.pending += chunk


def ia32_loader_esp(directory, image, config):
    """Fills directory as an ESP on which OVMF ia32's boot manager starts our IA-32 loader application. It
    loads \\orvek.efi (a copy of image) and, as config says, calls its .compat entry ("compat") or its 32-bit
    handover entry with a boot_params of its own ("handover COMMAND LINE"; "handover-low ..." with a copy of
    the image below 16 MiB; "handover-sectors ..." with a record that starts as the image file's first
    sectors, never cleared, and an initrd of its own), or enters the same loaded image once per step
    ("again STEP... -- COMMAND LINE", see run_again in tests/efi/loader_app/ia32_loader.cpp). It reports
    LREPORT lines, and ends the run with EXIT_UEFI_LOADER_REGAINED_CONTROL when an entry returns to it."""
    os.makedirs(os.path.join(directory, "EFI", "BOOT"))
    shutil.copyfile(artifact("ORVEK_IA32_LOADER"), os.path.join(directory, "EFI", "BOOT", "BOOTIA32.EFI"))
    shutil.copyfile(image, os.path.join(directory, "orvek.efi"))
    with open(os.path.join(directory, "orvek-loader.txt"), "w") as f:
        f.write(config + "\n")
    return directory


def run_qemu(**kwargs):
    """Starts QEMU with Qemu's keyword arguments, waits for it and returns the BootResult."""
    with Qemu(**kwargs) as q:
        q.start()
        return q.wait()


def loader_append(options="", command_line=None):
    """The -append text of the test loader: its options, then "-- " and the command line it hands on."""
    parts = [options.strip()] if options.strip() else []
    if command_line is not None:
        parts.append("-- " + command_line)
    return " ".join(parts)


def boot_with_loader(options="", command_line=None, *, program=None, modules=(), **kwargs):
    """Boots a program through the test loader: the test kernel by default (kernel mode), or the boot image
    with options "mode=image ...". Further modules (initrd=N takes one) follow the program."""
    program = program or artifact("ORVEK_TEST_KERNEL")
    return run_qemu(kernel=artifact("ORVEK_TEST_LOADER"), initrd=[program, *modules],
                    append=loader_append(options, command_line), **kwargs)


def boot_image(options="", command_line=None, *, image=None, modules=(), **kwargs):
    """Boots the boot image (ORVEK_BOOT_IMAGE unless given) through the test loader's image mode."""
    return boot_with_loader("mode=image " + options, command_line,
                            program=image or artifact("ORVEK_BOOT_IMAGE"), modules=modules, **kwargs)
