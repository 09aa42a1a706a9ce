"""Reads and writes compressed message blocks with Python's own zlib.

  zlib_interop.py inflate          block on stdin; prints "<header size> <version> <hex content>"
  zlib_interop.py deflate VERSION  content on stdin; writes a block (zlib level 6) to stdout

Block header: big-endian 16-bit words. 10-byte form (versions 1-3): total, header word 0,
type 0xFFFF, version, field count 0. 16-byte form (version 4): 16, version, type 0xFFFF,
header word 0, field count 0, reserved 0, 32-bit total written low half first.
"""
import struct
import sys
import zlib

BLOCK_TYPE = 0xFFFF


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def inflate(block):
    if len(block) >= 16 and struct.unpack(">H", block[:2])[0] == 16:
        _, version, mtype, word, count, reserved, low, high = struct.unpack(">8H", block[:16])
        total, size = low | (high << 16), 16
        if reserved != 0:
            fail("reserved word %d" % reserved)
    else:
        total, word, mtype, version, count = struct.unpack(">5H", block[:10])
        size = 10
    if mtype != BLOCK_TYPE or word != 0 or count != 0:
        fail("not a block header: type %x word %d count %d" % (mtype, word, count))
    if total != len(block):
        fail("total %d but %d bytes" % (total, len(block)))
    content = zlib.decompress(block[size:])
    sys.stdout.write("%d %d %s\n" % (size, version, content.hex()))


def deflate(version, content):
    body = zlib.compress(content, 6)
    if version >= 4:
        total = 16 + len(body)
        header = struct.pack(">8H", 16, version, BLOCK_TYPE, 0, 0, 0, total & 0xFFFF, total >> 16)
    else:
        total = 10 + len(body)
        if total > 0xFFFF:
            fail("too long for the 10-byte form")
        header = struct.pack(">5H", total, 0, BLOCK_TYPE, version, 0)
    sys.stdout.buffer.write(header + body)


def main():
    data = sys.stdin.buffer.read()
    if sys.argv[1] == "inflate":
        inflate(data)
    elif sys.argv[1] == "deflate":
        deflate(int(sys.argv[2]), data)
    else:
        fail("unknown mode")


if __name__ == "__main__":
    main()
