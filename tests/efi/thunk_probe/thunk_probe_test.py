"""The 32-bit firmware roads' thunk, checked from inside under OVMF ia32. The probe image carries the real
32-bit entries, head32_start, mixed_mode_resume64 and call_firmware32, with a probe in place of the EFI stub
that calls a 32-bit function of its own and real firmware services through the thunk and reports
("PROBE key=value") the words, statuses and processor state before, inside and after each call.

Roads: QEMU's -kernel under OVMF ia32 (the firmware cannot start the x64 image and falls back to the
32-bit handover entry), and our own IA-32 loader application calling the .compat entry; with a processor
without long mode that entry refuses and the loader gets control back."""
import tempfile
import unittest

from boot_harness import (EXIT_KERNEL_OK, EXIT_UEFI_LOADER_REGAINED_CONTROL, KERNEL_LINK_BASE, Qemu, artifact,
                          ia32_loader_esp, number, parse_report)

# The probe ends the run by writing this to the exit device.
EXIT_PROBE_DONE = EXIT_KERNEL_OK

EFI_NOT_FOUND = 0x800000000000000E
EFI_LOAD_ERROR_32 = 0x80000001
EFI_WARN_BUFFER_TOO_SMALL = 4
CR0_PG = 1 << 31
CR4_PAE = 1 << 5
EFER_LME = 1 << 8
# The words the probe passes: five single words; a word, a 64-bit length, a word.
FIVE_WORDS = [0xA1, 0xA2, 0xA3, 0xA4, 0xA5]
SPLIT_WORDS = [0xB1, 0x9ABCDEF0, 0x12345678, 0xB2]


def run_ia32(*, cpu="qemu64", **kwargs):
    with Qemu(ovmf="ia32", memory="256M", cpu=cpu, timeout=240, **kwargs) as q:
        q.start()
        return q.wait()


def boot_through_loader(image, config, **kwargs):
    with tempfile.TemporaryDirectory() as esp:
        return run_ia32(esp=ia32_loader_esp(esp, image, config), **kwargs)


class HandoverRoad(unittest.TestCase):
    """The firmware's own -kernel road, through efi_handover32."""

    @classmethod
    def setUpClass(cls):
        cls.result = run_ia32(kernel=artifact("ORVEK_THUNK_PROBE"), append="console=ttyS0")
        cls.probe = parse_report(cls.result.serial, "PROBE")

    def value(self, key):
        self.assertIn(key, self.probe, self.result.describe())
        return number(self.probe[key])

    def test_probe_ran_to_the_end_on_the_32_bit_road(self):
        self.assertEqual(self.result.status, EXIT_PROBE_DONE, self.result.describe())
        self.assertEqual(self.value("firmware_is_64bit"), 0)
        self.assertEqual(self.value("done"), 1)

    def test_entry_saved_what_the_loader_passed(self):
        params = self.value("params")
        self.assertNotEqual(params, 0)
        self.assertEqual(self.value("saved_params_addr"), params)
        self.assertLess(params, 1 << 32)
        for key in ("handle_saved", "table_saved", "table_images_upper_zero", "stack_aligned", "stub_cr3_in_image"):
            with self.subTest(key=key):
                self.assertEqual(self.value(key), 1)

    def test_firmware_pages_and_its_paging_is_what_calls_run_under(self):
        # OVMF ia32 runs applications with PAE paging on; every call must find it so.
        self.assertTrue(self.value("firmware_cr0") & CR0_PG)
        self.assertTrue(self.value("firmware_cr4") & CR4_PAE)
        for call in ("five", "split"):
            for key in ("cr0", "cr3", "cr4", "cs", "ds", "ss"):
                with self.subTest(call=call, key=key):
                    self.assertEqual(self.value(f"{call}.inside.{key}_is_firmwares"), 1)
            with self.subTest(call=call, key="efer"):
                self.assertFalse(self.value(f"{call}.inside.efer") & EFER_LME)

    def test_arguments_become_the_callees_stack_words(self):
        five = [number(w) for w in self.probe["five.words"].split(",")]
        self.assertEqual(five[:5], FIVE_WORDS)
        split = [number(w) for w in self.probe["split.words"].split(",")]
        self.assertEqual(split[:4], SPLIT_WORDS, "a 64-bit length is two words, low half first")

    def test_statuses_come_back_widened(self):
        cases = [("five.status", EFI_NOT_FOUND), ("split.status", EFI_WARN_BUFFER_TOO_SMALL),
                 ("get_variable.status", EFI_NOT_FOUND), ("output_string.status", 0)]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(self.value(key), expected)
        self.assertIn("orvek thunk probe: through the firmware\n", self.result.serial)

    def test_stub_state_comes_back_after_every_call(self):
        self.assertTrue(self.value("stub.efer") & EFER_LME)
        self.assertTrue(self.value("stub.cr4") & CR4_PAE)
        for key in ("five.state_kept", "split.state_kept", "get_variable.state_kept", "stall_loop.state_kept",
                    "registers_kept"):
            with self.subTest(key=key):
                self.assertEqual(self.value(key), 1)


class CompatEntry(unittest.TestCase):
    """Our IA-32 loader calls the entry the .compat record names."""

    def test_entry_runs_the_stub_as_the_pe_entry_and_a_failure_comes_back_to_the_loader(self):
        r = boot_through_loader(artifact("ORVEK_THUNK_PROBE"), "compat")
        probe = parse_report(r.serial, "PROBE")
        self.assertEqual(r.status, EXIT_UEFI_LOADER_REGAINED_CONTROL, r.describe())
        self.assertEqual(number(r.loader_report["load_image"]), 0)
        self.assertEqual(number(probe["params"]), 0, "efi_image_entry, not efi_stub_entry")
        self.assertEqual(number(probe["saved_params_addr"]), 0)
        self.assertEqual(number(probe["stack_aligned"]), 1, "the Microsoft convention's frame, 16-byte aligned")
        self.assertEqual(number(probe["five.status"]), EFI_NOT_FOUND)
        self.assertEqual(number(probe["split.state_kept"]), 1)
        # The probe ends as a failed boot does: its status back through the entry, the loader's registers kept.
        self.assertEqual(number(r.loader_report["compat_status"]), EFI_LOAD_ERROR_32)
        self.assertEqual(r.loader_report["compat_registers_kept"], "1")
        self.assertEqual(r.loader_report["compat_changed"], "", "the loader's processor state came back")

    def test_an_entry_after_a_failed_boot_finds_the_image_as_loaded(self):
        # Each probe boot marks its zero-initialised data and fails; the next entry finds it zero again.
        r = boot_through_loader(artifact("ORVEK_THUNK_PROBE"), "again compat compat")
        self.assertEqual(r.status, EXIT_UEFI_LOADER_REGAINED_CONTROL, r.describe())
        for n in (1, 2):
            with self.subTest(step=n):
                self.assertEqual(number(r.loader_report[f"step{n}_status"]), EFI_LOAD_ERROR_32)
                self.assertEqual(r.loader_report[f"step{n}_changed"], "")
        lines = r.serial.splitlines()
        self.assertEqual([line for line in lines if line.startswith("PROBE zero_data_clear=")],
                         ["PROBE zero_data_clear=0x1"] * 2)
        self.assertEqual([line for line in lines if line.startswith("PROBE saved_params_addr=")],
                         ["PROBE saved_params_addr=0x0"] * 2)

    def test_processor_without_long_mode_gets_unsupported_with_registers_kept(self):
        r = boot_through_loader(artifact("ORVEK_THUNK_PROBE"), "compat", cpu="qemu32")
        self.assertEqual(r.status, EXIT_UEFI_LOADER_REGAINED_CONTROL, r.describe())
        self.assertEqual(number(r.loader_report["compat_status"]), 0x80000003)
        self.assertEqual(r.loader_report["compat_registers_kept"], "1")
        self.assertEqual(r.loader_report["compat_changed"], "")
        self.assertNotIn("PROBE", r.serial)


class LoaderHandover(unittest.TestCase):
    """Our IA-32 loader calls efi_handover32 with a boot_params of its own."""

    def check_returned_to_loader(self, r, probe):
        self.assertEqual(r.status, EXIT_UEFI_LOADER_REGAINED_CONTROL, r.describe())
        self.assertEqual(number(probe["params"]), number(r.loader_report["handover_params"]))
        self.assertEqual(number(probe["done"]), 1)
        self.assertEqual(number(r.loader_report["handover_status"]), EFI_LOAD_ERROR_32)
        self.assertEqual(r.loader_report["handover_registers_kept"], "1")
        self.assertEqual(r.loader_report["handover_changed"], "", "the loader's processor state came back")
        self.assertIn("dirty_from", r.loader_report)
        self.assertEqual(number(probe["zero_data_clear"]), 1, "the handover entry clears the zero-initialised data")

    def test_stub_gets_the_loaders_record_and_a_failure_comes_back(self):
        r = boot_through_loader(artifact("ORVEK_THUNK_PROBE"), "handover probe-return")
        self.check_returned_to_loader(r, parse_report(r.serial, "PROBE"))

    def test_image_below_16_mib_keeps_its_page_tables_inside_itself(self):
        r = boot_through_loader(artifact("ORVEK_THUNK_PROBE"), "handover-low probe-return")
        probe = parse_report(r.serial, "PROBE")
        self.check_returned_to_loader(r, probe)
        self.assertLess(number(probe["head"]), KERNEL_LINK_BASE)
        self.assertEqual(number(probe["stub_cr3_in_image"]), 1)


if __name__ == "__main__":
    unittest.main()
