"""Independent AES-256 keystream for the stream cipher tests (python3-cryptography).

  aes_ofb.py ofb KEYHEX IVHEX            standard AES-256-OFB of stdin
  aes_ofb.py segmented SECRETHEX PRE     the connection cipher: key folded from the secret,
                                         IV = secret[16:32], PRE perturbations before the data,
                                         one more before every 1024-byte stream offset
Writes the result bytes to stdout.
"""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def ofb(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.OFB(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def fold(secret):
    # Key byte k is the sum of s[L-1-k], s[L-1-k-32], ... (mod 256).
    key = bytearray(32)
    n = len(secret)
    for k in range(32):
        key[k] = sum(secret[i] for i in range(n - 1 - k, -1, -32)) & 255
    return bytes(key)


def segmented(secret, pre, data):
    ecb = Cipher(algorithms.AES(fold(secret)), modes.ECB()).encryptor()
    register = bytearray(secret[16:32])
    position = 0
    count = 0

    def perturb():
        nonlocal position, count
        count = (count + 1) % 3863
        position = (position + count) % 16
        register[position] = (register[position] + 1) & 255

    for _ in range(pre):
        perturb()
    out = bytearray(len(data))
    for offset, byte in enumerate(data):
        if offset and offset % 1024 == 0:
            perturb()
        if position == 0:
            register[:] = ecb.update(bytes(register))
        out[offset] = byte ^ register[position]
        position = (position + 1) % 16
    return bytes(out)


def main():
    data = sys.stdin.buffer.read()
    mode = sys.argv[1]
    if mode == "ofb":
        result = ofb(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), data)
    elif mode == "segmented":
        result = segmented(bytes.fromhex(sys.argv[2]), int(sys.argv[3]), data)
    else:
        sys.exit("unknown mode " + mode)
    sys.stdout.buffer.write(result)


if __name__ == "__main__":
    main()
