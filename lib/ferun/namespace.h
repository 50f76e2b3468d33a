/*
 * Namespaces of the binding runtime and their public versions.
 *
 * Every type library (the Zyl API, the lookup service) has one namespace: the XML namespace of
 * its operations, the SOAP path element of its version document, the function that registers
 * its types, and the versions of the API that the library knows, newest first. A version is
 * named on the wire in the SOAPAction "<namespace>/<version>".
 *
 * Namespace ids and public versions are constant-initialised, so they can be used from any
 * static initialiser; a namespace's types are registered on first use (GetTypes).
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pendrix/object.h"

namespace Ferun {

class TypeRegistry;
class StubAdapter;
class MoRef;

struct PublicVersion;

struct NamespaceId {
   const char *name;             /* "Zyl", "Lookup": for messages */
   const char *uri;              /* XML namespace of the operations, "urn:zyl" */
   const char *versionDocument;  /* file under the service path listing the server's versions */
   void (*registerTypes)(TypeRegistry &registry);
   const PublicVersion *versions; /* the versions the type library knows, newest first */
   size_t versionCount;
   /*
    * The property collector through which the stubs of this namespace read properties; null
    * when the namespace has none. Called once per stub adapter, whose answer is kept.
    */
   Pendrix::Ref<MoRef> (*findPropertyCollector)(const Pendrix::Ref<StubAdapter> &adapter);
};

struct PublicVersion {
   const NamespaceId *ns;
   const char *version; /* "8.0.0.1" */

   std::string_view GetVersion() const { return version; }
   const NamespaceId &GetNamespace() const { return *ns; }
};

inline bool operator==(const PublicVersion &a, const PublicVersion &b)
{
   return a.ns == b.ns && std::string_view(a.version) == std::string_view(b.version);
}

/*
 * Compares dotted version texts numerically, part by part ("6.7.1" > "6.7", "10.0" > "9.1");
 * a missing part counts as 0 and a non-numeric part compares as text. <0, 0 or >0.
 */
int CompareVersionTexts(std::string_view a, std::string_view b);

/* The runtime's own namespace (faults and messages common to every type library). */
extern const NamespaceId kFerunNamespace;

} // namespace Ferun
