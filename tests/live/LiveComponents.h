// The components on the real ALSA backend: the private sound server required, message
// boxes counted as failures, and a windowed owner for the components. Base is the gtest
// fixture class (plain or parameterised).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "../components/ComponentTestSupport.h"
#include "LiveSupport.h"
#include "WaveResolver.h"

template <class Base>
class TLiveComponents : public Base {
protected:
    void SetUp() override {
        if (!std::getenv("TOLVANE_SOUND_SERVER") || !std::getenv("PULSE_SERVER") || !std::getenv("ALSA_CONFIG_PATH"))
            GTEST_FAIL() << "The private sound server is not running; scripts/test starts it, or by hand: "
                            "scripts/sound-server run ctest --test-dir BUILD -L live";
        SetWaveDevices(LiveDevice(), LiveDevice());  // the real backend of the device under test
        MessageQueue::Clear();
        FOld = SetMessageBoxPresenter(
            [](TMessageBoxKind, const std::string&, const std::string& T) { ADD_FAILURE() << "message box: " << T; });
        Host = std::make_unique<TComponentHost>(nullptr);
    }
    void TearDown() override {
        Host.reset();
        SetMessageBoxPresenter(FOld);
        MessageQueue::Clear();
    }
    std::unique_ptr<TComponentHost> Host;

private:
    TMessageBoxPresenter FOld;
};
