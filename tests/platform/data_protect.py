"""Independent AES-256-GCM for the protected-secret blob: magic 00 'TDP1', 12-byte nonce,
ciphertext, 16-byte tag; the magic is the associated data.

  data_protect.py KEYFILE open HEX   -> prints the opened text
  data_protect.py KEYFILE seal TEXT  -> prints the blob as hex
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"\x00TDP1"

key = open(sys.argv[1], "rb").read()
aes = AESGCM(key)
if sys.argv[2] == "open":
    blob = bytes.fromhex(sys.argv[3])
    assert blob[:5] == MAGIC
    print(aes.decrypt(blob[5:17], blob[17:], MAGIC).decode(), end="")
else:
    nonce = os.urandom(12)
    print((MAGIC + nonce + aes.encrypt(nonce, sys.argv[3].encode(), MAGIC)).hex(), end="")
