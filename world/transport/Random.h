#pragma once
// The process-wide pseudo-random source (MT19937 with a seeding of its own) and the
// system entropy source that feeds the crypto library.
#include <cstdint>

// Seed used when a draw comes before anything seeded the generator.
constexpr uint32_t kRandomDefaultSeed = 5489;

// Next 32-bit output; seeds the generator with kRandomDefaultSeed on first use if needed.
uint32_t RandomNext();

// Seeds the generator with value unless it is already seeded; later calls do nothing.
void RandomMixSeed(uint32_t value);

// Fills count bytes with little-endian outputs of RandomNext; a tail shorter than a word
// is covered by one more output written over the last four bytes.
void FillRandomBytes(void* buffer, int32_t count);

// Cryptographic random bytes from the operating system for secrets and key material. Returns
// length, or 0 with the buffer zeroed when that source fails: a guessable generator never
// stands in for it.
uint32_t SystemRandomBytes(void* buffer, uint32_t length);

// Tests only: returns the generator to its unseeded start so each test picks its own seed.
void RandomResetForTest();
