#include "LatencyPolicy.h"

#include <algorithm>

TPlaybackPolicy::TPlaybackPolicy(unsigned Rate, const TSettings& Settings) : FRate(Rate), FSettings(Settings) {}

std::int64_t TPlaybackPolicy::Frames(std::chrono::microseconds T) const {
    return T.count() * std::int64_t(FRate) / 1000000;
}

TPlaybackPolicy::TPlan TPlaybackPolicy::BeginBlock(std::chrono::microseconds Now, std::size_t BlockFrames, bool Fresh,
                                                   std::optional<std::int64_t> Delay, std::uint64_t Underruns) {
    const std::int64_t margin = Frames(FSettings.Margin);
    // A block that comes right behind the last (within half its length) is no new block of
    // a live source, even where the worker had written everything before it came.
    const bool behind = FPlaying && Frames(Now - FLastBlockAt) * 2 < std::int64_t(FLastBlockFrames);
    FLastBlockAt = Now;
    FLastBlockFrames = BlockFrames;
    if (behind) Fresh = false;
    const bool underran = Underruns != FUnderruns;
    FUnderruns = Underruns;
    if (!FPlaying || underran) {
        // After an underrun the writer is judged on the whole of its playback: the blocks
        // due during a stall come in a burst, which is no writer ahead of real time. What
        // the stall added is dropped as the next window closes.
        if (!FPlaying) {
            FSince = Now;
            FWritten = 0;
            FLive = true;
        }
        FPlaying = true;
        FWindowOpen = false;
        FDebt = 0;
        ++FRestarts;
        return {std::size_t(margin), 0};
    }
    // A source that hands its blocks over unevenly may be a block early, and the margin
    // is its cushion; beyond that the writer is ahead of real time.
    const std::int64_t elapsed = Frames(std::max(Now - FSince, std::chrono::microseconds(0)));
    if (FLive && std::int64_t(FWritten) > elapsed + std::int64_t(BlockFrames) + margin) FLive = false;
    if (!FLive || !Fresh || !Delay) return {};

    const std::int64_t ahead = *Delay;
    const std::int64_t block = std::int64_t(BlockFrames);
    TPlan plan;
    if (FDebt > 0) {
        // What a window found in excess goes from the blocks that follow, a block at most
        // each, until it is all gone.
        plan.Skip = std::size_t(std::min(FDebt, block));
        FDebt -= std::int64_t(plan.Skip);
    } else if (Now - FSince < FSettings.CatchUpStart) {
        if (ahead > margin + Frames(FSettings.StartTolerance)) plan.Skip = std::size_t(std::min(ahead - margin, block));
    } else {
        if (!FWindowOpen) {
            FWindowOpen = true;
            FWindowSince = Now;
            FLeast = FMost = ahead;
        }
        FLeast = std::min(FLeast, ahead);
        FMost = std::max(FMost, ahead);
        if (Now - FWindowSince < FSettings.Window) return plan;
        FWindowOpen = false;
        const std::int64_t tolerance = Frames(FSettings.Tolerance);
        if (FLeast > margin + tolerance) {
            plan.Skip = std::size_t(std::min(FLeast - margin, block));
            FDebt = FLeast - margin - std::int64_t(plan.Skip);
        } else if (FMost < margin - tolerance)
            plan.Silence = std::size_t(std::min(margin - FMost, margin));
    }
    FDropped += plan.Skip;
    FPadded += plan.Silence;
    return plan;
}
