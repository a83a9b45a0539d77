"""A small reader of relocatable ELF32/ELF64 little-endian objects: sections, symbols and relocations,
enough to check a module file's records byte by byte."""
import struct


class Section:
    def __init__(self, index, name, kind, flags, offset, size, link, info, entsize, data):
        self.index, self.name, self.kind, self.flags = index, name, kind, flags
        self.offset, self.size, self.link, self.info, self.entsize, self.data = (
            offset, size, link, info, entsize, data)


class Symbol:
    def __init__(self, name, value, size, bind, kind, section):
        self.name, self.value, self.size, self.bind, self.kind, self.section = (
            name, value, size, bind, kind, section)


class Relocation:
    def __init__(self, offset, kind, symbol, addend):
        self.offset, self.kind, self.symbol, self.addend = offset, kind, symbol, addend


class ModuleElf:
    SHT_NOBITS, SHT_RELA, SHT_REL, SHT_SYMTAB = 8, 4, 9, 2

    def __init__(self, path):
        with open(path, "rb") as f:
            self.raw = f.read()
        raw = self.raw
        if raw[:4] != b"\x7fELF":
            raise ValueError(f"{path}: not an ELF file")
        self.is64 = raw[4] == 2
        self.word = 8 if self.is64 else 4
        if self.is64:
            (self.kind, self.machine, _, _, _, shoff, _, _, _, _, shentsize, shnum,
             shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", raw, 16)
            shdr = "<IIQQQQIIQQ"
        else:
            (self.kind, self.machine, _, _, _, shoff, _, _, _, _, shentsize, shnum,
             shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", raw, 16)
            shdr = "<IIIIIIIIII"
        headers = [struct.unpack_from(shdr, raw, shoff + i * shentsize) for i in range(shnum)]
        names = headers[shstrndx]
        self.sections = []
        for i, h in enumerate(headers):
            name_off, kind, flags, _, offset, size, link, info, _, entsize = h
            data = b"" if kind == self.SHT_NOBITS else raw[offset:offset + size]
            self.sections.append(Section(i, self._text(names[4] + name_off), kind, flags, offset, size,
                                         link, info, entsize, data))
        self.symbols = self._read_symbols()

    def _text(self, offset):
        end = self.raw.index(b"\0", offset)
        return self.raw[offset:end].decode()

    def section(self, name):
        matches = [s for s in self.sections if s.name == name]
        if len(matches) != 1:
            raise KeyError(f"section {name}: {len(matches)} found")
        return matches[0]

    def _read_symbols(self):
        table = next(s for s in self.sections if s.kind == self.SHT_SYMTAB)
        strings = self.sections[table.link]
        out = []
        fmt, size = ("<IBBHQQ", 24) if self.is64 else ("<IIIBBH", 16)
        for i in range(table.size // size):
            if self.is64:
                name, info, _, shndx, value, sz = struct.unpack_from(fmt, table.data, i * size)
            else:
                name, value, sz, info, _, shndx = struct.unpack_from(fmt, table.data, i * size)
            text = self._text(strings.offset + name)
            if info & 0xF == 3:  # section symbol: name it after its section
                text = self.sections[shndx].name
            out.append(Symbol(text, value, sz, info >> 4, info & 0xF, shndx))
        return out

    def symbol(self, name):
        return next(s for s in self.symbols if s.name == name and s.kind != 3)

    def relocations(self, target_name):
        """Relocations applying to the named section, with the addend resolved for REL too."""
        target = self.section(target_name)
        out = []
        for s in self.sections:
            if s.kind not in (self.SHT_RELA, self.SHT_REL) or s.info != target.index:
                continue
            rela = s.kind == self.SHT_RELA
            if self.is64:
                fmt, size = ("<QQq", 24) if rela else ("<QQ", 16)
            else:
                fmt, size = ("<IIi", 12) if rela else ("<II", 8)
            for i in range(s.size // size):
                fields = struct.unpack_from(fmt, s.data, i * size)
                offset, info = fields[0], fields[1]
                sym, kind = (info >> 32, info & 0xFFFFFFFF) if self.is64 else (info >> 8, info & 0xFF)
                addend = fields[2] if rela else struct.unpack_from("<i", target.data, offset)[0]
                out.append(Relocation(offset, kind, self.symbols[sym], addend))
        return sorted(out, key=lambda r: r.offset)

    def text_at(self, section_name, offset):
        data = self.section(section_name).data
        return data[offset:data.index(b"\0", offset)].decode()
