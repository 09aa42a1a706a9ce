#pragma once
// The pace of "voicePlayBack" without its sleeping and pumping: when a slot starts, when a
// stretch of speech is ready to play, how many blocks are mixed into the playback queue, and
// how long the thread waits for the next slot.
#include <cstdint>
#include <vector>

#include "voice/JitterBuffer.h"

namespace voice {

class PlaybackPacer {
public:
    PlaybackPacer(JitterBufferSet& speakers, JitterBuffer& playbackQueue);

    // How long the thread waits from `now` until the next slot.
    uint64_t Wait(uint64_t now) const;

    struct Block {
        int bytes = 0;
        bool shed = false;  // an older block was dropped from the playback queue for it
        MixResult mix;
        uint64_t queuedAt = 0;
        size_t queueLength = 0;  // the playback queue's length after the block went in
    };
    // The slot whose wait ended at `now`: when a speaker holds two packets, or one past its
    // deadline, mixes one block into the playback queue (two when every ready speaker has a
    // backlog of four or more). The blocks queued, at most two, into `blocks` when given.
    // A device that fell behind (its callbacks came late) leaves blocks waiting for good;
    // that surplus is shed: the oldest waiting block is dropped when four wait (the backlog
    // the mix catches up on), or when a block was still waiting at each of the last 32
    // pushes (about two seconds).
    int Slot(uint64_t now, int64_t clockOffset, Block* blocks = nullptr);

    // Between stretches the slots are 60 ms apart; a stretch that becomes ready within one
    // starts at once (the caller ends its wait), since every block of the stretch would
    // otherwise wait as long as its first one did.
    bool StartsEarly(uint64_t now) { return m_idle && m_speakers.LeastReady(now, nullptr); }

    // When the queued audio will have played out; 0 between stretches.
    uint64_t PlaybackClock() const { return m_playbackClock; }
    uint64_t SlotLength() const { return m_slotLength; }

private:
    JitterBufferSet& m_speakers;
    JitterBuffer& m_playbackQueue;
    std::vector<int16_t> m_mix;
    uint64_t m_slotLength = 60;
    uint64_t m_slotStart = 0;
    uint64_t m_playbackClock = 0;
    bool m_idle = false;
    int m_minimumFill = 0;
    int m_behindRun = 0;  // pushes in a row that found a block still waiting
};

}  // namespace voice
