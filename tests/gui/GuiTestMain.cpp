// Starts Qt once for all tests, when they run (not when they are only listed).
#include <gtest/gtest.h>

#include "QtApplication.h"

namespace {
class TQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override { InitializeQt(); }
};
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);
    return RUN_ALL_TESTS();
}
