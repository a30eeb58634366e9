#!/usr/bin/python3
"""Writes the archive and document files that the import tests read.

Output: tests/fixtures/documents/. The files are committed; run this again
only when the samples change (Debian's python3-docx is needed).
"""
import io
import os
import struct
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "documents")


def write(name, data):
    with open(os.path.join(ROOT, name), "wb") as f:
        f.write(data)


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return buf.getvalue()


def lying_size_zip():
    """One deflated entry of 1,000,000 bytes whose headers claim 10 bytes."""
    data = bytearray(zip_bytes([("big.txt", b"a" * 1_000_000)]))
    local = data.index(b"PK\x03\x04")
    struct.pack_into("<I", data, local + 22, 10)
    central = data.index(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 10)
    return bytes(data)


def main():
    os.makedirs(ROOT, exist_ok=True)
    write("lying-size.zip", lying_size_zip())
    write("two-entries.zip", zip_bytes([("a.txt", b"alpha"), ("dir/B.txt", b"beta")]))


if __name__ == "__main__":
    main()
