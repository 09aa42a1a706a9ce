/*
 * Take counts bytes here by compare-and-swap, then on the parent, undoing its own count when the
 * parent refuses; Give undoes both.
 */
#include "video_process/ByteBudget.h"

namespace video {

bool ByteBudget::Take(size_t n) {
    size_t used = m_used.load();
    do {
        // Written as used > limit - n so that used + n is never computed when it would wrap.
        if (n > m_limit || used > m_limit - n) return false;
    } while (!m_used.compare_exchange_weak(used, used + n));
    if (m_parent && !m_parent->Take(n)) {
        m_used -= n;
        return false;
    }
    return true;
}

void ByteBudget::Give(size_t n) {
    m_used -= n;
    if (m_parent) m_parent->Give(n);
}

}  // namespace video
