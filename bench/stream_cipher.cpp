// The segmented stream cipher beside libtomcrypt's own AES-256 in output-feedback mode over the
// same bytes in the same 1400-byte calls: the perturbation every 1024 bytes and the
// bookkeeping are what the ratio shows.
#include <tomcrypt.h>

#include <cstdio>
#include <vector>

#include "bench/BenchKit.h"
#include "world/transport/StreamCipher.h"

int main() {
    // kTotal is 16 << 20 = 16,777,216 bytes; both loops step by 1400 while done < kTotal, so each
    // makes 11,984 calls and covers 16,777,600 bytes, slightly more than kTotal.
    constexpr size_t kMessage = 1400;  // a typical enciphered protocol message
    constexpr size_t kTotal = 16u << 20;
    // Both loops encipher their own 1400-byte buffer in place, call after call, so every call
    // after the first works on the previous call's output; data and raw start from the same 0x5c
    // bytes.
    std::vector<uint8_t> data(kMessage, 0x5c);
    std::vector<uint8_t> secret(256);
    // A fixed, deterministic 256-byte key, so every run enciphers the same way and runs can be
    // compared.
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i * 7 + 1);

    StreamCipher cipher;
    cipher.SetKey(secret.data(), static_cast<int32_t>(secret.size()));

    const int aes = register_cipher(&aes_desc);
    symmetric_OFB ofb;
    const uint8_t iv[16] = {};
    // AES-256 takes the first 32 bytes of the same secret as its key, with 14 rounds and a zero
    // IV; if registration or setup fails, the program exits with 1 before any timing.
    if (aes < 0 || ofb_start(aes, iv, secret.data(), 32, 14, &ofb) != CRYPT_OK) {
        std::fprintf(stderr, "AES setup failed\n");
        return 1;
    }
    std::vector<uint8_t> raw(kMessage, 0x5c);
    // kTotal in decimal megabytes (16.777216), passed to the comparison along with its "ms per MB"
    // label.
    const double mb = static_cast<double>(kTotal) / 1e6;
    benchkit::Compare("stream_cipher: 16 MB in 1400-byte calls",
                      benchkit::Timed("StreamCipher::Encrypt",
                                      [&] {
                                          for (size_t done = 0; done < kTotal; done += kMessage)
                                              cipher.Encrypt(data.data(),
                                                             static_cast<int32_t>(kMessage), true);
                                          benchkit::Keep(data[0]);
                                      }),
                      benchkit::Timed("libtomcrypt ofb_encrypt (AES-256)",
                                      [&] {
                                          for (size_t done = 0; done < kTotal; done += kMessage)
                                              ofb_encrypt(raw.data(), raw.data(), kMessage, &ofb);
                                          benchkit::Keep(raw[0]);
                                      }),
                      {"ms per MB", 1e3, mb});
    ofb_done(&ofb);
    return 0;
}
