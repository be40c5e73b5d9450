/*
 * Registers the test host's fields and handlers under the names that stored forms, such as the one
 * in FormatRecordTest.cpp, refer to.
 */
#include "ComponentTestSupport.h"

VCL_DEFINE_CLASS(TComponentHost, b.Field("WaveIN1", &TComponentHost::WaveIN1)
                                     .Field("WaveOut1", &TComponentHost::WaveOut1)
                                     .Method("WaveIN1Open", &TComponentHost::WaveIN1Open)
                                     .Method("WaveIN1Close", &TComponentHost::WaveIN1Close)
                                     .Method("WaveIn1Data", &TComponentHost::WaveIn1Data))
