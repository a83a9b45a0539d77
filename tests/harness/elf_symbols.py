"""What the Python tests read from linked ELF files, through binutils: the defined symbols and a section's
bytes."""
import subprocess


def symbols(elf):
    """Every symbol nm lists with a value, by name."""
    out = {}
    for line in subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            out[fields[2]] = int(fields[0], 16)
    return out


def section_bytes(elf, name):
    """The file bytes of one section."""
    return subprocess.run(["objcopy", "-O", "binary", "--only-section", name, elf, "/dev/stdout"],
                          check=True, capture_output=True).stdout
