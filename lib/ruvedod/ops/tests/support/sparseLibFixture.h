/*
 * A test with the disk library initialised over this system's default settings, those of
 * hosted sparse extents pinned: 512 entries per table, redundant tables, and no check of the
 * file system's size limit. Log recording stops and the settings return at the end.
 */
#pragma once

#include <gtest/gtest.h>

#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"

class SparseLibTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      RuveDodLibSettings = RuveDodDefaultSettings();
      RuveDodLibSettings.checkFileSizeLimit = 0;
      RuveDodLibSettings.newExtentGTEsPerGT = 512;
      RuveDodLibSettings.redundantMetadata = 1;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      RuveDod_Exit();
      RuveDodLibSettings = RuveDodDefaultSettings();
   }
};
