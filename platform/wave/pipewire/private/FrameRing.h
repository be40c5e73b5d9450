// A queue of whole frames between exactly one producer thread and one consumer thread, with
// no lock: the graph's real-time cycle may neither wait nor allocate. Positions count frames
// since the queue was made and never wrap (64 bits), so a position taken at one moment (a
// drop's end, see SkipTo) still means the same frame later. Inside platform/wave/pipewire.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class TFrameRing {
public:
    TFrameRing(std::size_t CapacityFrames, std::size_t FrameBytes)
        : FCapacity(CapacityFrames), FFrameBytes(FrameBytes), FData(CapacityFrames * FrameBytes) {}

    std::size_t Capacity() const { return FCapacity; }
    // Frames queued, as either side sees them (the other side may change it meanwhile).
    std::size_t Size() const {
        return std::size_t(FWrite.load(std::memory_order_acquire) - FRead.load(std::memory_order_acquire));
    }
    std::uint64_t WritePosition() const { return FWrite.load(std::memory_order_acquire); }

    // Producer: copies up to Frames frames in; returns how many fitted.
    std::size_t Push(const void* From, std::size_t Frames) {
        const std::uint64_t w = FWrite.load(std::memory_order_relaxed);
        const std::uint64_t r = FRead.load(std::memory_order_acquire);
        const std::size_t n = std::min(Frames, FCapacity - std::size_t(w - r));
        Copy(static_cast<const std::uint8_t*>(From), w, n);
        FWrite.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer: copies up to Frames frames out; returns how many there were.
    std::size_t Pop(void* To, std::size_t Frames) {
        const std::uint64_t r = FRead.load(std::memory_order_relaxed);
        const std::uint64_t w = FWrite.load(std::memory_order_acquire);
        const std::size_t n = std::min(Frames, std::size_t(w - r));
        const std::size_t at = std::size_t(r % FCapacity), first = std::min(n, FCapacity - at);
        auto* to = static_cast<std::uint8_t*>(To);
        std::memcpy(to, FData.data() + at * FFrameBytes, first * FFrameBytes);
        std::memcpy(to + first * FFrameBytes, FData.data(), (n - first) * FFrameBytes);
        FRead.store(r + n, std::memory_order_release);
        return n;
    }

    // Consumer, or the producer's thread while it holds the consumer's side (a drop: no
    // Pop meanwhile): everything before Position goes unread; what was queued since stays.
    void SkipTo(std::uint64_t Position) {
        const std::uint64_t r = FRead.load(std::memory_order_relaxed);
        const std::uint64_t w = FWrite.load(std::memory_order_acquire);
        FRead.store(std::clamp(Position, r, w), std::memory_order_release);
    }

private:
    void Copy(const std::uint8_t* From, std::uint64_t At, std::size_t N) {
        const std::size_t at = std::size_t(At % FCapacity), first = std::min(N, FCapacity - at);
        std::memcpy(FData.data() + at * FFrameBytes, From, first * FFrameBytes);
        std::memcpy(FData.data(), From + first * FFrameBytes, (N - first) * FFrameBytes);
    }

    std::size_t FCapacity;
    std::size_t FFrameBytes;
    std::vector<std::uint8_t> FData;
    std::atomic<std::uint64_t> FWrite{0};
    std::atomic<std::uint64_t> FRead{0};
};
