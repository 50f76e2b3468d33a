/*
 * The decoder's peak memory on large replies of tiny elements, measured in a child process
 * (its peak resident size, VmHWM) so that nothing else of the test program counts.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "ferun/call.h"
#include "ferun/ferunFaults.h"
#include "ferun/soapReply.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAP_MEMORY_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAP_MEMORY_TEST_SANITIZED 1
#endif
#endif

namespace {

constexpr size_t kReplyBytes = 32u * 1024 * 1024;

const char kEnvStart[] =
   "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
const char kEnvEnd[] = "</soapenv:Body></soapenv:Envelope>";

/* A field of /proc/self/status in kilobytes; -1 when it cannot be read. */
long StatusKb(const char *field)
{
   FILE *status = std::fopen("/proc/self/status", "r");
   if (status == nullptr) {
      return -1;
   }
   char line[256];
   long kb = -1;
   size_t length = std::strlen(field);
   while (std::fgets(line, sizeof line, status) != nullptr) {
      // The colon must follow at once, so a field does not match a longer name that starts with
      // it. For "VmHWM:  1234 kB" the number is read from behind the colon and strtol stops at the
      // unit.
      if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
         kb = std::strtol(line + length + 1, nullptr, 10);
         break;
      }
   }
   std::fclose(status);
   return kb;
}

/* The reply: head, then item repeated to about kReplyBytes, then tail; allocated once. */
std::string Reply(const std::string &head, const std::string &item, const std::string &tail)
{
   // Rounds down, so the reply is at most kReplyBytes and short of it by less than one item. head
   // and tail together must be smaller than kReplyBytes, and item must not be empty.
   size_t count = (kReplyBytes - head.size() - tail.size()) / item.size();
   std::string reply;
   // Growing the string step by step would make copies that count in the measured peak.
   reply.reserve(head.size() + count * item.size() + tail.size());
   reply += head;
   for (size_t i = 0; i < count; i++) {
      reply += item;
   }
   reply += tail;
   return reply;
}

/*
 * Runs decode in a child on a reply made there; returns the child's growth of peak resident
 * memory, reply included, as a multiple of the reply's size (negative on a failure).
 */
double PeakMultiple(const std::function<size_t()> &makeAndDecode)
{
   int fds[2];
   if (pipe(fds) != 0) {
      return -1;
   }
   pid_t pid = fork();
   if (pid == 0) {
      close(fds[0]);
      double multiple = -1;
      // An exception must not run on into the child's copy of the test program; multiple stays -1
      // and tells the parent of the failure.
      try {
         long before = StatusKb("VmRSS");
         size_t size = makeAndDecode();
         long peak = StatusKb("VmHWM");
         if (before > 0 && peak > 0 && size > 0) {
            // Kilobytes become bytes and are divided by the reply's size: growing from 20,000 to
            // 151,072 kB on a reply of 33,554,432 bytes gives 134,217,728 / 33,554,432 = 4.
            multiple = static_cast<double>(peak - before) * 1024 / static_cast<double>(size);
         }
      } catch (...) {
      }
      ssize_t written = write(fds[1], &multiple, sizeof multiple);
      // Leaves without running the exit handlers or flushing the buffered output inherited from
      // the parent.
      _exit(written == sizeof multiple ? 0 : 1);
   }
   // With the parent's write end open, the read below would wait forever if the child died without
   // writing.
   close(fds[1]);
   double multiple = -1;
   if (pid < 0 || read(fds[0], &multiple, sizeof multiple) != sizeof multiple) {
      multiple = -1;
   }
   close(fds[0]);
   if (pid > 0) {
      int status = 0;
      // Collects the child so that no zombie stays; its status is not needed, as the pipe carried
      // the result.
      waitpid(pid, &status, 0);
   }
   return multiple;
}

/* Decodes a response of nothing but copies of item; its size when all of them were read. */
size_t DenseReplySize(const Ferun::TypeRegistry &types, const std::string &item)
{
   const std::string head = std::string(kEnvStart) + "<XResponse>";
   const std::string tail = std::string("</XResponse>") + kEnvEnd;
   std::string text = Reply(head, item, tail);
   Ferun::SoapReply reply = Ferun::SoapReply::Parse(text, types);
   size_t count = 0;
   Ferun::XmlNode *response = reply.ExpectResponse("X");
   for (Ferun::XmlNode *c = response->FirstChild(); c != nullptr; c = c->Next()) {
      count++;
   }
   // Rebuilds the length from the elements counted: one lost element gives another sum, and the 0
   // returned then makes the measurement fail.
   return head.size() + count * item.size() + tail.size() == text.size() ? text.size() : 0;
}

TEST(FerunSoapReplyMemory, LargeRepliesOfTinyElementsStayWithinEightTimesTheirSize)
{
#ifdef SOAP_MEMORY_TEST_SANITIZED
   GTEST_SKIP() << "a sanitizer's own memory hides the decoder's";
#endif
   const Ferun::TypeRegistry &types = Ferun::GetTypes(Ferun::kFerunNamespace);
   struct Case {
      const char *name;
      std::function<size_t()> run;
   } cases[] = {
      {"an array of small integers",
       [&] {
          // An item is 24 bytes, so about 1.4 million of them fit, which the test for more than
          // 1,000,000 values relies on.
          std::string text = Reply(std::string(kEnvStart) + "<XResponse>", "<returnval>7</returnval>",
                                   std::string("</XResponse>") + kEnvEnd);
          Ferun::SoapReply reply = Ferun::SoapReply::Parse(text, types);
          auto values = Ferun::Call::ReadResult<Pendrix::Ref<Ferun::DataArray<int32_t>>>(
             reply, reply.ExpectResponse("X"), "X", true);
          return values && values->size() > 1000000 && (*values)[0] == 7 ? text.size() : 0;
       }},
      {"empty elements, four bytes each",
       [&] { return DenseReplySize(types, "<a/>"); }},
      {"empty elements with an empty attribute",
       [&] { return DenseReplySize(types, "<a b=\"\"/>"); }},
      {"a fault with members this library does not know",
       [&] {
          // The known member comes after about four million unknown ones, so finding its value
          // shows that the decoder got past them to the end.
          std::string text = Reply(
             std::string(kEnvStart) + "<soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
                                      "<faultstring>no</faultstring><detail>"
                                      "<InvalidArgumentFault xsi:type=\"InvalidArgument\">",
             "<a>1</a>",
             std::string("<invalidProperty>p</invalidProperty></InvalidArgumentFault></detail>"
                         "</soapenv:Fault>") +
                kEnvEnd);
          try {
             Ferun::SoapReply::Parse(text, types);
          } catch (const Ferun::Fault::InvalidArgument::Exception &e) {
             return e.GetFault()->GetInvalidProperty() == "p" ? text.size() : 0;
          }
          return size_t(0);
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      double multiple = PeakMultiple(c.run);
      // The reply itself is part of the growth, so a real measurement is about 1 or more; a failed
      // child gives -1.
      EXPECT_GT(multiple, 0.9) << "the child failed or measured nothing";
      EXPECT_LE(multiple, 8.0);
   }
}

} // namespace
