#pragma once
// Bytes of coded frames as the receivers and the decoder hold them. A remote presenter may send
// frames of many megabytes; the blocks that hold them must go back to the system once the frame
// is gone. Left to malloc they do not: glibc raises its mmap threshold each time a large mapped
// block is freed, so the next large blocks come from the arena of whichever thread asks (every
// decode thread has its own) and stay resident there after they are freed. Large blocks are
// therefore mapped here directly and unmapped when freed; small ones come from malloc.
#include <cstddef>
#include <cstdint>

namespace video {

// Blocks of this size or more are mapped; smaller ones come from malloc.
inline constexpr size_t kMappedBlockBytes = 256u << 10;

// The capacity a block asked for `bytes` gets (mapped blocks are whole pages).
size_t BlockCapacity(size_t bytes);
// A block of BlockCapacity(bytes) bytes; null when memory is refused (or bytes is 0).
uint8_t* AllocateBlock(size_t bytes);
// Frees a block of AllocateBlock(bytes); null is ignored.
void FreeBlock(uint8_t* block, size_t bytes);

// A growable byte buffer on such blocks. Nothing throws: growing answers false when memory is
// refused, and the buffer is then as it was.
class CodedBuffer {
public:
    CodedBuffer() = default;
    ~CodedBuffer() { Free(); }
    CodedBuffer(CodedBuffer&& other) noexcept { Swap(other); }
    CodedBuffer& operator=(CodedBuffer&& other) noexcept {
        if (this != &other) {
            Free();
            Swap(other);
        }
        return *this;
    }
    CodedBuffer(const CodedBuffer&) = delete;
    CodedBuffer& operator=(const CodedBuffer&) = delete;

    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }

    // Room for `bytes` in all, the content kept.
    bool Reserve(size_t bytes);
    // Appends within the capacity or after growing to exactly what is needed.
    bool Append(const uint8_t* bytes, size_t length);
    // Drops the first `length` bytes.
    void DropFront(size_t length);
    // Gives the block back: size and capacity 0.
    void Free();
    void Swap(CodedBuffer& other) noexcept;

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

}  // namespace video
