/*
 * Peers of the object descriptor tests: a "dreen" back-end that keeps its objects in a table
 * of the test process (ids "dreen://obj-<n>"), records what the descriptor library asked of
 * it, and answers legacy ids ("dreen://legacy/<x>") with an upgraded one; and a fixture with
 * the back-end registered, the library initialised, the log recorded and a scratch directory.
 */
#pragma once

#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "tools/testsupport/scratch_dir.h"
#include "tools/testsupport/server_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace objdesctest {

extern const ObjLibBackendDesc storeBackend;

/* Empties the table and the records. */
void ResetStore();
/* Adds an object of that id directly. */
void AddObject(const std::string &id, uint64_t size);
bool HasObject(const std::string &id);
uint64_t ObjectSize(const std::string &id);
size_t ObjectCount();

/* What the back-end was last asked. */
struct Recorded {
   uint32_t unlinkFlags = 0;
   std::string unlinkBaseDir;
   uint32_t openFlags = 0;
   uint32_t openClass = 0;
   std::string openBaseDir;
   uint32_t createClass = 0;
   uint32_t cloneFlags = 0;
   std::vector<uint8_t> cloneArgs;
};
Recorded &Record();
/* Appended to the ids of the objects created from now on. */
void SetIdSuffix(const std::string &suffix);
/* The answer of every unlink from now on instead of deleting (0: delete). */
void FailUnlinks(ObjLibError result);

/* The count of lines logged since the recording started that contain `text`. */
size_t CountLogged(const std::string &text);

using Pairs = std::map<std::string, std::string>;

using GzaTest::ReadFileText;
using GzaTest::WriteFileText;
bool Exists(const std::string &path);
Pairs PairsOf(const DDB *ddb);
/* A new list of the pairs. */
DDB *DdbOf(const Pairs &pairs);
/* The composed descriptor text, or "" when the composition fails. */
std::string Composed(const char *objID, uint32_t objClass, const Pairs &pairs,
                     ObjLibError *result = nullptr);

/* A descriptor read back: result, id, class name, parameters. */
struct ReadDescriptor {
   ObjLibError result = ~0ull;
   std::string id;
   std::string className;
   Pairs pairs;
   bool hadParams = false;
};
ReadDescriptor ReadBack(const std::string &path);

class DescriptorTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;
   std::string Path(const std::string &name) const;

   std::unique_ptr<GzaTest::ScratchDir> mScratch;
   std::string mDir;
};

} // namespace objdesctest
