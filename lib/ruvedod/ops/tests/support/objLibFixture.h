/*
 * A test fixture with the AIO managers and the object library initialised around each test.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "aiomgr/init/aioMgrInit.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"

class ObjLibFixture : public ::testing::Test {
protected:
   void SetUp() override
   {
      AIOMgr_Init();
      ObjLib_Init();
   }
   /* Creates an empty file at path and opens it for reading and writing. */
   static void OpenNewFile(const std::string &path, uint32_t *handle)
   {
      std::ofstream(path, std::ios::binary);
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      ASSERT_EQ(OBJLIB_SUCCESS, ObjLib_Open(&params, handle));
   }
   void TearDown() override
   {
      ObjLib_Exit();
      AIOMgr_Exit();
   }
};
