#!/usr/bin/env python3
"""Points a linked PE image's load configuration directory at its structure.

    pe_load_config.py IMAGE

GNU ld of binutils 2.40 leaves data directory entry 10 empty although the
image defines _load_config_used (load_config.cpp). This fills the entry in
place, before the image is stripped: its address is the symbol's (read from
the image's COFF symbol table: __load_config_used on i386, where C names
carry an underscore), its size the structure's own first field. The symbol
must be defined in a read-only initialized data section and the structure
must fit in that section's bytes. An entry already filled must agree. The
header's checksum, where the link set one, is computed again. Any fault in
the image fails the build with a message; the file is written only when all
holds.
"""
import struct
import sys

LOAD_CONFIG_ENTRY = 10
SYMBOL_SIZE = 18
SECTION_HEADER_SIZE = 40
CNT_INITIALIZED_DATA = 0x00000040
MEM_WRITE = 0x80000000
MACHINE_I386 = 0x014C
# The smallest structure a loader reads (the 32-bit one up to SEHandlerTable).
SMALLEST_STRUCTURE = 64


class Image:
    def __init__(self, data):
        self.data = data
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        (self.machine, sections, _, self.symbols_at, self.symbol_count,
         optional_size) = struct.unpack_from("<HHIIIH", data, pe + 4)
        self.optional_at = pe + 24
        (magic,) = struct.unpack_from("<H", data, self.optional_at)
        if magic not in (0x10B, 0x20B):
            raise ValueError(f"unknown optional header magic {magic:#x}")
        directories_at = self.optional_at + (96 if magic == 0x10B else 112)
        (directory_count,) = struct.unpack_from("<I", data, directories_at - 4)
        if directory_count <= LOAD_CONFIG_ENTRY:
            raise ValueError(f"only {directory_count} data directories")
        self.entry_at = directories_at + 8 * LOAD_CONFIG_ENTRY
        self.checksum_at = self.optional_at + 64
        headers_at = self.optional_at + optional_size
        self.sections = [
            struct.unpack_from("<8sIIIIIIHHI", data, headers_at + SECTION_HEADER_SIZE * i)
            for i in range(sections)]

    def _name(self, raw):
        if raw[:4] != b"\0\0\0\0":
            return raw.rstrip(b"\0").decode("latin-1")
        (offset,) = struct.unpack_from("<I", raw, 4)
        strings_at = self.symbols_at + SYMBOL_SIZE * self.symbol_count
        end = self.data.index(b"\0", strings_at + offset)
        return self.data[strings_at + offset:end].decode("latin-1")

    def symbol(self, wanted):
        """(section index from 1, value) of the external symbol wanted."""
        if self.symbols_at == 0:
            raise ValueError("has no symbol table (stripped before this step?)")
        i = 0
        while i < self.symbol_count:
            at = self.symbols_at + SYMBOL_SIZE * i
            raw, value, section, _, storage, aux = struct.unpack_from("<8sIhHBB", self.data, at)
            if storage == 2 and section > 0 and self._name(raw) == wanted:
                return section, value
            i += 1 + aux
        raise ValueError(f"defines no {wanted}")

    def checksum(self):
        """The header's checksum of the image (the field itself read as 0)."""
        data = bytearray(self.data)
        data[self.checksum_at:self.checksum_at + 4] = b"\0\0\0\0"
        if len(data) % 2:
            data.append(0)
        total = sum(struct.unpack(f"<{len(data) // 2}H", bytes(data)))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return (total + len(self.data)) & 0xFFFFFFFF


def fill(path):
    with open(path, "rb") as f:
        image = Image(f.read())
    wanted = "__load_config_used" if image.machine == MACHINE_I386 else "_load_config_used"
    index, value = image.symbol(wanted)
    (_, _, address, raw_size, raw_at, _, _, _, _, flags) = image.sections[index - 1]
    if not flags & CNT_INITIALIZED_DATA or flags & MEM_WRITE:
        raise ValueError(f"{wanted} is not in read-only initialized data")
    if value + 4 > raw_size:
        raise ValueError(f"{wanted} lies past its section's bytes")
    (size,) = struct.unpack_from("<I", image.data, raw_at + value)
    if size < SMALLEST_STRUCTURE or value + size > raw_size:
        raise ValueError(f"{wanted}'s size {size} is too small or past its section")
    rva = address + value
    present = struct.unpack_from("<II", image.data, image.entry_at)
    if present != (0, 0) and present != (rva, size):
        raise ValueError(f"entry {LOAD_CONFIG_ENTRY} holds {present[0]:#x}+{present[1]}, "
                         f"not {wanted} at {rva:#x}+{size}")
    data = bytearray(image.data)
    struct.pack_into("<II", data, image.entry_at, rva, size)
    image.data = bytes(data)
    (old_checksum,) = struct.unpack_from("<I", data, image.checksum_at)
    if old_checksum:
        struct.pack_into("<I", data, image.checksum_at, image.checksum())
    with open(path, "r+b") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pe_load_config.py IMAGE")
    try:
        fill(sys.argv[1])
    except (OSError, ValueError, struct.error) as error:
        sys.exit(f"pe_load_config.py: {sys.argv[1]}: {error}")


if __name__ == "__main__":
    main()
