// The voice-capture DSP on Linux: 16 kHz mono from a PulseAudio source, through
// webrtc-audio-processing's automatic gain control (and noise suppression when asked).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "platform/PulseConnection.h"
#include "platform/VoiceDsp.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace platform {

bool VoiceDspWanted() {
    const char* v = std::getenv("TANDRO_VOICE_DSP");
    return v && std::strcmp(v, "1") == 0;
}

namespace {

constexpr uint32_t kConnectTimeoutMs = 2000;
constexpr size_t kChunkSamples = kVoiceDspRate / 100;  // the processor works in 10 ms
constexpr size_t kMaxRawSamples = kVoiceDspRate;       // at most a second waits unread

struct EndpointList {
    std::vector<VoiceDspEndpoint> endpoints;
};

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* list) {
    if (eol || !info) return;
    static_cast<EndpointList*>(list)->endpoints.push_back(
        {info->description ? info->description : info->name, info->name});
}

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* list) {
    if (eol || !info) return;
    static_cast<EndpointList*>(list)->endpoints.push_back(
        {info->description ? info->description : info->name, info->name});
}

std::vector<VoiceDspEndpoint> List(PulseConnection& conn, VoiceDspFlow flow) {
    EndpointList list;
    PulseConnection::Lock lock(conn);
    pa_operation* op =
        flow == VoiceDspFlow::Capture
            ? pa_context_get_source_info_list(conn.Context(), &OnSourceInfo, &list)
            : pa_context_get_sink_info_list(conn.Context(), &OnSinkInfo, &list);
    if (!conn.Await(op, kConnectTimeoutMs)) return {};
    return list.endpoints;
}

std::string DefaultName(PulseConnection& conn, VoiceDspFlow flow) {
    struct Query {
        VoiceDspFlow flow;
        std::string name;
    } q{flow, {}};
    PulseConnection::Lock lock(conn);
    pa_operation* op = pa_context_get_server_info(
        conn.Context(),
        [](pa_context*, const pa_server_info* info, void* self) {
            auto* q = static_cast<Query*>(self);
            if (!info) return;
            const char* n = q->flow == VoiceDspFlow::Capture ? info->default_source_name
                                                             : info->default_sink_name;
            if (n) q->name = n;
        },
        &q);
    if (!conn.Await(op, kConnectTimeoutMs)) return {};
    return q.name;
}

class PulseVoiceDspStream : public VoiceDspStream {
public:
    ~PulseVoiceDspStream() override {
        if (m_conn) {
            PulseConnection::Lock lock(m_conn);
            if (m_stream) {
                pa_stream_set_read_callback(m_stream, nullptr, nullptr);
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                pa_stream_disconnect(m_stream);
                pa_stream_unref(m_stream);
                m_stream = nullptr;
            }
        }
        m_conn.Close();
    }

    bool Open(const std::string& server, const std::string& source, const VoiceDspSettings& s) {
        if (!m_conn.Connect(server, "Tandro voice capture", kConnectTimeoutMs)) return false;
        m_conn.SetLostHandler([this] { m_failed = true; });
        if (s.noiseSuppression || s.gainControl) {
            webrtc::Config config;
            config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
            m_apm.reset(webrtc::AudioProcessing::Create(config));
            if (!m_apm) return false;
            if (m_apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) != 0 ||
                m_apm->gain_control()->Enable(s.gainControl) != 0 ||
                m_apm->noise_suppression()->Enable(s.noiseSuppression) != 0 ||
                m_apm->high_pass_filter()->Enable(false) != 0) {
                return false;
            }
        }
        PulseConnection::Lock lock(m_conn);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kVoiceDspRate, 1};
        m_stream = pa_stream_new(m_conn.Context(), "Voice capture", &spec, nullptr);
        if (!m_stream) return false;
        pa_stream_set_read_callback(m_stream, &PulseVoiceDspStream::OnRead, this);
        pa_stream_set_state_callback(m_stream, &PulseVoiceDspStream::OnState, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = kChunkSamples * 2 * 2;
        if (pa_stream_connect_record(m_stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return false;
        return m_conn.AwaitUntil([this] { return pa_stream_get_state(m_stream) == PA_STREAM_READY; },
                                 kConnectTimeoutMs);
    }

    int Read(uint8_t* dest, size_t capacity, size_t* bytes) override {
        *bytes = 0;
        if (m_stop) return kVoiceDspStopping;
        if (m_failed) return kVoiceDspFailure;
        std::vector<int16_t> chunks;
        {
            PulseConnection::Lock lock(m_conn);
            const size_t n = m_raw.size() / kChunkSamples * kChunkSamples;
            chunks.assign(m_raw.begin(), m_raw.begin() + static_cast<std::ptrdiff_t>(n));
            m_raw.erase(m_raw.begin(), m_raw.begin() + static_cast<std::ptrdiff_t>(n));
        }
        for (size_t off = 0; off < chunks.size(); off += kChunkSamples) {
            if (m_apm) {
                webrtc::AudioFrame frame;
                frame.sample_rate_hz_ = kVoiceDspRate;
                frame.num_channels_ = 1;
                frame.samples_per_channel_ = kChunkSamples;
                std::memcpy(frame.data_, chunks.data() + off, kChunkSamples * 2);
                if (m_apm->ProcessStream(&frame) != 0) return kVoiceDspFailure;
                std::memcpy(chunks.data() + off, frame.data_, kChunkSamples * 2);
            }
        }
        m_ready.insert(m_ready.end(), chunks.begin(), chunks.end());
        const size_t n = std::min(m_ready.size(), capacity / 2);
        if (n == 0) return kVoiceDspNothingYet;
        std::copy(m_ready.begin(), m_ready.begin() + static_cast<std::ptrdiff_t>(n),
                  reinterpret_cast<int16_t*>(dest));
        m_ready.erase(m_ready.begin(), m_ready.begin() + static_cast<std::ptrdiff_t>(n));
        *bytes = n * 2;
        return kVoiceDspData;
    }

    void Flush() override {
        {
            PulseConnection::Lock lock(m_conn);
            m_raw.clear();
        }
        m_ready.clear();
    }

    void RequestStop() override { m_stop = true; }

private:
    static void OnRead(pa_stream* s, size_t, void* self) {
        auto* me = static_cast<PulseVoiceDspStream*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            if (data) {
                const auto* p = static_cast<const int16_t*>(data);
                me->m_raw.insert(me->m_raw.end(), p, p + bytes / 2);
            } else {
                me->m_raw.insert(me->m_raw.end(), bytes / 2, 0);
            }
            pa_stream_drop(s);
        }
        if (me->m_raw.size() > kMaxRawSamples)
            me->m_raw.erase(me->m_raw.begin(),
                            me->m_raw.begin() + static_cast<std::ptrdiff_t>(me->m_raw.size() - kMaxRawSamples));
    }

    static void OnState(pa_stream* s, void* self) {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
            static_cast<PulseVoiceDspStream*>(self)->m_failed = true;
    }

    PulseConnection m_conn;
    pa_stream* m_stream = nullptr;
    std::deque<int16_t> m_raw;    // under the loop lock
    std::deque<int16_t> m_ready;  // the reader's
    std::unique_ptr<webrtc::AudioProcessing> m_apm;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_stop{false};
};

class PulseVoiceDsp : public VoiceDsp {
public:
    PulseVoiceDsp(std::string server, bool force) : m_server(std::move(server)), m_force(force) {}

    bool Available() override {
        if (!m_force && !VoiceDspWanted()) return false;
        PulseConnection conn;
        return conn.Connect(m_server, "Tandro voice capture", kConnectTimeoutMs);
    }

    std::vector<VoiceDspEndpoint> Endpoints(VoiceDspFlow flow) override {
        PulseConnection conn;
        if (!conn.Connect(m_server, "Tandro voice capture", kConnectTimeoutMs)) return {};
        return List(conn, flow);
    }

    VoiceDspEndpoint DefaultEndpoint(VoiceDspFlow flow) override {
        PulseConnection conn;
        if (!conn.Connect(m_server, "Tandro voice capture", kConnectTimeoutMs)) return {};
        const std::string name = DefaultName(conn, flow);
        for (const VoiceDspEndpoint& e : List(conn, flow))
            if (e.id == name) return e;
        return {};
    }

    std::unique_ptr<VoiceDspStream> Open(const VoiceDspSettings& settings) override {
        const std::vector<VoiceDspEndpoint> sources = Endpoints(VoiceDspFlow::Capture);
        if (settings.captureIndex < 0 || settings.captureIndex >= static_cast<int>(sources.size()))
            return nullptr;
        auto stream = std::make_unique<PulseVoiceDspStream>();
        if (!stream->Open(m_server, sources[static_cast<size_t>(settings.captureIndex)].id, settings))
            return nullptr;
        return stream;
    }

private:
    const std::string m_server;
    const bool m_force;
};

}  // namespace

std::unique_ptr<VoiceDsp> CreatePulseVoiceDsp(const std::string& server, bool force) {
    return std::make_unique<PulseVoiceDsp>(server, force);
}

}  // namespace platform
