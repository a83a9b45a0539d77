"""The generated offsets header (tools/asm_offsets) read by the Python tests and tools, so that they place and
check the image's areas by the C++ definitions instead of numbers of their own."""


def read_offsets_header(path):
    """Every `#define NAME VALUE` line of the header, by name."""
    out = {}
    for line in open(path):
        fields = line.split()
        if len(fields) == 3 and fields[0] == "#define":
            out[fields[1]] = int(fields[2], 0)
    return out
