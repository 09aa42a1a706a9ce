"""The login's digests with Python's hashlib, as a reference.

Each input line is "password <hex>" or "name <build> <hex>" (hex of the text's bytes, "-" for
none); each output line is the hex digest: for a password, MD5 over its byte length as 4
little-endian bytes and the text reversed (16 zero bytes for the empty text and for texts of
255 bytes or more); for a name, MD5 over the build number as 4 little-endian bytes and the name.
"""
import hashlib
import struct
import sys

for line in sys.stdin:
    parts = line.split()
    text = bytes.fromhex(parts[-1]) if parts[-1] != "-" else b""
    if parts[0] == "password":
        if len(text) == 0 or len(text) >= 255:
            print("00" * 16)
        else:
            print(hashlib.md5(struct.pack("<I", len(text)) + text[::-1]).hexdigest())
    else:
        print(hashlib.md5(struct.pack("<i", int(parts[1])) + text).hexdigest())
