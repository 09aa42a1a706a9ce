#pragma once
// The start of a capture device's stream. Within its first second a device may hand over what
// the sound server held before it started, all at once (PulseAudio hands over up to a second).
// Sent on, that audio would put every later block behind by as much, for the whole call. In
// that window a buffer that comes when the device has already delivered more than real time
// plus one block is dropped; later, a device runs at its own pace untouched. A device that
// starts (or resumes) after a pause begins a new window. The device's thread tells the time:
// a device keeps real time, whatever clock the rest of the program reads.

namespace platform {

class CaptureStartGate {
public:
    static constexpr double kWindowMs = 1000;
    static constexpr double kRestartGapMs = 500;
    static constexpr double kAheadMs = 60;

    // Known once the device has opened; 0 lets everything through.
    void SetBytesPerMs(double bytesPerMs) { m_bytesPerMs = bytesPerMs; }
    // Whether a buffer of `length` bytes that the device hands over at `nowMs` (a steady clock,
    // any origin) goes on.
    bool Admit(double nowMs, int length);

private:
    double m_bytesPerMs = 0;
    bool m_called = false;
    double m_started = 0;
    double m_lastCall = 0;
    double m_deliveredMs = 0;
};

}  // namespace platform
