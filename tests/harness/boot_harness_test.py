"""The harness itself: report parsing, escape stripping, the loader's -append text, and QEMU runs that time
out or are driven through the monitor end with their process gone."""
import os
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from boot_harness import (EXIT_TIMED_OUT, Qemu, loader_append, parse_report, run_qemu, setup_data_node,
                          strip_ansi, unescape)


class ParsingTests(unittest.TestCase):
    def test_parse_report(self):
        text = ("noise KREPORT a=1\n"
                "KREPORT cmdline=x=y z=\\x07\n"
                "LREPORT load=0x100000\n"
                "KREPORT empty=\n"
                "KREPORT novalue\n"
                "KREPORT a=2\n")
        self.assertEqual(parse_report(text), {"cmdline": "x=y z=\\x07", "empty": "", "a": "2"})
        self.assertEqual(parse_report(text, "LREPORT"), {"load": "0x100000"})
        self.assertEqual(unescape("x=y z=\\x07\\x5c"), b"x=y z=\x07\\")

    def test_strip_ansi(self):
        cases = {
            "\x1b[2J\x1b[01;01H\x1b[=3h\x1b[40m\x1b[37mBdsDxe: loading\r\n": "BdsDxe: loading\n",
            "plain text\n": "plain text\n",
            "\x1b[?25lcursor\x1b[?25h": "cursor",
        }
        for raw, clean in cases.items():
            with self.subTest(raw=raw):
                self.assertEqual(strip_ansi(raw), clean)

    def test_loader_append(self):
        cases = [
            (("", None), ""),
            (("load=0x2000000", None), "load=0x2000000"),
            (("load=0x2000000 ", "a b"), "load=0x2000000 -- a b"),
            (("", ""), "-- "),
            (("", "x"), "-- x"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(loader_append(*args), text)

    def test_setup_data_node(self):
        self.assertEqual(setup_data_node(9, b"ab", 0x1000), bytes.fromhex("0010000000000000" "09000000" "02000000") + b"ab")


class RunTests(unittest.TestCase):
    def test_timeout_ends_the_run(self):
        # -S: the processor never starts, so only the timeout ends this run.
        r = run_qemu(extra=["-S"], timeout=2)
        self.assertEqual(r.status, EXIT_TIMED_OUT)

    def test_monitor_and_stop_by_pid(self):
        with Qemu(extra=["-S"], monitor=True, qmp=True, timeout=30) as q:
            q.start()
            self.assertIn("paused", q.hmp("info status"))
            self.assertEqual(q.qmp("query-status")["status"], "prelaunch")
            pid = q.process.pid
            q.stop()
            self.assertIsNotNone(q.process.poll())
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)


class CommandThatEndsTheMachineTests(unittest.TestCase):
    """A fake monitor takes the command and goes away without answering, as QEMU's can when the command ends the
    machine: it resets the connection (the command still unread) or closes it; a stand-in process plays QEMU,
    ending at once or running on."""

    @staticmethod
    def serve_once(path, greeting, answers, reset):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)

        def run():
            with server, server.accept()[0] as peer:
                f = peer.makefile("rb")
                peer.sendall(greeting)
                for answer in answers:
                    f.readline()
                    peer.sendall(answer)
                # Closing with the command unread resets the connection; reading it first closes it cleanly.
                if reset:
                    peer.recv(1, socket.MSG_PEEK)
                else:
                    f.readline()

        thread = threading.Thread(target=run)
        thread.start()
        return thread

    def test_a_monitor_gone_after_the_command_is_no_error_only_once_qemu_has_exited(self):
        qmp_greeting = b'{"QMP": {"version": {}, "capabilities": []}}\n'
        monitors = {
            # monitor: (command, answer once the machine ended, greeting, answers before the command)
            "qmp": (lambda q: q.qmp("inject-nmi"), None, qmp_greeting, [b'{"return": {}}\n']),
            "hmp": (lambda q: q.hmp("nmi"), "", b"QEMU monitor\r\n(qemu) ", []),
        }
        for kind, (send, ended_answer, greeting, answers) in monitors.items():
            for reset in (True, False):
                for exits in (True, False):
                    with (self.subTest(monitor=kind, reset=reset, qemu_exits=exits),
                          Qemu(monitor=True, qmp=True) as q):
                        path = q.qmp_path if kind == "qmp" else q.monitor_path
                        monitor = self.serve_once(path, greeting, answers, reset)
                        q.process = subprocess.Popen(["true"] if exits else ["sleep", "60"])
                        q.output = open(os.devnull, "wb")
                        q.ENDING_GRACE = 0.2
                        try:
                            if exits:
                                self.assertEqual(send(q), ended_answer)
                            else:
                                with self.assertRaises((ConnectionError, EOFError)):
                                    send(q)
                        finally:
                            monitor.join()


class FirmwareTests(unittest.TestCase):
    def test_ovmf_runs_the_esp_startup_script(self):
        with tempfile.TemporaryDirectory() as esp:
            with open(os.path.join(esp, "startup.nsh"), "w") as f:
                f.write("echo ORVEK-ESP-SEEN\r\n")
            with Qemu(ovmf="x64", esp=esp, memory="256M", timeout=240) as q:
                q.start()
                seen = q.wait_for_serial("ORVEK-ESP-SEEN")
                log = q.serial_text()
        self.assertTrue(seen, log[-2000:])
        self.assertNotIn("\x1b", log)


if __name__ == "__main__":
    unittest.main()
