"""Reads and writes SQLite write-ahead logs as the library does: header, salts
and the running checksum, so that a test can count a log's frames or plant one
whose fields say what the test wants."""

import struct
from pathlib import Path
from typing import List, Tuple

MAGIC = 0x377F0682  # checksums over little-endian words
HEADER = 32
FRAME_HEADER = 24


def _checksum(data: bytes, s1: int, s2: int) -> Tuple[int, int]:
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    for i in range(0, len(words), 2):
        s1 = (s1 + words[i] + s2) & 0xFFFFFFFF
        s2 = (s2 + words[i + 1] + s1) & 0xFFFFFFFF
    return s1, s2


def page_size(path: Path) -> int:
    return struct.unpack(">I", path.read_bytes()[8:12])[0]


def valid_frames(path: Path) -> int:
    """The frames SQLite's recovery would read: those whose salts and running
    checksum hold, up to the first that does not."""
    data = path.read_bytes() if path.exists() else b""
    if len(data) < HEADER:
        return 0
    size = struct.unpack(">I", data[8:12])[0]
    s1, s2 = _checksum(data[:24], 0, 0)
    if (s1, s2) != struct.unpack(">II", data[24:32]):
        return 0
    count = 0
    offset = HEADER
    while offset + FRAME_HEADER + size <= len(data):
        frame = data[offset:offset + FRAME_HEADER + size]
        if frame[8:16] != data[16:24]:
            break
        s1, s2 = _checksum(frame[:8], s1, s2)
        s1, s2 = _checksum(frame[FRAME_HEADER:], s1, s2)
        if (s1, s2) != struct.unpack(">II", frame[16:24]):
            break
        count += 1
        offset += FRAME_HEADER + size
    return count


def write(path: Path, frames: List[Tuple[int, int]], size: int = 1024) -> None:
    """A log whose frames are (page number, database size after commit, 0 for
    none), each with a page of zeros; the header and every checksum valid."""
    header = struct.pack(">IIIIII", MAGIC, 3007000, size, 0, 0x1234, 0x5678)
    s1, s2 = _checksum(header, 0, 0)
    out = bytearray(header + struct.pack(">II", s1, s2))
    page = bytes(size)
    for number, pages in frames:
        head = struct.pack(">II", number, pages)
        s1, s2 = _checksum(head, s1, s2)
        s1, s2 = _checksum(page, s1, s2)
        out += head + header[16:24] + struct.pack(">II", s1, s2) + page
    path.write_bytes(bytes(out))
