/*
 * Checks that a second initialization is harmless and leaves the state marked as initialized.
 */
#include "misc/host/featureState.h"

#include <gtest/gtest.h>

namespace {

TEST(FeatureState, InitSetsTheMarkOnce)
{
   FeatureState_Init();
   EXPECT_TRUE(FeatureState_IsInitialized());
   FeatureState_Init();
   EXPECT_TRUE(FeatureState_IsInitialized());
}

} // namespace
