#include "voice/VoiceUdpTransport.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/EpochClock.h"
#include "world/transport/Udp.h"

namespace voice {

VoiceUdpTransport g_voiceTransport;

VoiceUdpTransport::~VoiceUdpTransport() {
    Stop();
}

platform::WakeEvent& VoiceUdpTransport::WakeEvent() {
    if (!m_wakeEvent) m_wakeEvent = std::make_unique<platform::WakeEvent>();
    return *m_wakeEvent;
}

int VoiceUdpTransport::Start(const char* host, uint16_t port) {
    Stop();
    m_remote = NetAddress();
    ResolveAddress(host, &m_remote);  // a failure leaves the address empty
    m_port = port;
    // Exists before Enqueue can see the transport running, and starts unset: the new thread
    // wakes for what is queued from now on (Stop above left it set).
    WakeEvent().Reset();
    m_stop = false;
    m_thread = std::thread(&VoiceUdpTransport::IoThread, this);
    m_threadId = m_thread.get_id();
    m_running = true;
    return 0;
}

int VoiceUdpTransport::Stop() {
    if (m_thread.joinable() && std::this_thread::get_id() == m_threadId.load()) return -1;
    // The flag goes up before the wake-up: a thread woken first would otherwise go
    // back to its long wait without seeing it.
    if (m_thread.joinable()) m_stop = true;
    WakeEvent().Set();
    if (m_thread.joinable()) {
        m_running = false;
        m_thread.join();
        m_threadId = std::thread::id();
    }
    return 0;
}

int VoiceUdpTransport::Enqueue(VoiceSlot& slot) {
    if (m_stop.load() || !m_running.load()) return -1;
    if (CheckOutgoingLengths(VoicePacketHeader::Unpack(slot.data())) != 0) return -2;
    EncipherDatagram(slot.data(), slot.size());
    Push(m_sendSlots, slot.data(), slot.size());
    m_wakeEvent->Set();
    return 0;
}

void VoiceUdpTransport::Push(std::deque<VoiceSlot>& queue, const uint8_t* datagram, size_t length) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (queue.size() >= kMaxQueuedSlots) queue.pop_front();
    VoiceSlot& slot = queue.emplace_back();
    std::memcpy(slot.data(), datagram, length);
    std::memset(slot.data() + length, 0, slot.size() - length);
}

bool VoiceUdpTransport::TakeReceived(VoiceSlot& slot) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_receiveSlots.empty()) return false;
    slot = m_receiveSlots.front();
    m_receiveSlots.pop_front();
    ++m_taken;
    return true;
}

size_t VoiceUdpTransport::ReceiveQueued() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_receiveSlots.size();
}

size_t VoiceUdpTransport::SendQueued() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sendSlots.size();
}

bool VoiceUdpTransport::SendWaiting() const {
    return SendQueued() != 0;
}

void VoiceUdpTransport::Log(const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (m_logSink) m_logSink(line);
}

void VoiceUdpTransport::TakeClockReply(const ClockReply& reply) {
    const ClockSync sync = ComputeClockSync(reply, NowMs());
    m_roundTrip = sync.roundTrip;
    m_clockOffset = sync.offset;
    m_clockKnown = true;
}

void VoiceUdpTransport::IoThread() {
    UDP udp;
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    const int created = udp.CreateClient(m_remote, m_port);
    Log("UDP::CreateClient: %s|%d [%d]", m_remote.ToText().c_str(), m_port, created);
    udp.setBlocking(-1, -1);
    udp.SetBufferSizes(kSocketBufferBytes, kSocketBufferBytes);
    platform::WakeEvent& wake = *m_wakeEvent;

    while (!m_stop.load()) {
        int flags = 0;
        if (SendWaiting()) {
            flags = udp.Poll(0, true, nullptr);
        } else {
            m_idleWaits++;
            flags = udp.Poll(kIdlePollMs, false, &wake);
        }

        for (int pass = 0; pass < kMaxReceivePasses && (flags & UDP::kPollReadable); ++pass) {
            std::memset(buffer.data(), 0, buffer.size());
            int length = 0;
            const int error = udp.RecvFrom(buffer.data(), static_cast<int>(buffer.size()), &length);
            if (error != 0) {
                Log("UDP::RecvFrom: failed [%d]", error);
                break;
            }
            if (udp.PendingError() != 0) break;
            const size_t received = length > 0 ? static_cast<size_t>(length) : 0;
            ClockReply reply;
            if (received >= kMinVoiceDatagram && received <= kVoiceSlotSize) {
                // Only the datagram itself: the buffer may still hold bytes of a
                // longer one the endpoint dropped during the same receive.
                if (AcceptReceivedDatagram(buffer.data(), received)) {
                    Push(m_receiveSlots, buffer.data(), received);
                    if (const ReceiveHook hook = m_receiveHook.load()) hook();
                }
            } else if (ParseClockReply(buffer.data(), received, &reply)) {
                TakeClockReply(reply);
            } else if (received != kClockReplySize) {
                continue;  // nothing waiting, or a size that is never queued
            }
            flags = udp.Poll(0, SendWaiting(), nullptr);
        }

        while (flags & UDP::kPollWritable) {
            VoiceSlot slot;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                if (m_sendSlots.empty()) break;
                slot = m_sendSlots.front();
                m_sendSlots.pop_front();
            }
            const VoicePacketHeader header = VoicePacketHeader::Unpack(slot.data());
            if (header.from != 0 && header.totalLength >= kVoiceHeaderSize &&
                header.totalLength <= kVoiceSlotSize) {
                const int error = udp.Sendto(slot.data(), static_cast<int>(header.totalLength));
                if (error != 0) {
                    Log("UDP::Sendto: failed [%d]", error);
                    break;
                }
            }
            flags = udp.Poll(0, true, nullptr);
        }

        if (flags & UDP::kPollError) Log("Poll: Socket hung up [%d]", udp.PendingError());
        if (flags & UDP::kPollNoSocket) {
            Log("Poll: Socket failed [%d]", udp.PendingError());
            // Nothing can arrive without a socket: rest until something is queued or the
            // thread is stopped, instead of spinning.
            if (!m_stop.load() && wake.Wait(-1)) wake.Reset();
        }
    }
    udp.Close();
}

}  // namespace voice
