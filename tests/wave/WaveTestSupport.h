// A window that records the notifications it gets, and a fixture that installs the
// virtual device for each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Controls.h"
#include "Forms.h"
#include "VirtualDevice.h"
#include "WaveFormat.h"
#include "WaveResolver.h"
#include "WaveServices.h"

// A header over a block of its own, filled with 0x55 so that untouched bytes show.
struct TBuffer {
    explicit TBuffer(std::size_t Size) : Data(Size, 0x55) {
        Header.lpData = Data.data();
        Header.dwBufferLength = DWORD(Size);
    }
    std::vector<char> Data;
    WAVEHDR Header;
};

struct TNotice {
    UINT Msg;
    WPARAM Device;
    WAVEHDR* Header;
};

class TNoticeWindow : public TWinControl {
public:
    TNoticeWindow() : TWinControl(nullptr) {}
    void WndProc(TMessage& M) override {
        Notices.push_back({M.Msg, M.WParam, reinterpret_cast<WAVEHDR*>(M.LParam)});
        if (OnNotice) OnNotice(Notices.back());
    }
    std::vector<TNotice> Notices;
    std::function<void(const TNotice&)> OnNotice;

    std::vector<TNotice> Of(UINT Msg) const {
        std::vector<TNotice> out;
        for (const auto& n : Notices)
            if (n.Msg == Msg) out.push_back(n);
        return out;
    }
};

// Runs the message loop until Done holds or TimeoutMs passes; false on timeout. Done is
// looked at again every few milliseconds too, for what a worker thread changes without
// posting.
inline bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (Application->WaitForMessage(5)) Application->ProcessMessages();
    }
    return true;
}

// The barrier of a test on the virtual device: every worker does all the clock allows, and
// what they posted is delivered; again while a handler gave a worker more to do (a buffer
// queued again, a block written). Throws when a worker never settles, so that the test
// fails there rather than hangs.
inline void SettleAndDeliver(TVirtualWaveDevice& Device) {
    while (true) {
        if (!Device.Settle()) throw std::runtime_error("a worker on the virtual device never settled");
        if (MessageQueue::Empty()) return;
        Application->ProcessMessages();
    }
}

class VirtualDeviceTest : public ::testing::Test {
protected:
    void Settle() { SettleAndDeliver(*Device); }
    // Moves the virtual clock on by Time and settles. What the test's own calls gave the
    // workers (a start, a header) is done first, at the present time.
    void AdvanceAndSettle(std::chrono::microseconds Time) {
        Settle();
        Device->Advance(Time);
        Settle();
    }

    void SetUp() override {
        MessageQueue::Clear();
        Device = TVirtualWaveDevice::Create();
        SetWaveBackend(Device);
    }
    void TearDown() override {
        SetWaveBackend(nullptr);
        MessageQueue::Clear();
    }

    std::shared_ptr<TVirtualWaveDevice> Device;
    TNoticeWindow Window;
    const std::vector<std::uint8_t> Pcm8k16 = MakePcmFormat(8000, 1, 16);
};
