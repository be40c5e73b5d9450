// A virtual sound device for tests: a real backend with a clock of its own that the test
// drives. Capture delivers the samples the test fed (silence once they run out) at the
// pace of the clock; playback takes written frames into a buffer of its own and plays them
// out as the clock advances, keeping everything played for the test to read. It can be
// made busy (SetMaxOpen) or unplugged; other faults are the tests' own, by a backend that
// wraps this one. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "WaveBackend.h"

class TVirtualWaveDevice : public IWaveBackend, public std::enable_shared_from_this<TVirtualWaveDevice> {
public:
    // A device buffering PlaybackBufferFrames of playback before a write has to wait. Its
    // streams share it, so it only ever lives in a shared_ptr.
    static std::shared_ptr<TVirtualWaveDevice> Create(std::size_t PlaybackBufferFrames = 800);

    // Bytes in the capture format, recorded in order as the clock advances.
    void FeedInput(std::span<const std::uint8_t> Bytes);
    // Frames a capture stream holds for the services before it overruns (0, the default:
    // no limit). On an overrun everything it held is lost, as on a card, and counted.
    void SetCaptureBufferFrames(std::size_t Frames);
    // Moves the clock on: capture produces, and playback plays, that much audio.
    void Advance(std::chrono::microseconds Time);
    std::chrono::microseconds Now() const;
    // The barrier after Advance: waits until the worker of every device the services have
    // open on this one has done all it can at the present clock reading (moved every frame
    // that can move, posted every completion) and waits for the clock, for a header or for
    // a command. What the workers posted is then in the message queue. False when that
    // takes longer than Deadline of real time: a worker that never settles (a fault).
    [[nodiscard]] bool Settle(std::chrono::milliseconds Deadline = std::chrono::seconds(20));

    // At most N devices of a direction open at once; the next answers MMSYSERR_ALLOCATED.
    void SetMaxOpen(TWaveDirection Direction, int N);
    // The device vanishes: open streams report MMSYSERR_NODRIVER from then on, new opens
    // fail until Replug (as a sound server that restarts: its old streams stay dead).
    void Unplug();
    void Replug();

    struct TPlayedChunk {
        std::chrono::microseconds At;  // clock reading when these frames were played
        std::vector<std::uint8_t> Bytes;
    };
    // Whether played bytes are kept for Played (on by default); a long run turns it off and
    // reads only the count, or takes what was played as it goes (TakePlayed).
    void SetKeepPlayed(bool Keep);
    // The chunks kept since the last call, which the device then forgets: a long run checks
    // what played as it goes without holding all of it.
    std::vector<TPlayedChunk> TakePlayed();
    std::uint64_t PlayedBytes() const;
    std::vector<std::uint8_t> Played() const;  // every byte played, in order
    std::vector<TPlayedChunk> PlayedChunks() const;
    std::size_t PlaybackBuffered() const;  // frames written and not yet played
    std::size_t CapturePending() const;    // frames recorded and not yet read
    std::optional<TPcmFormat> LastOpened(TWaveDirection Direction) const;
    int OpenCount(TWaveDirection Direction) const;
    std::uint64_t Underruns() const;
    std::uint64_t Overruns() const;

    // What its playback streams answer from PlaybackMargin, read when the services open
    // one and at every block (0 at open, the default: the services run no latency policy).
    void SetPlaybackMargin(std::chrono::microseconds Margin);
    // How long a playback stream that starts (its first write after open, a drop or an
    // underrun) plays nothing, as a sink that was idle takes a while to start (0 by
    // default). What is written meanwhile waits in its buffer.
    void SetPlaybackStartDelay(std::chrono::microseconds Delay);
    // Playback plays that many parts per million more frames (positive) or fewer
    // (negative) per clock time than its rate, as a card whose crystal is off; capture
    // keeps the exact rate, so the two run as two clocks. Taken to a thousandth of a part
    // per million, and exact over any run from there (no rounding drifts).
    void SetPlaybackClockPpm(double Ppm);

    MMRESULT OpenCapture(const TPcmFormat& Format, std::unique_ptr<ICaptureStream>& Out) override;
    MMRESULT OpenPlayback(const TPcmFormat& Format, std::unique_ptr<IPlaybackStream>& Out) override;

private:
    explicit TVirtualWaveDevice(std::size_t PlaybackBufferFrames);
    class TStream;
    class TCapture;
    class TPlayback;
    friend class TStream;
    // Opens a TKind (TCapture or TPlayback) of Direction.
    template <class TKind, class TContract>
    MMRESULT OpenStream(TWaveDirection Direction, const TPcmFormat& Format, std::unique_ptr<TContract>& Out);

    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::condition_variable FIdle;  // a stream's call blocked: Settle looks again
    std::chrono::microseconds FNow{0};
    std::deque<std::uint8_t> FInput;
    std::vector<TPlayedChunk> FPlayed;
    std::map<TWaveDirection, int> FMaxOpen, FOpen;
    std::map<TWaveDirection, TPcmFormat> FLastOpened;
    std::vector<TStream*> FStreams;
    std::size_t FPlaybackBufferFrames;
    std::size_t FCaptureBufferFrames = 0;
    std::uint64_t FUnderruns = 0;
    std::uint64_t FOverruns = 0;
    std::uint64_t FPlayedBytes = 0;
    std::chrono::microseconds FPlaybackMargin{0};
    std::chrono::microseconds FPlaybackStartDelay{0};
    // Playback's frames per clock time, in billionths of its rate (10^9: the exact rate).
    std::uint64_t FPlaybackPace = 1000000000;
    bool FKeepPlayed = true;
    bool FUnplugged = false;
};
