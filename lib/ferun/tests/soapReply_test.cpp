/*
 * Reading SOAP replies from the network: limits, refused documents and faults of the
 * runtime's own types.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "ferun/call.h"
#include "ferun/ferunFaults.h"
#include "ferun/soapReply.h"
#include "pendrix/captureSink.h"

namespace {

// Opens the Envelope and the Body and leaves both open, so each test appends its own content and
// then kEnvEnd. The xsi prefix is bound here, which lets a fault's detail use xsi:type without
// declaring it.
const char kEnvStart[] =
   "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
const char kEnvEnd[] = "</soapenv:Body></soapenv:Envelope>";

// Resolves type names against the runtime's own namespace, so a fault in the text leaves this call
// as a C++ exception of its type and not as a returned reply.
Ferun::SoapReply Parse(const std::string &text, size_t limit = Ferun::kDefaultMaxReplySize)
{
   return Ferun::SoapReply::Parse(text, Ferun::GetTypes(Ferun::kFerunNamespace), limit);
}

// Gives the message of the SoapException that the parse raises. When nothing is thrown it returns
// a text that holds none of the expected fragments, so the caller's search fails and prints it.
// Exceptions of other types pass through.
std::string ErrorOf(const std::string &text, size_t limit = Ferun::kDefaultMaxReplySize)
{
   try {
      Parse(text, limit);
   } catch (const Ferun::SoapException &e) {
      return e.what();
   }
   return "no SoapException";
}

// Puts the detail right after a fixed faultstring; the fault tests compare messages with that
// string. An empty detail gives a fault with no detail element at all.
std::string Fault(const std::string &detail)
{
   return std::string(kEnvStart) + "<soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
                                   "<faultstring>server says no</faultstring>" +
          detail + "</soapenv:Fault>" + kEnvEnd;
}

TEST(FerunSoapReply, RefusesDocumentsAReplyMustNotBe)
{
   // Thousands of start tags that are never closed, outside any envelope: whichever problem the
   // parser meets first, the reply must come back as not well-formed.
   std::string deep;
   for (int i = 0; i < 5000; i++) {
      deep += "<a>";
   }
   // The counterpart with each tag closed, so depth is the only thing wrong with it. Envelope,
   // Body and XResponse add three levels to the 300, which makes 303.
   std::string deepClosed = std::string(kEnvStart) + "<XResponse>";
   for (int i = 0; i < 300; i++) {
      deepClosed += "<a>";
   }
   for (int i = 0; i < 300; i++) {
      deepClosed += "</a>";
   }
   deepClosed += std::string("</XResponse>") + kEnvEnd;
   // The expected string is a fragment of the message, not the whole of it. The long text has
   // 10000001 bytes, one more than the limit that its message names.
   struct Case {
      const char *name;
      std::string text;
      const char *expected;
   } cases[] = {
      {"entity declarations",
       "<?xml version=\"1.0\"?><!DOCTYPE lol [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><soapenv:Envelope>&b;</soapenv:Envelope>",
       "declares a DTD"},
      {"external entity",
       "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/x.dtd\"><r>&ext;</r>", "declares a DTD"},
      {"truncated", std::string(kEnvStart) + "<LoginResponse><return", "not well-formed"},
      {"garbage", "HTTP/1.1 502 Bad Gateway", "not well-formed"},
      {"too deep", deep, "not well-formed"},
      {"too deep though closed", deepClosed, "Excessive depth"},
      {"text too long", std::string(kEnvStart) + "<XResponse>" + std::string(10000001, 't') +
                           "</XResponse>" + kEnvEnd,
       "a text longer than 10000000 bytes"},
      {"SOAP 1.2", "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"/>",
       "not a SOAP 1.1 envelope"},
      {"no body", "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
       "has no Body"},
      {"empty", "", "is empty"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string error = ErrorOf(c.text);
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
   }
   // The size limit is inclusive: a document of exactly that many bytes is read, and one byte less
   // in the limit refuses it.
   std::string good = std::string(kEnvStart) + "<XResponse/>" + kEnvEnd;
   EXPECT_NE(ErrorOf(good, good.size() - 1).find("exceeds the limit"), std::string::npos);
   EXPECT_NO_THROW(Parse(good, good.size()));
}

/* What the call writes to file descriptor 2. */
std::string StandardErrorOf(const std::function<void()> &call)
{
   // Empties the buffer first; otherwise output written before the call would end up in the file
   // and be taken for the call's own.
   fflush(stderr);
   FILE *file = tmpfile();
   int saved = dup(STDERR_FILENO);
   // The empty string returned on this path would look like "nothing was written" to the caller,
   // so the failure has to be recorded before returning.
   if (file == nullptr || saved < 0 || dup2(fileno(file), STDERR_FILENO) < 0) {
      ADD_FAILURE() << "cannot redirect standard error";
      return {};
   }
   call();
   // Must come before descriptor 2 is put back, or text still buffered by the call would go to the
   // real standard error and be missed.
   fflush(stderr);
   dup2(saved, STDERR_FILENO);
   close(saved);
   std::string written;
   // The redirected descriptor shares its offset with the file, so reading would otherwise start
   // at the end of what was written.
   rewind(file);
   for (int c; (c = fgetc(file)) != EOF;) {
      written += static_cast<char>(c);
   }
   fclose(file);
   return written;
}

TEST(FerunSoapReply, XmlLibraryMessagesGoToTheLogNotToStandardError)
{
   /* Bytes that the declared encoding cannot convert: the library reports them without a
      parser, on its own channel. */
   const std::string reply = std::string("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>") +
                             kEnvStart + "<LoginResponse>\x1b$B\xff\xff</LoginResponse>" + kEnvEnd;
   Pendrix::Service::ScopedLogCapture capture;
   std::string error;
   // The lambda carries the error text out, so a single parse serves all three checks: standard
   // error, the exception's message and the log.
   EXPECT_EQ(StandardErrorOf([&] { error = ErrorOf(reply); }), "");
   EXPECT_NE(error.find("not well-formed"), std::string::npos) << error;
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "XML parser: input conversion failed due to input error")));
}

TEST(FerunSoapReply, AReplyLogsAFewXmlMessagesAtMost)
{
   /* Undeclared prefixes are errors that the parser reports and reads on after. */
   std::string body;
   for (int i = 0; i < 100; i++) {
      body += "<x:e/>";
   }
   Pendrix::Service::ScopedLogCapture capture;
   // The outcome of the parse does not matter here, only what it logs.
   ErrorOf(std::string(kEnvStart) + "<LoginResponse>" + body + "</LoginResponse>" + kEnvEnd);
   std::vector<std::string> lines = capture->GetLines();
   // One hundred elements give one hundred messages: 16 are logged as they come and the last line
   // counts the other 84, which makes 17 lines.
   ASSERT_EQ(lines.size(), 17u);
   EXPECT_THAT(lines[0], ::testing::StartsWith("XML parser: Namespace prefix x on e is not defined"));
   EXPECT_EQ(lines[16], "XML parser: 84 more messages not logged");
}

TEST(FerunSoapReply, ChecksTheResponseElement)
{
   Ferun::SoapReply reply = Parse(std::string(kEnvStart) + "<LoginResponse/>" + kEnvEnd);
   EXPECT_NO_THROW(reply.ExpectResponse("Login"));
   EXPECT_THROW(reply.ExpectResponse("Logout"), Ferun::SoapException);
   // The response element is there but empty, so the return value is null and not an error.
   EXPECT_EQ(reply.ReturnValue(reply.ExpectResponse("Login")), nullptr);
}

TEST(FerunSoapReply, AttributesAndTextsReadWithTheirReferencesReplaced)
{
   // The attribute mixes named, decimal and hexadecimal references; &#x44; is the letter D. In the
   // text, the comment splits the characters in two and the parts must be joined again.
   Ferun::SoapReply reply = Parse(std::string(kEnvStart) +
                                  "<XResponse><returnval type=\"A&amp;B&#38;C&lt;&#x44;\"> "
                                  "x&amp;y<!-- note --> &lt;z</returnval></XResponse>" +
                                  kEnvEnd);
   auto ref = Ferun::Call::ReadResult<Pendrix::Ref<Ferun::MoRef>>(
      reply, reply.ExpectResponse("X"), "X", true);
   ASSERT_TRUE(ref);
   EXPECT_EQ(ref->GetTypeName(), "A&B&C<D");
   // The space before the x is gone, while the one after the comment is kept.
   EXPECT_EQ(ref->GetId(), "x&y <z");
}

TEST(FerunSoapReply, FaultsAreRaisedAsTheirTypes)
{
   /* The type from xsi:type, else from the element name. */
   EXPECT_THROW(Parse(Fault("<detail><xFault xsi:type=\"HostNotReachable\"/></detail>")),
                Ferun::Fault::HostCommunication::Exception);
   // Without xsi:type the name NotSupportedFault loses its ending and is looked up as
   // NotSupported.
   EXPECT_THROW(Parse(Fault("<detail><NotSupportedFault/></detail>")),
                Ferun::Fault::NotSupported::Exception);
   try {
      Parse(Fault("<detail><InvalidArgumentFault xsi:type=\"InvalidArgument\"><invalidProperty>"
                  "spec.key</invalidProperty></InvalidArgumentFault></detail>"));
      ADD_FAILURE();
   } catch (const Ferun::Fault::InvalidArgument::Exception &e) {
      EXPECT_EQ(e.GetFault()->GetInvalidProperty(), "spec.key");
      // The detail carries no message of its own, so this one comes from the faultstring.
      EXPECT_EQ(e.GetFault()->GetMsg(), "server says no");
   }
   // Three ways to have no usable type: no detail, an empty detail and a name that no registry
   // knows. Each must still arrive as a plain MethodFault with the server's message.
   for (const std::string &detail : {std::string(), std::string("<detail/>"),
                                     std::string("<detail><NoSuchFault/></detail>")}) {
      // Handlers are tried in order, so the narrower RuntimeFault stands first; after MethodFault
      // it could be hidden by the wider handler.
      try {
         Parse(Fault(detail));
         ADD_FAILURE();
      } catch (const Ferun::Fault::RuntimeFault::Exception &) {
         ADD_FAILURE() << "an unknown fault was given a known type";
      } catch (const Ferun::MethodFault::Exception &e) {
         EXPECT_EQ(e.GetFault()->GetMsg(), "server says no");
         EXPECT_STREQ(e.what(), "server says no");
      }
   }
}

} // namespace
