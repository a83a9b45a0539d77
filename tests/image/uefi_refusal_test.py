"""Under UEFI firmware (OVMF, x64) the image file loads as an EFI application; built without the EFI stub, its
entry point refuses with EFI_UNSUPPORTED instead of running into missing code. The UEFI shell runs it from a
FAT disk and reports the status it returned."""
import os
import shutil
import tempfile
import unittest

from boot_harness import EXIT_KERNEL_OK, Qemu, artifact

# The shell writes 16 to the exit device after the image has returned: QEMU exits with 33.
STARTUP = "fs0:\r\norvek.efi\r\necho returned %lasterror%\r\nmm F4 10 -IO -w 1 -n\r\n"


class UefiRefusal(unittest.TestCase):
    def test_firmware_loads_the_image_and_its_entry_refuses(self):
        with tempfile.TemporaryDirectory() as esp:
            shutil.copyfile(artifact("ORVEK_BOOT_IMAGE"), os.path.join(esp, "orvek.efi"))
            with open(os.path.join(esp, "startup.nsh"), "w") as f:
                f.write(STARTUP)
            with Qemu(ovmf="x64", machine="q35", memory="256M", esp=esp, timeout=240) as q:
                q.start()
                r = q.wait()
        self.assertEqual(r.status, EXIT_KERNEL_OK, r.describe())
        self.assertIn("returned 0x3\n", r.serial, "EFI_UNSUPPORTED")
        self.assertNotIn("Exception", r.serial)


if __name__ == "__main__":
    unittest.main()
