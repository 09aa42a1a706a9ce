"""Independent side of the key exchange's public-key format and session-key units.

Written on Python's `cryptography` (P-521 ECDH, compressed points, SHA-512, SHA3-512) and a
small DER reader of its own, so the C++ side is checked against a second reading of the format.

  keypair                 -> "<private scalar hex> <public key export hex>"
  encrypt <hash>          stdin "<public key export hex> <plain hex>..." -> units hex, one line
                          for each plain text
  decrypt <scalar hex>    stdin "<units hex>..." -> "<hash name> <plain hex>", one line for each
  export-ok               stdin public key export hex -> "ok" when it is a valid P-521 key
  wrap <wrap key hex>     stdin key blob hex -> the blob with the bytes after its 4-byte header
                          word run through AES-256-OFB (key: the wrap key reversed, IV: its
                          bytes 16 to 31)

A malformed input exits with status 2 and a message on stderr.
"""
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CURVE = ec.SECP521R1()
FIELD_BYTES = 66
CHUNK = 64
HASHES = {
    "sha512": ("2.16.840.1.101.3.4.2.3", hashes.SHA512),
    "sha3-512": ("2.16.840.1.101.3.4.2.10", hashes.SHA3_512),
}


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(2)


# ---- DER ----

def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


def der_integer(n):
    body = n.to_bytes(n.bit_length() // 8 + 1, "big")  # always room for a clear sign bit
    while len(body) > 1 and body[0] == 0 and body[1] < 0x80:
        body = body[1:]
    return der(0x02, body)


def der_oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, body)


def der_read(data, pos):
    """One element at pos: (tag, body, next position); strict definite lengths only."""
    if pos + 2 > len(data):
        fail("truncated element")
    tag, first = data[pos], data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 2 or pos + count > len(data):
            fail("bad length")
        length = int.from_bytes(data[pos:pos + count], "big")
        if length < 0x80 or (count == 2 and length < 0x100):
            fail("length not minimal")
        pos += count
    if pos + length > len(data):
        fail("element overruns its input")
    return tag, data[pos:pos + length], pos + length


def der_sequence_items(data):
    tag, body, end = der_read(data, 0)
    if tag != 0x30 or end != len(data):
        fail("not exactly one SEQUENCE")
    items, pos = [], 0
    while pos < len(body):
        t, b, pos = der_read(body, pos)
        items.append((t, b))
    return items


def oid_text(body):
    parts, value = [body[0] // 40, body[0] % 40], 0
    for byte in body[1:]:
        value = value << 7 | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    return ".".join(str(p) for p in parts)


# ---- the public key export: SEQUENCE { BIT STRING flags (one bit, 0 = public),
#      INTEGER key size in bytes, INTEGER x, INTEGER y } ----

def export_public(public_key):
    numbers = public_key.public_numbers()
    flags = der(0x03, bytes([7, 0]))
    return der(0x30, flags + der_integer(FIELD_BYTES) + der_integer(numbers.x) +
               der_integer(numbers.y))


def import_public(blob):
    items = der_sequence_items(blob)
    if len(items) != 4 or [t for t, _ in items] != [0x03, 0x02, 0x02, 0x02]:
        fail("export is not BIT STRING, INTEGER, INTEGER, INTEGER")
    if items[0][1] != bytes([7, 0]):
        fail("flags are not the single public bit")
    if int.from_bytes(items[1][1], "big") != FIELD_BYTES:
        fail("key size is not 66")
    x, y = (int.from_bytes(b, "big") for _, b in items[2:])
    try:
        return ec.EllipticCurvePublicNumbers(x, y, CURVE).public_key()
    except ValueError:
        fail("point not on P-521")


def hash_bytes(name, data):
    h = hashes.Hash(HASHES[name][1]())
    h.update(data)
    return h.finalize()


# ---- units: SEQUENCE { OID of the hash, OCTET STRING compressed temporary public key,
#      OCTET STRING chunk XOR hash(ECDH x-coordinate) } ----

def encrypt(hash_name, public_key, plain):
    out = b""
    for at in range(0, len(plain), CHUNK):
        chunk = plain[at:at + CHUNK]
        temp = ec.generate_private_key(CURVE)
        point = temp.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
        mask = hash_bytes(hash_name, temp.exchange(ec.ECDH(), public_key))
        masked = bytes(a ^ b for a, b in zip(chunk, mask))
        out += der(0x30, der_oid(HASHES[hash_name][0]) + der(0x04, point) + der(0x04, masked))
    return out


def decrypt(private_key, data):
    plain, names, pos = b"", set(), 0
    while pos < len(data):
        _, _, end = der_read(data, pos)
        items = der_sequence_items(data[pos:end])
        pos = end
        if [t for t, _ in items] != [0x06, 0x04, 0x04]:
            fail("unit is not OID, OCTET STRING, OCTET STRING")
        oid = oid_text(items[0][1])
        name = next((n for n, (o, _) in HASHES.items() if o == oid), None)
        if name is None:
            fail("unknown hash " + oid)
        point, masked = items[1][1], items[2][1]
        if len(point) != 1 + FIELD_BYTES or point[0] not in (2, 3):
            fail("temporary key is not a compressed P-521 point")
        if len(masked) > CHUNK:
            fail("chunk longer than the hash")
        temp = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, point)
        mask = hash_bytes(name, private_key.exchange(ec.ECDH(), temp))
        plain += bytes(a ^ b for a, b in zip(masked, mask))
        names.add(name)
    if len(names) != 1:
        fail("units disagree on the hash")
    return names.pop(), plain


def main():
    command = sys.argv[1]
    words = sys.stdin.read().split()
    if command == "keypair":
        key = ec.generate_private_key(CURVE)
        scalar = key.private_numbers().private_value
        print(format(scalar, "x"), export_public(key.public_key()).hex())
    elif command == "encrypt":
        public_key = import_public(bytes.fromhex(words[0]))
        for plain in words[1:]:
            print(encrypt(sys.argv[2], public_key, bytes.fromhex(plain)).hex())
    elif command == "decrypt":
        key = ec.derive_private_key(int(sys.argv[2], 16), CURVE)
        for units in words:
            name, plain = decrypt(key, bytes.fromhex(units))
            print(name, plain.hex())
    elif command == "export-ok":
        import_public(bytes.fromhex(words[0]))
        print("ok")
    elif command == "wrap":
        key = bytes.fromhex(sys.argv[2])
        blob = bytes.fromhex(words[0]) if words else b""
        ofb = Cipher(algorithms.AES(key[::-1]), modes.OFB(key[16:32])).encryptor()
        print((blob[:4] + ofb.update(blob[4:]) + ofb.finalize()).hex())
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
