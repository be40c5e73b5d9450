// Linked into the test programs that record and play compressed formats: the codecs are
// installed for the wave mapper for the whole run, as the program installs them at
// start-up. A test program without this file opens PCM only (the memcheck run).
#include <gtest/gtest.h>

#include "AcmCodec.h"
#include "WaveCodecs.h"

namespace {

class TCodecsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SetWaveCodecs(AcmOpenCodec); }
    void TearDown() override { SetWaveCodecs(nullptr); }
};

// Registered before main, as gtest_main's programs have no main of their own to do it in.
::testing::Environment* const Codecs = ::testing::AddGlobalTestEnvironment(new TCodecsEnvironment);

}  // namespace
