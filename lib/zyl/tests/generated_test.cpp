/*
 * The committed type-library sources must be what the generator makes of the tables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(ZylGenerated, SourcesMatchTheirTables)
{
   for (const char *table : {"lib/ferun/gen/ferunTypes.types", "lib/zyl/gen/zylApi.types"}) {
      SCOPED_TRACE(table);
      std::string command = std::string("python3 '") + GZA_SOURCE_DIR +
                            "/lib/ferun/gen/ferunGen.py' --check '" + GZA_SOURCE_DIR + "/" +
                            table + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << "regenerate with: " << command;
   }
}

} // namespace
