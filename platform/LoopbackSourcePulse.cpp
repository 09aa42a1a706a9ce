// Other programs' sound from PulseAudio (or PipeWire's PulseAudio server): one monitor stream
// per playback stream (sink input) of another process, never the sink's monitor, which would
// carry our own playback back into the microphone.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unistd.h>
#include <vector>

#include "platform/DebugOutput.h"
#include "platform/LoopbackSource.h"
#include "platform/PulseConnection.h"

namespace platform {

// Reads the parent id from /proc/<pid>/stat, using only its first 511 bytes; 0 when the process is
// gone or the text does not parse.
pid_t ParentProcess(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return 0;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name may hold spaces and parentheses: the state and parent follow the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) return 0;
    char state = 0;
    int parent = 0;
    // After the last ')' come the state letter and the parent: "1234 (a b) S 77 ..." gives 'S' and
    // 77.
    if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

// Walks up from pid at most 128 steps. Root is tested before the stop at 1, so a root of 1 still
// matches. Example: with parents 300→200→100 and root 100, the third step returns true. A parent
// of 0, or a process that is its own parent, ends with false.
bool InProcessTree(pid_t pid, pid_t root, const std::function<pid_t(pid_t)>& parentOf) {
    if (pid <= 0 || root <= 0) return false;
    for (int depth = 0; depth < 128 && pid > 0; ++depth) {
        if (pid == root) return true;
        if (pid == 1) return false;
        const pid_t parent = parentOf(pid);
        if (parent == pid) return false;
        pid = parent;
    }
    return false;
}

namespace {

constexpr uint32_t kOperationTimeoutMs = 1000;
// A stream that runs this far ahead of a silent one is mixed without waiting for it.
constexpr size_t kAheadPackets = 2;
// What one stream may hold before its oldest samples are dropped.
constexpr size_t kMaxHeldPackets = 4;

// A decimal process id from a property text sent by another program.
pid_t ParsePid(const char* text) {
    if (!text || !*text) return 0;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // errno catches out-of-range input and *end catches trailing text: "12x", "-5" and "0" all
    // give 0.
    if (errno || *end || v <= 0 || v > 0x7fffffff) return 0;
    return static_cast<pid_t>(v);
}

class PulseLoopbackSource : public LoopbackSource {
public:
    PulseLoopbackSource(std::string server, uint32_t timeoutMs)
        : m_server(std::move(server)), m_timeoutMs(timeoutMs) {}
    ~PulseLoopbackSource() override { Teardown(); }

    // Teardown first drops any previous connection and streams. The format must be 16-bit mono or
    // stereo, with whole frames per packet: stereo 5760 bytes is 1440 frames, while 5762 is
    // rejected.
    int32_t Open(const LoopbackRequest& request, PacketFn packet, EndedFn ended) override {
        Teardown();
        const size_t frameBytes = static_cast<size_t>(request.channels) * 2;
        if (request.bitsPerSample != 16 || request.channels < 1 || request.channels > 2 ||
            request.sampleRate < 8000 || request.sampleRate > 192000 ||
            request.packetBytes < frameBytes || request.packetBytes % frameBytes != 0 ||
            request.packetBytes > 1u << 20) {
            return kLoopbackBadFormat;
        }
        m_request = request;
        m_packet = std::move(packet);
        m_ended = std::move(ended);
        m_stopped = false;
        m_capturing = false;
        m_endReported = false;
        m_spec = {PA_SAMPLE_S16LE, static_cast<uint32_t>(request.sampleRate),
                  static_cast<uint8_t>(request.channels)};
        // Counts int16 values across all channels: 5760 bytes give 2880.
        m_packetSamples = request.packetBytes / 2;
        m_mix.assign(m_packetSamples, 0);
        if (!m_conn.Connect(m_server, "Tandro other programs' sound", m_timeoutMs))
            return kLoopbackTimeout;
        // A lost server ends the source with kLoopbackServerLost, unless Stop came first.
        m_conn.SetLostHandler([this] { ReportEnd(kLoopbackServerLost); });
        PulseConnection::Lock lock(m_conn);
        // The callback is set and the subscription confirmed under the loop lock. Until Start sets
        // m_capturing, OnEvent ignores every event.
        pa_context_set_subscribe_callback(m_conn.Context(), &PulseLoopbackSource::OnEvent, this);
        if (!m_conn.Await(pa_context_subscribe(m_conn.Context(), PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                               nullptr, nullptr),
                          kOperationTimeoutMs)) {
            return kLoopbackTimeout;
        }
        return kLoopbackOk;
    }

    int32_t Start() override {
        if (!m_conn) return kLoopbackUnexpected;
        PulseConnection::Lock lock(m_conn);
        // Set before the listing is requested so its replies are accepted. This returns before any
        // stream is recorded.
        m_capturing = true;
        // The streams already playing; new ones arrive through the subscription.
        pa_operation* op = pa_context_get_sink_input_info_list(m_conn.Context(),
                                                               &PulseLoopbackSource::OnSinkInput, this);
        if (!op) return kLoopbackFailed;
        pa_operation_unref(op);
        return kLoopbackOk;
    }

    void Stop() override {
        // Set first, and atomically, so MixReady and ReportEnd stop at once on the loop thread.
        // From the loop thread the connection is not torn down here; the next Open or the
        // destructor does that.
        m_stopped = true;
        if (m_conn.InLoopThread()) return;
        Teardown();
    }

private:
    // stream stays null while the sink's monitor is looked up; held queues samples not yet mixed.
    struct Track {
        pa_stream* stream = nullptr;
        uint32_t sink = PA_INVALID_INDEX;
        std::deque<int16_t> held;
    };

    void Teardown() {
        if (!m_conn) return;
        {
            // Streams are dropped under the loop lock so no callback sees a half-cleared map. The
            // connection is closed after the lock is released.
            PulseConnection::Lock lock(m_conn);
            m_capturing = false;
            for (auto& [index, track] : m_tracks) DropStream(track.stream);
            m_tracks.clear();
        }
        m_conn.Close();
    }

    static void DropStream(pa_stream* s) {
        if (!s) return;
        // Callbacks are cleared before disconnecting so nothing calls back into this object once
        // its track is gone.
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    void ReportEnd(int32_t reason) {
        // Reports at most once per Open, and never after Stop, which is not an end by itself.
        if (m_endReported || m_stopped) return;
        m_endReported = true;
        m_capturing = false;
        if (m_ended) m_ended(reason);
    }

    static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self) {
        auto* me = static_cast<PulseLoopbackSource*>(self);
        if (!me->m_capturing) return;
        // Only sink-input events count. A removal forgets the stream; a new or changed one is
        // looked up and lands in OnSinkInput.
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            me->Forget(index);
        } else if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
            // A change may be a move to another sink, whose monitor the stream must follow.
            if (pa_operation* op = pa_context_get_sink_input_info(c, index, &OnSinkInput, me))
                pa_operation_unref(op);
        }
    }

    void Forget(uint32_t sinkInput) {
        auto it = m_tracks.find(sinkInput);
        if (it == m_tracks.end()) return;
        DropStream(it->second.stream);
        m_tracks.erase(it);
        MixReady();  // the others need not wait for it any more
    }

    bool Wanted(const pa_sink_input_info* info) const {
        // A stream without a readable process id parses to 0, which is never in the tree. It is
        // recorded when includeTree is false and skipped when true.
        const pid_t pid =
            ParsePid(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
        const bool inTree = InProcessTree(pid, m_request.processId, &ParentProcess);
        return m_request.includeTree ? inTree : !inTree;
    }

    static void OnSinkInput(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
        auto* me = static_cast<PulseLoopbackSource*>(self);
        if (eol || !info || !me->m_capturing) return;
        auto known = me->m_tracks.find(info->index);
        if (known != me->m_tracks.end()) {
            if (known->second.sink == info->sink) return;
            // Moved: the old monitor stream hears nothing more of it.
            me->Forget(info->index);
        }
        if (!me->Wanted(info)) return;
        // A placeholder with no stream marks the input as handled while its sink's monitor source
        // is fetched.
        me->m_tracks[info->index] = Track{nullptr, info->sink, {}};
        // The monitor stream records from the sink's monitor source, restricted to this input.
        if (pa_operation* op = pa_context_get_sink_info_by_index(c, info->sink, &OnSink, me))
            pa_operation_unref(op);
    }

    static void OnSink(pa_context* c, const pa_sink_info* info, int eol, void* self) {
        auto* me = static_cast<PulseLoopbackSource*>(self);
        if (eol || !info) return;
        // Indexes are collected first because a failed Record erases from the map being walked.
        // One sink reply serves every track waiting on that sink.
        std::vector<uint32_t> waiting;
        for (auto& [index, t] : me->m_tracks)
            if (!t.stream && t.sink == info->index) waiting.push_back(index);
        for (uint32_t index : waiting)
            if (!me->Record(c, index, info->monitor_source)) me->m_tracks.erase(index);
    }

    bool Record(pa_context* c, uint32_t sinkInput, uint32_t monitorSource) {
        auto it = m_tracks.find(sinkInput);
        // The track may have been forgotten, or capture ended, while the sink was being looked up.
        if (!m_capturing || it == m_tracks.end()) return false;
        pa_stream* s = pa_stream_new(c, "Other programs' sound", &m_spec, nullptr);
        if (!s) return false;
        if (pa_stream_set_monitor_stream(s, sinkInput) < 0) {
            pa_stream_unref(s);
            return false;
        }
        pa_stream_set_read_callback(s, &PulseLoopbackSource::OnRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        // Asks for fragments of a third of a packet (1920 bytes for 5760), so each packet fills
        // from several reads. A maxlength of -1 keeps the server's default.
        attr.fragsize = static_cast<uint32_t>(m_request.packetBytes / 3);
        char source[16];
        std::snprintf(source, sizeof source, "%u", monitorSource);
        // DONT_MOVE pins the stream to this monitor. A move of the sink input is handled by
        // OnSinkInput, which forgets the track and records it anew.
        if (pa_stream_connect_record(s, source, &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE |
                                                                    PA_STREAM_ADJUST_LATENCY)) < 0) {
            pa_stream_unref(s);
            return false;
        }
        it->second.stream = s;
        return true;
    }

    static void OnRead(pa_stream* s, size_t, void* self) {
        auto* me = static_cast<PulseLoopbackSource*>(self);
        // The track is found by its stream. With none, data is still read and dropped so the
        // stream keeps flowing.
        Track* track = nullptr;
        for (auto& [index, t] : me->m_tracks)
            if (t.stream == s) track = &t;
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            if (track && me->m_capturing) {
                if (data) {
                    const auto* samples = static_cast<const int16_t*>(data);
                    track->held.insert(track->held.end(), samples, samples + bytes / 2);
                } else {
                    track->held.insert(track->held.end(), bytes / 2, 0);  // a hole is silence
                }
                // Holds at most four packets: with 2880 samples per packet, a track holding 12000
                // loses its oldest 480.
                const size_t limit = kMaxHeldPackets * me->m_packetSamples;
                if (track->held.size() > limit)
                    track->held.erase(track->held.begin(),
                                      track->held.begin() + (track->held.size() - limit));
            }
            // Each peeked fragment, hole or not, must be dropped before the next peek.
            pa_stream_drop(s);
        }
        me->MixReady();
    }

    // Mixes and hands out packets while every stream has one, or one stream runs far ahead.
    void MixReady() {
        while (m_capturing && !m_stopped && !m_tracks.empty()) {
            // Only ready streams are measured; with none, most stays 0 and nothing is mixed.
            size_t most = 0, least = SIZE_MAX;
            for (auto& [index, t] : m_tracks) {
                // Streams being set up or already failed do not hold the others back.
                if (!t.stream || pa_stream_get_state(t.stream) != PA_STREAM_READY) continue;
                most = std::max(most, t.held.size());
                least = std::min(least, t.held.size());
            }
            if (most < m_packetSamples) return;
            // Example with 2880 samples per packet: if A holds 3000 and B holds 100, this waits.
            // Once A reaches 5760, A gives 2880 samples and B gives its 100 followed by silence.
            if (least < m_packetSamples && most < kAheadPackets * m_packetSamples) return;
            std::vector<int32_t> sum(m_packetSamples, 0);
            // Every track gives what it holds, up to one packet, including tracks not yet ready.
            for (auto& [index, t] : m_tracks) {
                const size_t n = std::min(t.held.size(), m_packetSamples);
                for (size_t i = 0; i < n; ++i) sum[i] += t.held[i];
                t.held.erase(t.held.begin(), t.held.begin() + static_cast<std::ptrdiff_t>(n));
            }
            for (size_t i = 0; i < m_packetSamples; ++i)
                m_mix[i] = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
            // The loop goes on, so a backlog can yield several packets in one call; m_mix is
            // reused for each.
            if (m_packet)
                m_packet(reinterpret_cast<const uint8_t*>(m_mix.data()), m_packetSamples * 2);
        }
    }

    const std::string m_server;
    const uint32_t m_timeoutMs;
    PulseConnection m_conn;
    LoopbackRequest m_request;
    pa_sample_spec m_spec{};
    size_t m_packetSamples = 0;
    std::vector<int16_t> m_mix;
    PacketFn m_packet;
    EndedFn m_ended;
    // Written under the loop lock or with the loop stopped; read on the loop thread.
    bool m_capturing = false;
    bool m_endReported = false;
    // Atomic because Stop may write it from any thread.
    std::atomic<bool> m_stopped{false};
    std::map<uint32_t, Track> m_tracks;  // by sink input
};

}  // namespace

std::unique_ptr<LoopbackSource> CreatePulseLoopbackSource(const std::string& server,
                                                          uint32_t timeoutMs) {
    return std::make_unique<PulseLoopbackSource>(server, timeoutMs);
}

}  // namespace platform
