/*
 * The simulator as a child process, its log and its control endpoint: see zylsim_process.h.
 *
 * Control requests go through the core runtime's HTTP client pinned to the simulator's
 * thumbprint, on a user agent of their own, so they share nothing with the code under test
 * but the library.
 */
#include "tools/testsupport/zylsim_process.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "pendrix/http.h"
#include "pendrix/ssl.h"

namespace GzaTest {

namespace {

/* A reader of the flat JSON objects the simulator logs: strings, numbers, booleans, null. */
class FlatJsonReader {
public:
   explicit FlatJsonReader(const std::string &text) : mText(text) {}

   // Calls onMember with key, text and null flag in the order of the text, as soon as each member
   // is parsed, so members may already have been delivered when a later one raises. For {"status":
   // 200, "fault": null} the calls are status, 200, false and then fault, null, true. Numbers and
   // booleans stay text for the callback to convert.
   template <class OnMember>
   void Read(OnMember onMember)
   {
      Expect('{');
      SkipBlanks();
      // An empty object has to return here, because the loop below begins by requiring a key.
      if (Peek() == '}') {
         mPos++;
         return;
      }
      for (;;) {
         std::string key = ReadString();
         Expect(':');
         SkipBlanks();
         std::string value;
         bool isNull = false;
         if (Peek() == '"') {
            value = ReadString();
         } else {
            size_t start = mPos;
            while (mPos < mText.size() && mText[mPos] != ',' && mText[mPos] != '}' &&
                   mText[mPos] != ' ') {
               mPos++;
            }
            value = mText.substr(start, mPos - start);
            // Only a bare null counts; the quoted string "null" took the other branch and remains
            // an ordinary value.
            isNull = value == "null";
            if (value.empty()) {
               Fail("value expected");
            }
         }
         onMember(key, value, isNull);
         SkipBlanks();
         if (Peek() == ',') {
            mPos++;
            continue;
         }
         Expect('}');
         return;
      }
   }

private:
   [[noreturn]] void Fail(const char *what) const
   {
      throw std::runtime_error(std::string("zylsim log: ") + what + " at " +
                               std::to_string(mPos) + " in " + mText);
   }
   void SkipBlanks()
   {
      while (mPos < mText.size() && (mText[mPos] == ' ' || mText[mPos] == '\t')) {
         mPos++;
      }
   }
   // Gives a NUL at the end of the text, so truncated input fails the callers' comparisons instead
   // of being read past its end.
   char Peek() const { return mPos < mText.size() ? mText[mPos] : '\0'; }
   // Skips blanks before the character but not after it, which is why Read skips them itself
   // before it peeks at a value.
   void Expect(char c)
   {
      SkipBlanks();
      if (Peek() != c) {
         Fail("unexpected character");
      }
      mPos++;
   }
   std::string ReadString()
   {
      Expect('"');
      std::string out;
      while (mPos < mText.size() && mText[mPos] != '"') {
         char c = mText[mPos++];
         if (c != '\\') {
            out += c;
            continue;
         }
         char e = Peek();
         mPos++;
         // The default case keeps the escaped character itself, which covers the quote, the
         // backslash and the slash.
         switch (e) {
         case 'n': out += '\n'; break;
         case 'r': out += '\r'; break;
         case 't': out += '\t'; break;
         case 'b': out += '\b'; break;
         case 'f': out += '\f'; break;
         case 'u': {
            if (mPos + 4 > mText.size()) {
               Fail("short \\u escape");
            }
            // The four digits are hexadecimal: 0041 is 65 and becomes A, while 00e9 is 233, not
            // below 0x80, and becomes a question mark. A character written as a surrogate pair
            // gives two question marks.
            unsigned code = std::stoul(mText.substr(mPos, 4), nullptr, 16);
            mPos += 4;
            /* The log is ASCII apart from such escapes; other code points are kept as '?'. */
            out += code < 0x80 ? static_cast<char>(code) : '?';
            break;
         }
         default: out += e; break;
         }
      }
      // The loop also stops at the end of the text, so the closing quote has to be checked before
      // it is stepped over.
      if (Peek() != '"') {
         Fail("unterminated string");
      }
      mPos++;
      return out;
   }

   // A reference, not a copy: the text must outlive the reader. ParseZylsimLogLine uses the reader
   // within one expression while it holds the line.
   const std::string &mText;
   size_t mPos = 0;
};

} // namespace

ZylsimRequest ParseZylsimLogLine(const std::string &line)
{
   ZylsimRequest request;
   FlatJsonReader(line).Read([&](const std::string &key, const std::string &value, bool isNull) {
      // A null leaves the field at its default, so a null status stays -1 and never reaches
      // std::stoi. Keys not named below are ignored.
      if (isNull) {
         return;
      }
      if (key == "method") {
         request.method = value;
      } else if (key == "path") {
         request.path = value;
      } else if (key == "query") {
         request.query = value;
      } else if (key == "operation") {
         request.operation = value;
      } else if (key == "arguments") {
         request.arguments = value;
      } else if (key == "cookie") {
         request.cookie = value == "true";
      } else if (key == "status") {
         request.status = std::stoi(value);
      } else if (key == "fault") {
         request.fault = value;
      } else if (key == "scripted") {
         request.scripted = value;
      } else if (key == "soapAction") {
         request.soapAction = value;
      } else if (key == "userAgent") {
         request.userAgent = value;
      }
   });
   return request;
}

ZylsimProcess::ZylsimProcess(ZylsimOptions options)
{
   // The certificate, the log path and the folder root have to be settled before the argument list
   // is built, since their paths are copied into it.
   mCertificate = MakeTestCertificate(mDir.Path(), options.subjectAltNames);
   mLogPath = mDir.File("requests.jsonl");
   mFolderRoot = options.folderRoot;
   if (mFolderRoot.empty()) {
      mFolderRoot = mDir.File("folders");
      // mkdir also fails when the directory exists, so the default root is sure to be new and
      // empty. A root given by the caller is neither made nor checked here.
      if (mkdir(mFolderRoot.c_str(), 0700) != 0) {
         throw std::runtime_error("cannot make " + mFolderRoot);
      }
   }
   ServerProcessOptions process;
   // Port 0 lets the system choose a free port, so simulators can run side by side; the chosen one
   // is read through Port().
   process.argv = {options.python, SourcePath("tools/zylsim/zylsim.py"), "--port", "0",
                   "--cert", mCertificate.certFile, "--key", mCertificate.keyFile,
                   "--folder-root", mFolderRoot, "--log", mLogPath, "--exit-on-stdin-eof"};
   // Replaces any inventory path given as well, so the check below passes the written file. The
   // options are the constructor's own copy, and the caller's stay unchanged.
   if (!options.inventoryJson.empty()) {
      options.inventory = mDir.File("inventory.json");
      WriteFileText(options.inventory, options.inventoryJson);
   }
   if (!options.inventory.empty()) {
      process.argv.push_back("--inventory");
      process.argv.push_back(options.inventory);
   }
   process.argv.insert(process.argv.end(), options.arguments.begin(), options.arguments.end());
   // Keeps Python from writing bytecode caches next to the simulator's sources.
   process.environment = {"PYTHONDONTWRITEBYTECODE=1"};
   process.stderrPath = mDir.File("zylsim.stderr");
   mProcess = std::make_unique<ServerProcess>(std::move(process));
}

ZylsimProcess::~ZylsimProcess()
{
   // The forwarder goes first because it forwards to the simulator's port. A test may already have
   // called Stop(), in which case the process is stopped a second time here.
   mIpv6Forwarder.reset();
   mProcess->Stop();
}

std::string ZylsimProcess::Address(const std::string &host) const
{
   return host + ":" + std::to_string(Port());
}

int ZylsimProcess::Ipv6Port()
{
   // Started on demand, so tests that never ask for it don't need an IPv6 loopback. Later calls
   // return the port of the same forwarder.
   if (!mIpv6Forwarder) {
      mIpv6Forwarder = std::make_unique<TcpForwarder>("::1", Port());
   }
   return mIpv6Forwarder->Port();
}

std::vector<ZylsimRequest> ZylsimProcess::Requests() const
{
   std::vector<ZylsimRequest> requests;
   // The whole log is read and parsed again on each call, so a result is a snapshot. Blank lines
   // are left out and don't count in the indexes that OperationsSince takes.
   for (const std::string &line : ReadFileLines(mLogPath)) {
      if (!line.empty()) {
         requests.push_back(ParseZylsimLogLine(line));
      }
   }
   return requests;
}

std::vector<std::string> ZylsimProcess::Operations() const
{
   return OperationsSince(0);
}

std::vector<std::string> ZylsimProcess::OperationsSince(size_t first) const
{
   std::vector<std::string> names;
   std::vector<ZylsimRequest> requests = Requests();
   // An index at or past the end gives an empty list. To see only what one step caused, take
   // Requests().size() before it and pass that here.
   for (size_t i = first; i < requests.size(); i++) {
      const ZylsimRequest &r = requests[i];
      // A SOAP request appears by its operation, such as RetrieveServiceContent; without one,
      // method GET and path /a give "GET /a".
      names.push_back(!r.operation.empty() ? r.operation : r.method + " " + r.path);
   }
   return names;
}

// Sends one request over a new user agent and returns the reply's body. The other control methods
// all go through here, so each of them raises on a status other than 200.
std::string ZylsimProcess::Control(const std::string &method, const std::string &path,
                                   const std::string &body)
{
   Pendrix::Ssl::InitSSL("");
   auto tcp = Pendrix::Http::CreateTCPConnectionSpec("127.0.0.1", Port(), false, nullptr);
   auto spec = Pendrix::Http::CreateSSLConnectionSpec(
      tcp, Pendrix::Ssl::CreateSSLContext(nullptr, false), "127.0.0.1", Thumbprint());
   auto userAgent = Pendrix::Http::CreateHttpUserAgent(spec, nullptr);
   // Any method other than the exact text GET is sent as POST.
   auto request = Pendrix::Http::CreateHttpRequest(
      method == "GET" ? Pendrix::Http::Method::Get : Pendrix::Http::Method::Post, path);
   if (!body.empty()) {
      request->AddHeader("Content-Type", "application/json");
      request->Write(body.data(), static_cast<int32_t>(body.size()));
   }
   auto response = userAgent->Send(request);
   std::string text;
   char buffer[4096];
   // Only a negative count ends the loop; a read of 0 bytes appends nothing and reading goes on.
   // The body is read before the status is checked, so that the exception can carry the
   // simulator's explanation.
   for (int n; (n = response->GetBodyReader()->Read(buffer, sizeof buffer)) >= 0;) {
      text.append(buffer, static_cast<size_t>(n));
   }
   if (response->GetStatusCode() != 200) {
      throw std::runtime_error("zylsim " + path + ": " + std::to_string(response->GetStatusCode()) +
                               " " + text);
   }
   return text;
}

void ZylsimProcess::Configure(const std::string &controlDocument)
{
   // The document is sent as it stands, without a check here; the reply to an accepted one is
   // discarded.
   Control("POST", "/_control/config", controlDocument);
}

void ZylsimProcess::Reset()
{
   Control("POST", "/_control/reset", "");
}

void ZylsimProcess::ExpireSessions()
{
   Control("POST", "/_control/sessions/expire", "");
}

std::string ZylsimProcess::State()
{
   return Control("GET", "/_control/state", "");
}

} // namespace GzaTest
