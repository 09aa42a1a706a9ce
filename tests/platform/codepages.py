"""Converts texts with Python's own codecs, as a reference for the code-page layer.

Each input line is "<codec> <direction> <hex>": direction "encode" takes UTF-8 bytes and writes
the codec's bytes ('?' for what the codec lacks); "decode" takes the codec's bytes and writes
UTF-8 (U+FFFD for what does not decode). Each output line is the hex of the result.
"""
import sys

for line in sys.stdin:
    codec, direction, hexed = line.split()
    data = bytes.fromhex(hexed) if hexed != "-" else b""
    if direction == "encode":
        result = data.decode("utf-8").encode(codec, "replace")
    else:
        result = data.decode(codec, "replace").encode("utf-8")
    print(result.hex() or "-")
