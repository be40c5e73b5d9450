// A windowed owner for the components, the virtual device installed, message boxes
// captured, and the two stored 50-byte format blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../wave/WaveTestSupport.h"
#include "Forms.h"
#include "QuavelIO.h"
#include "VirtualDevice.h"
#include "WaveFormat.h"

// Stands in for the main window: owns the components and binds their events by name.
class TComponentHost : public TWinControl {
    VCL_CLASS(TComponentHost, TWinControl)
public:
    using TWinControl::TWinControl;
    TQuavelIN* WaveIN1 = nullptr;
    TQuavelOut* WaveOut1 = nullptr;
    void WaveIN1Open(TObject*) { Events.push_back("open"); }
    void WaveIN1Close(TObject*) { Events.push_back("close"); }
    void WaveIn1Data(TObject*, char*, int Size) { Events.push_back("data " + std::to_string(Size)); }
    std::vector<std::string> Events;
};

// 8 kHz mono 16-bit PCM, cbSize 2, the word 320, 30 zero bytes.
inline std::vector<std::uint8_t> StoredPcmBlock() {
    std::vector<std::uint8_t> b = {0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80, 0x3E,
                                   0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x02, 0x00, 0x40, 0x01};
    b.resize(50, 0);
    return b;
}
// 8 kHz mono GSM 6.10: 65-byte blocks of 320 samples, 1625 bytes a second.
inline std::vector<std::uint8_t> StoredGsmBlock() {
    std::vector<std::uint8_t> b = {0x31, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x59, 0x06,
                                   0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x02, 0x00, 0x40, 0x01};
    b.resize(50, 0);
    return b;
}

inline void SetBytes(TQuavel_Format* F, const std::vector<std::uint8_t>& Bytes) {
    F->SetSize(std::int32_t(Bytes.size()));
    if (!Bytes.empty()) std::memcpy(F->FormatData, Bytes.data(), Bytes.size());
}
inline std::vector<std::uint8_t> BytesOf(const TQuavel_Format* F) {
    return std::vector<std::uint8_t>(F->FormatData, F->FormatData + F->FormatSize);
}

class ComponentTest : public VirtualDeviceTest {
protected:
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        FOld = SetMessageBoxPresenter(
            [this](TMessageBoxKind, const std::string&, const std::string& Text) { Boxes.push_back(Text); });
        Host = std::make_unique<TComponentHost>(nullptr);
    }
    void TearDown() override {
        Host.reset();
        SetMessageBoxPresenter(FOld);
        VirtualDeviceTest::TearDown();
    }
    std::unique_ptr<TComponentHost> Host;
    std::vector<std::string> Boxes;

private:
    TMessageBoxPresenter FOld;
};
