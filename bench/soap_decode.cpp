/*
 * Decoding a SOAP reply of 100,000 changed areas (a changed-disk-areas result) into its data
 * objects, against libxml2's own parse of the same document into its document tree (counter
 * "vs_libxml2_parse": the decoder's time divided by that parse's; the decoder parses with
 * libxml2's SAX2 interface into its compact element tree, so the ratio is the whole decode
 * against a parse alone).
 */
#include <benchmark/benchmark.h>

#include <libxml/parser.h>

#include <chrono>
#include <functional>
#include <string>

#include "ferun/call.h"
#include "ferun/soapReply.h"
#include "zyl/zylTypes.h"

namespace {

// Builds one large XML reply in memory and times two ways of consuming it: Decode turns it into
// typed objects, ParseOnly builds and frees libxml2's tree. Both read the same string through
// Reply. Report runs the chosen one in the benchmark loop, then times it again next to ParseOnly
// to get the ratio. The area count here sets the document's size, the check in Decode and the
// items reported.
constexpr int kAreas = 100000;

std::string ChangedAreasReply()
{
   std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n"
      "<QueryChangedDiskAreasResponse xmlns=\"urn:zyl\"><returnval "
      "xsi:type=\"VirtualMachine.DiskChangeInfo\"><startOffset>0</startOffset>"
      "<length>10995116277760</length>";
   for (int i = 0; i < kAreas; i++) {
      // Areas start 64 MiB apart and their lengths cycle through seven values: i = 3 gives start
      // 201326592 and length 77824. The widening to int64_t matters because starts pass the 32-bit
      // range from i = 32 on.
      body += "<changedArea xsi:type=\"VirtualMachine.DiskChangeInfo.DiskChangeExtent\"><start>" +
              std::to_string(int64_t(i) * 1048576 * 64) + "</start><length>" +
              std::to_string(65536 + (i % 7) * 4096) + "</length></changedArea>";
   }
   body += "</returnval></QueryChangedDiskAreasResponse>\n</soapenv:Body>\n</soapenv:Envelope>\n";
   return body;
}

const std::string &Reply()
{
   // Built on the first call and kept until exit, so later calls cost only a reference.
   static const std::string reply = ChangedAreasReply();
   return reply;
}

void Decode()
{
   Ferun::SoapReply reply =
      Ferun::SoapReply::Parse(Reply(), Ferun::GetTypes(Zyl::kestuNamespaceId));
   auto info = Ferun::Call::ReadResult<Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo>>(
      reply, reply.ExpectResponse("QueryChangedDiskAreas"), "QueryChangedDiskAreas", true);
   // A decode that lost or duplicated areas stops the program instead of reporting a misleading
   // time.
   if (info->GetChangedArea()->size() != kAreas) {
      abort();
   }
   benchmark::DoNotOptimize(info.get());
}

void ParseOnly()
{
   xmlDocPtr doc = xmlReadMemory(Reply().data(), static_cast<int>(Reply().size()), "reply.xml",
                                 nullptr, XML_PARSE_NONET);
   if (doc == nullptr) {
      abort();
   }
   benchmark::DoNotOptimize(doc);
   // Freeing the tree is part of the measured time, and keeps repeated runs from piling up
   // documents.
   xmlFreeDoc(doc);
}

double SecondsPerRun(const std::function<void()> &fn)
{
   constexpr int rounds = 5;
   auto start = std::chrono::steady_clock::now();
   for (int r = 0; r < rounds; r++) {
      fn();
   }
   std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
   return elapsed.count() / rounds;
}

void Report(benchmark::State &state, const std::function<void()> &fn)
{
   for (auto _ : state) {
      fn();
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
   state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAreas);
   // A time ratio, so lower is better: 30 ms against 20 ms gives 1.5. When fn is ParseOnly itself
   // the value should be near 1, which shows the noise of the measurement.
   state.counters["vs_libxml2_parse"] = SecondsPerRun(fn) / SecondsPerRun(ParseOnly);
}

void BM_DecodeChangedAreas(benchmark::State &state)
{
   // Sets up libxml2's global state before the loop, so the first timed parse does not pay for it.
   xmlInitParser();
   Report(state, Decode);
}

void BM_Libxml2ParseChangedAreas(benchmark::State &state)
{
   xmlInitParser();
   Report(state, ParseOnly);
}

BENCHMARK(BM_DecodeChangedAreas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2ParseChangedAreas)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
