/*
 * Blocks under kMappedBlockBytes come from malloc and larger ones from an anonymous private
 * mapping rounded up to whole pages, and CodedBuffer builds a growable buffer on them. FreeBlock
 * chooses free or munmap from the size it is given, and recomputes the mapped length from it with
 * BlockCapacity. The capacity works as well as the size first asked for: both fall on the same
 * side of the threshold, and a page multiple rounds to itself.
 */
#include "video_process/CodedBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace video {

namespace {

size_t PageSize() {
    // Asked of the system once; a nonpositive answer falls back to 4096.
    static const size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<size_t>(size) : size_t{4096};
    }();
    return page;
}

}  // namespace

size_t BlockCapacity(size_t bytes) {
    if (bytes < kMappedBlockBytes) return bytes;
    const size_t page = PageSize();
    // Past this point bytes + page - 1 would wrap around.
    if (bytes > SIZE_MAX - page) return bytes;  // refused by AllocateBlock anyway
    // With 4096-byte pages, 300000 bytes rounds up to 74 pages, 303104 bytes.
    return (bytes + page - 1) / page * page;
}

uint8_t* AllocateBlock(size_t bytes) {
    if (bytes == 0) return nullptr;
    if (bytes < kMappedBlockBytes) return static_cast<uint8_t*>(std::malloc(bytes));
    const size_t capacity = BlockCapacity(bytes);
    if (capacity < bytes) return nullptr;
    void* block = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<uint8_t*>(block);
}

void FreeBlock(uint8_t* block, size_t bytes) {
    if (!block) return;
    // The size picks the allocator, so a block must be freed with a size on the same side of the
    // threshold as the one it was allocated with.
    if (bytes < kMappedBlockBytes) std::free(block);
    else munmap(block, BlockCapacity(bytes));
}

bool CodedBuffer::Reserve(size_t bytes) {
    if (bytes <= m_capacity) return true;
    uint8_t* block = AllocateBlock(bytes);
    if (!block) return false;
    // The new block is filled before the old one goes, so a refused allocation leaves content and
    // capacity as they were.
    if (m_size) std::memcpy(block, m_data, m_size);
    FreeBlock(m_data, m_capacity);
    m_data = block;
    m_capacity = BlockCapacity(bytes);
    return true;
}

bool CodedBuffer::Append(const uint8_t* bytes, size_t length) {
    if (length == 0) return true;
    // Refuses a length whose sum with the current size would overflow size_t.
    if (length > SIZE_MAX - m_size || !Reserve(m_size + length)) return false;
    std::memcpy(m_data + m_size, bytes, length);
    m_size += length;
    return true;
}

void CodedBuffer::DropFront(size_t length) {
    if (length >= m_size) {
        m_size = 0;
        return;
    }
    // memmove because the kept tail and the front overlap.
    std::memmove(m_data, m_data + length, m_size - length);
    m_size -= length;
}

void CodedBuffer::Free() {
    FreeBlock(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = 0;
}

void CodedBuffer::Swap(CodedBuffer& other) noexcept {
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
}

}  // namespace video
