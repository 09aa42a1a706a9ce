#include "platform/CaptureStartGate.h"

namespace platform {

bool CaptureStartGate::Admit(double nowMs, int length) {
    if (!m_called || nowMs - m_lastCall > kRestartGapMs) {
        m_started = nowMs;
        m_deliveredMs = 0;
    }
    m_called = true;
    m_lastCall = nowMs;
    const double elapsedMs = nowMs - m_started;
    if (elapsedMs < kWindowMs && m_bytesPerMs > 0) {
        if (m_deliveredMs > elapsedMs + kAheadMs) return false;  // held before the start
        m_deliveredMs += length / m_bytesPerMs;
    }
    return true;
}

}  // namespace platform
