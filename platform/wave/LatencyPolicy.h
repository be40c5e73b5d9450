// The latency policy of playback, above every backend: the margin of silence ahead of the
// first frame whenever playback starts, the start again from the margin after an underrun,
// and, for a live writer (one that hands over blocks at real-time pace, as a recording
// does), keeping what plays ahead of each block at the margin: in the first seconds at
// every block (a sink that was idle takes a while to start, and what it held meanwhile
// would be delay for good), and after that over a window, which also corrects the drift
// between the writer's clock and the device's (two cards never share one).
//
// It only decides; the device's worker carries out its plans. Its clock is the device's,
// passed in with each call, so the same policy runs on a server's clock or a test's.
// A writer that is once ahead of real time (a file) never loses a frame, nor gets one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class TPlaybackPolicy {
public:
    struct TSettings {
        std::chrono::microseconds Margin{25000};
        // In the first CatchUpStart of playback, a block at which more than the margin and
        // StartTolerance plays ahead has its start dropped, down to the margin.
        std::chrono::microseconds CatchUpStart{5000000};
        std::chrono::microseconds StartTolerance{3000};
        // After that, over each Window: where the least that played ahead of a block was
        // over the margin by more than Tolerance, the excess goes at the next block; where
        // the most was under it by more than Tolerance, silence makes it up. The excess goes
        // from the blocks that follow, a block's worth each at most.
        std::chrono::microseconds Window{10000000};
        std::chrono::microseconds Tolerance{10000};
    };
    // What the worker does at a block's first frame: Silence frames of silence first, then
    // the block without its first Skip frames.
    struct TPlan {
        std::size_t Silence = 0;
        std::size_t Skip = 0;
    };

    TPlaybackPolicy(unsigned Rate, const TSettings& Settings);

    // At a block's first frame, on the device's clock Now. Playback starts at the first
    // block after open or a drop, and again after an underrun; each start plays the margin. Fresh: the device had been
    // given everything before the block when it came (the worker waited for it), as with
    // every block of a live writer. Delay: the device's reading of what plays ahead of a
    // frame written now, taken just before; Underruns: its count of underruns, read after
    // that reading.
    TPlan BeginBlock(std::chrono::microseconds Now, std::size_t BlockFrames, bool Fresh,
                     std::optional<std::int64_t> Delay, std::uint64_t Underruns);
    // Frames of the writer's that went to the device (not silence, nor skipped ones).
    void Wrote(std::size_t Frames) { FWritten += Frames; }
    // Playback was dropped: the next block starts it again from the margin.
    void Stop() { FPlaying = false; }
    // The device needs another margin (its cycle turned out longer than it asked for): the
    // next start plays it, and the windows keep to it.
    void SetMargin(std::chrono::microseconds Margin) { FSettings.Margin = Margin; }

    bool Live() const { return FLive; }
    std::uint64_t DroppedFrames() const { return FDropped; }
    std::uint64_t PaddedFrames() const { return FPadded; }
    std::uint64_t Restarts() const { return FRestarts; }

private:
    std::int64_t Frames(std::chrono::microseconds T) const;

    unsigned FRate;
    TSettings FSettings;
    bool FPlaying = false;
    std::uint64_t FUnderruns = 0;
    std::chrono::microseconds FSince{0};  // when playback last started
    std::uint64_t FWritten = 0;           // the writer's frames since then
    bool FLive = true;
    bool FWindowOpen = false;
    std::chrono::microseconds FWindowSince{0};
    std::int64_t FLeast = 0, FMost = 0;
    std::int64_t FDebt = 0;
    std::chrono::microseconds FLastBlockAt{0};  // the last block's start, and its length
    std::size_t FLastBlockFrames = 0;           // frames a window found in excess, still to drop
    std::uint64_t FDropped = 0, FPadded = 0, FRestarts = 0;
};
