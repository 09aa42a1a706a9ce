#pragma once
// Bytes counted against a limit, from several threads. A budget may draw on a parent as well
// (one presenter's share of what all receivers may hold): a take then counts on both or on
// neither.
#include <atomic>
#include <cstddef>

namespace video {

class ByteBudget {
public:
    explicit ByteBudget(size_t limit, ByteBudget* parent = nullptr)
        : m_limit(limit), m_parent(parent) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Counts n more bytes; false, counting nothing, when that would pass a limit.
    bool Take(size_t n);
    void Give(size_t n);
    size_t Used() const { return m_used; }
    size_t Limit() const { return m_limit; }

private:
    const size_t m_limit;
    ByteBudget* const m_parent;
    std::atomic<size_t> m_used{0};
};

}  // namespace video
