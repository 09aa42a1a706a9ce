#pragma once
// MD5 (RFC 1321): the login request's password and name digests.
#include <cstddef>
#include <cstdint>

struct Md5Context {
    uint32_t state[4];
    uint32_t count[2];  // bits hashed, low word first
    uint8_t buffer[64];
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, size_t length);
// Writes the 16-byte digest and zeroes the context.
void Md5Final(uint8_t digest[16], Md5Context* ctx);
// One 64-byte block into the state.
void Md5Transform(uint32_t state[4], const uint8_t block[64]);

// Digest of one buffer.
void Md5Digest(const void* data, size_t length, uint8_t digest[16]);
