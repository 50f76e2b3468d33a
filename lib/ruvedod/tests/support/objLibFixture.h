/*
 * A test fixture with the AIO managers and the object library initialised around each test.
 */
#pragma once

#include <gtest/gtest.h>

#include "aiomgr/init/aioMgrInit.h"
#include "objlib/objLib.h"

class ObjLibFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      AIOMgr_Init();
      ObjLib_Init();
   }
   void TearDown() override
   {
      ObjLib_Exit();
      AIOMgr_Exit();
   }
};
