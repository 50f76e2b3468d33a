/*
 * Data objects the client builds but never sends (a hot-add device change), encoded by the
 * binding runtime as it would send them and read back by the simulator's data-object
 * converter (tools/zylsim/dataobject.py, a decoder of its own): one converter run for a whole
 * table of cases, each case read back in the fixtures' JSON form as one compact text.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "ferun/codec.h"
#include "ferun/xmlWriter.h"
#include "tools/testsupport/server_process.h"
#include "zyl/zylTypes.h"

namespace ControllerTest {

/* The text as a JSON string. */
inline std::string JsonString(const std::string &text)
{
   std::string out = "\"";
   for (char c : text) {
      if (c == '"' || c == '\\') {
         out += '\\';
         out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
         char buf[8];
         snprintf(buf, sizeof buf, "\\u%04x", c);
         out += buf;
      } else {
         out += c;
      }
   }
   return out + "\"";
}

/* Each change as the converter reads it: case name to its compact JSON text. */
inline std::map<std::string, std::string> Convert(
   const std::map<std::string, std::string> &xmlCases)
{
   GzaTest::TempDir dir;
   std::string table = "{";
   for (const auto &[name, xml] : xmlCases) {
      if (table.size() > 1) {
         table += ',';
      }
      table += JsonString(name);
      table += ':';
      table += JsonString(xml);
   }
   table += '}';
   GzaTest::WriteFileText(dir.File("cases.json"), table);
   GzaTest::CommandResult run =
      GzaTest::RunCommand({"python3", GzaTest::SourcePath("tools/zylsim/dataobject.py"),
                           dir.File("cases.json"), "--out", dir.File("out.json")});
   EXPECT_EQ(run.exitCode, 0) << run.output;
   GzaTest::CommandResult lines = GzaTest::RunCommand(
      {"python3", "-c",
       "import json,sys\n"
       "for k, v in json.load(open(sys.argv[1])).items():\n"
       "    print(k + '\\t' + json.dumps(v, separators=(',', ':')))\n",
       dir.File("out.json")});
   std::map<std::string, std::string> converted;
   std::istringstream in(lines.output);
   for (std::string line; std::getline(in, line);) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos) {
         converted[line.substr(0, tab)] = line.substr(tab + 1);
      }
   }
   return converted;
}

/* The change as the runtime writes it for a "deviceChange" member. */
inline std::string Encoded(const Pendrix::Ref<Zyl::Vm::Device::VirtualDeviceSpec> &change)
{
   Ferun::XmlWriter writer;
   Ferun::Detail::WriteDataObject(writer, "deviceChange", *change);
   return writer.Take();
}

} // namespace ControllerTest
