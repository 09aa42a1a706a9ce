// Segmented stream cipher throughput beside raw AES-256 block encryption of the same bytes.
#include <tomcrypt.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "world/transport/StreamCipher.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
    constexpr size_t kMessage = 1400;  // a typical enciphered protocol message
    constexpr size_t kTotal = 64u << 20;
    std::vector<uint8_t> data(kMessage, 0x5c);
    std::vector<uint8_t> secret(256);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i * 7 + 1);

    StreamCipher cipher;
    cipher.SetKey(secret.data(), static_cast<int32_t>(secret.size()));
    auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < kTotal; done += kMessage)
        cipher.Encrypt(data.data(), static_cast<int32_t>(kMessage), true);
    double cipherSeconds = Seconds(start);

    int aes = register_cipher(&aes_desc);
    symmetric_ECB ecb;
    if (aes < 0 || ecb_start(aes, secret.data(), 32, 14, &ecb) != CRYPT_OK) {
        std::fprintf(stderr, "AES setup failed\n");
        return 1;
    }
    std::vector<uint8_t> blocks(kMessage / 16 * 16, 0x5c);
    start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < kTotal; done += blocks.size())
        ecb_encrypt(blocks.data(), blocks.data(), blocks.size(), &ecb);
    double ecbSeconds = Seconds(start);
    ecb_done(&ecb);

    double mb = static_cast<double>(kTotal) / (1024.0 * 1024.0);
    std::printf("%-40s %10s\n", "", "MB/s");
    std::printf("%-40s %10.1f\n", "StreamCipher segmented (1400-byte calls)", mb / cipherSeconds);
    std::printf("%-40s %10.1f\n", "libtomcrypt AES-256 ECB (same bytes)", mb / ecbSeconds);
    std::printf("data byte %02x %02x\n", data[0], blocks[0]);  // keep the work observable
    return 0;
}
