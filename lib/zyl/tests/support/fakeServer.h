/*
 * A scripted SOAP peer for the type library's tests: an HTTP transport that records every
 * request and answers from a queue of replies, with helpers that wrap a body in an envelope.
 */
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "ferun/service.h"
#include "ferun/stubAdapter.h"

namespace ZylTest {

struct SentRequest {
   Pendrix::Http::Method method;
   std::string path;
   Pendrix::Http::HeaderList headers;
   std::string body;
   /* The reply limit the caller handed over (0: none, a plain Send). */
   size_t maxReply = 0;

   std::string Header(const std::string &name) const;
};

class FakeTransport : public Ferun::HttpTransport {
public:
   Ferun::HttpReply Send(Pendrix::Http::Method method, const std::string &path,
                         const Pendrix::Http::HeaderList &headers,
                         const std::string &body) override;
   Ferun::HttpReply SendLimited(Pendrix::Http::Method method, const std::string &path,
                                const Pendrix::Http::HeaderList &headers, const std::string &body,
                                size_t maxReplyBytes) override;

   /* Queues a reply; replies are taken in order; none left raises Pendrix::Exception. */
   void Reply(int status, std::string body, std::string reason = "");
   /* Queues "<op>Response" holding inner (returnval elements), HTTP 200. */
   void Response(const std::string &op, const std::string &inner);
   /* Queues a fault reply, HTTP 500. */
   void Fault(const std::string &type, const std::string &message,
              const std::string &members = "");

   std::vector<SentRequest> requests;

private:
   std::deque<Ferun::HttpReply> mReplies;
};

/* A SOAP 1.1 envelope around a body. */
std::string Envelope(const std::string &body);

/* A version document announcing these versions for namespace uri. */
std::string VersionDocument(const std::string &uri, const std::vector<std::string> &versions);

/*
 * A stub adapter on a fake transport for the Zyl namespace at version 8.0.0.1 (selected from
 * a queued version document).
 */
Pendrix::Ref<Ferun::StubAdapter> MakeZylAdapter(const Pendrix::Ref<FakeTransport> &transport);

/* The reply a property read gets: RetrievePropertiesEx holding one property value. */
std::string PropertyReply(const std::string &path, const std::string &valueXml);
/* The reply to RetrieveServiceContent naming the property collector (for the first read). */
std::string ServiceContentReply();

} // namespace ZylTest
