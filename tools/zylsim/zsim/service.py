"""The simulated management server: its state and the SOAP operations it answers."""

import base64
import binascii
import hashlib
import hmac
import threading
import uuid

from . import soap
from .control import Control
from .inventory import ManagedObject, is_a
from .kerberos import AcceptorError
from .authz import AUTHORIZATION_MANAGER_ID, AuthorizationManager
from .changes import VmDiskChanges
from .crypto import HostCrypto
from .fcd import HarbexObjectManager
from .hostnet import VirtualNicManagers
from .lookup import LookupService, ceip_body
from .nfc import NFC_SERVICE_ID, NfcService
from .search import SEARCH_INDEX_ID, SearchIndex
from .search import ListResult as _SearchListResult
from .sessions import SessionStore, set_cookie_header
from .soap import SoapFault, invalid_request, parse_moref
from .values import DataObject, MoRef, utcnow

# SOAP endpoints: path -> (namespace, kind of operation table)
ENDPOINTS = {
    "/sdk": ("urn:zyl", "zyl"),
    "/sdk/zylService": ("urn:zyl", "zyl"),
    "/lookupservice/sdk": ("urn:lookup", "lookup"),
}
VERSIONS_DOCUMENT = "zylServiceVersions.xml"

# Operations that a request without a logged-in session may call.
NO_SESSION_OPERATIONS = {"RetrieveServiceContent", "Login", "LoginBySSPI",
                         "LoginExtensionByCertificate"}

# Operations whose arguments the request log records. Never a login: their arguments are
# secrets.
LOGGED_ARGUMENTS = {"RandomAccessOpenReadonly", "RandomAccessOpen", "FileManagement",
                    "HarbexObjectOpenReadonly", "HarbexObjectOpen", "QueryNetConfig",
                    "DisableMethods", "EnableMethods", "QueryChangedDiskAreas",
                    "RetrieveHarbexObject", "RetrieveSnapshotInfo", "RetrieveSnapshotDetails",
                    "SetHarbexObjectControlFlags", "ClearHarbexObjectControlFlags",
                    "RetrieveHarbexObjectAssociations", "ConfigureCryptoKey", "PushKeysWithTag",
                    "RemoveKeysWithTag"}

_ABOUT_ORDER = ("name", "fullName", "vendor", "version", "build", "osType", "productLineId",
                "apiType", "apiVersion", "instanceUuid", "licenseProductName",
                "licenseProductVersion")

ABOUT_DEFAULTS = {
    "Morhallen": {
        "name": "Kaltor Server", "fullName": "Tarnex Kaltor Server 8.0.0 build 24001",
        "vendor": "Tarnex, Inc.", "version": "8.0.0", "build": "24001", "osType": "linux-x64",
        "productLineId": "kpx", "apiType": "Morhallen", "apiVersion": "8.0.0.1",
        "instanceUuid": str(uuid.uuid5(uuid.NAMESPACE_URL, "zylsim:instance")),
        "licenseProductName": "Kaltor Server", "licenseProductVersion": "8.0"},
    "HostAgent": {
        "name": "Hyx", "fullName": "Tarnex Hyx 8.0.0 build 24002", "vendor": "Tarnex, Inc.",
        "version": "8.0.0", "build": "24002", "osType": "hyx-x64", "productLineId": "hyx",
        "apiType": "HostAgent", "apiVersion": "8.0.0.1",
        "licenseProductName": "Hyx", "licenseProductVersion": "8.0"},
}

INVALID_LOGIN_MESSAGE = "Cannot complete login due to an incorrect user name or password."


class RequestContext:
    """What an operation sees of its HTTP request, and what it adds to the reply."""

    def __init__(self, cookie, client_ip, user_agent):
        self.cookie = cookie
        self.client_ip = client_ip
        self.user_agent = user_agent
        self.session = None
        self.set_cookies = []


class Simulator:
    def __init__(self, inventory, folder_root=None, control_file=None, log=None, acceptor=None):
        self.lock = threading.RLock()
        self.inventory = inventory
        self.folder_root = folder_root
        self.control = Control(control_file)
        self.log = log
        self.sessions = SessionStore()
        self.sspi_issued = 0          # challenges sent in the current SSPI exchange
        self.sspi_tokens = []         # length and digest of each token received
        self.sspi_acceptor = acceptor # a real Kerberos acceptor (kerberos.py), or None
        fixed = [("ServiceInstance", "ServiceInstance"), ("SessionManager", "SessionManager"),
                 ("PropertyCollector", "propertyCollector"), ("SearchIndex", SEARCH_INDEX_ID),
                 ("NfcService", NFC_SERVICE_ID),
                 ("AuthorizationManager", AUTHORIZATION_MANAGER_ID)]
        for type_name, moid in fixed:
            inventory.objects.setdefault(moid, ManagedObject(type_name, moid))
        self.lookup = LookupService(self)
        self.base_url = None          # "https://127.0.0.1:<port>", set once the server listens
        self.certificate_text = None  # the server certificate, bare Base64 of its DER form
        self.operations = {
            ("ServiceInstance", "RetrieveServiceContent"): self.op_retrieve_service_content,
            ("ServiceInstance", "CurrentTime"): self.op_current_time,
            ("ServiceInstance", "RetrieveInternalContent"): self.op_retrieve_internal_content,
            ("Datastore", "IsClusteredTvdkEnabled"): self.op_is_clustered_tvdk_enabled,
            ("SessionManager", "Login"): self.op_login,
            ("SessionManager", "LoginBySSPI"): self.op_login_by_sspi,
            ("SessionManager", "LoginExtensionByCertificate"): self.op_login_extension,
            ("SessionManager", "ImpersonateUser"): self.op_impersonate_user,
            ("SessionManager", "Logout"): self.op_logout,
            ("SessionManager", "SessionIsActive"): self.op_session_is_active,
            ("PropertyCollector", "RetrievePropertiesEx"): self.op_retrieve_properties_ex,
            ("PropertyCollector", "RetrieveProperties"): self.op_retrieve_properties,
        }
        self.operations.update(SearchIndex(inventory, managed_object_not_found).operations())
        self.nfc = NfcService(self, managed_object_not_found)
        self.operations.update(self.nfc.operations())
        self.operations.update(VirtualNicManagers(self).operations())
        self.authz = AuthorizationManager(self, managed_object_not_found)
        self.operations.update(self.authz.operations())
        self.operations.update(VmDiskChanges(self, managed_object_not_found).operations())
        self.fcd = HarbexObjectManager(self, managed_object_not_found)
        manager_type, manager_id = self.fcd.manager()
        inventory.objects.setdefault(manager_id, ManagedObject(manager_type, manager_id))
        self.operations.update(self.fcd.operations())
        self.crypto = HostCrypto(self)
        self.operations.update(self.crypto.operations())

    # -- identity -----------------------------------------------------------------------------

    def about_texts(self):
        texts = dict(ABOUT_DEFAULTS[self.inventory.api_type])
        for overrides in (self.inventory.about_overrides, self.control.settings.about):
            for k, v in overrides.items():
                if v is None:
                    texts.pop(k, None)
                else:
                    texts[k] = v
        return texts

    def about(self):
        texts = self.about_texts()
        ordered = {k: texts[k] for k in _ABOUT_ORDER if k in texts}
        ordered.update({k: v for k, v in texts.items() if k not in ordered})
        return DataObject("AboutInfo", ordered)

    def service_content(self):
        content = DataObject("ServiceContent", {
            "rootFolder": MoRef("Folder", self.inventory.root_folder),
            "propertyCollector": MoRef("PropertyCollector", "propertyCollector"),
            "about": self.about(),
            "sessionManager": MoRef("SessionManager", "SessionManager"),
            "searchIndex": MoRef("SearchIndex", SEARCH_INDEX_ID),
            "authorizationManager": MoRef("AuthorizationManager", AUTHORIZATION_MANAGER_ID)})
        if self.control.settings.harbex_object_manager is not False:
            content["harbexObjectManager"] = MoRef(*self.fcd.manager())
        return content

    def versions_document(self, service_path):
        """The version document of a SOAP endpoint, or None when it is switched off."""
        v = self.control.settings.versions.get(service_path)
        if v is None:
            return None
        prior = "".join("<version>%s</version>" % soap.esc(p) for p in v["priorVersions"])
        text = ('<?xml version="1.0" encoding="UTF-8"?>\n<namespaces version="1.0">\n'
                "<namespace><name>%s</name><version>%s</version>"
                "<priorVersions>%s</priorVersions></namespace>\n</namespaces>\n") % (
            soap.esc(v["namespace"]), soap.esc(v["version"]), prior)
        return text.encode("utf-8")

    def lookup_registrations(self):
        r = self.control.settings.lookup_registrations
        return self.inventory.lookup_registrations if r is None else r

    def ceip_state_body(self):
        c = self.control.settings.ceip
        return ceip_body(self.inventory.ceip if c is None else c)

    # -- one SOAP call --------------------------------------------------------------------------

    def check_soap_action(self, service_path, soap_action):
        """A SOAPAction names "namespace/version"; the version must be one the endpoint lists."""
        if not soap_action:
            return
        action = soap_action.strip()
        if len(action) >= 2 and action[0] == action[-1] == '"':
            action = action[1:-1]
        ns, sep, version = action.rpartition("/")
        expected_ns = ENDPOINTS[service_path][0]
        if not sep or ns != expected_ns:
            raise invalid_request("SOAPAction %r does not name the namespace %s."
                                  % (soap_action, expected_ns))
        v = self.control.settings.versions.get(service_path)
        if v is not None and version != v["version"] and version not in v["priorVersions"]:
            raise invalid_request("Unsupported API version %s." % version)

    def call(self, service_path, op, ctx):
        """Run one operation (under the simulator's lock); returns the reply body. Raises
        SoapFault for a fault reply."""
        ns, kind = ENDPOINTS[service_path]
        if op.ns != ns:
            raise invalid_request("The operation element must be in the namespace %s." % ns)
        this = parse_moref(op.child("_this"), "_this")
        ctx.session = self.sessions.get(ctx.cookie)
        if kind == "lookup":
            # A list result is one returnval element per item.
            return soap.response(op.name, ns, self.lookup.call(this, op))
        if op.name not in NO_SESSION_OPERATIONS and ctx.session is None:
            raise SoapFault("NotAuthenticated", "The session is not authenticated.",
                            {"object": this, "privilegeId": "System.View"})
        obj = self.inventory.find(this)
        if obj is None:
            raise managed_object_not_found(this)
        handler = self.operations.get((obj.type, op.name))
        if handler is None:
            raise method_not_found(this, op.name)
        if ctx.session is not None:
            ctx.session.calls += 1
            ctx.session.last_active = utcnow()
        result = handler(op, ctx)
        if isinstance(result, (_ListResult, _SearchListResult)):
            return soap.response(op.name, ns, list(result))
        return soap.response(op.name, ns, result)

    # -- ServiceInstance ------------------------------------------------------------------------

    def op_retrieve_service_content(self, op, ctx):
        return self.service_content()

    def op_current_time(self, op, ctx):
        return utcnow()

    def op_retrieve_internal_content(self, op, ctx):
        return DataObject("InternalServiceInstanceContent",
                          {"nfcService": MoRef("NfcService", NFC_SERVICE_ID)})

    # -- Datastore ------------------------------------------------------------------------------

    def op_is_clustered_tvdk_enabled(self, op, ctx):
        return self.inventory.clustered_tvdk_enabled.get(
            parse_moref(op.child("_this"), "_this").id, False)

    # -- SessionManager -------------------------------------------------------------------------

    def _login(self, ctx, user, full_name, extension, locale):
        session = self.sessions.create(user, full_name, extension, ctx.client_ip,
                                       ctx.user_agent, locale)
        ctx.set_cookies.append(set_cookie_header(session))
        ctx.session = session
        return session.user_session()

    def op_login(self, op, ctx):
        name = op.require_text("userName")
        password = op.require_text("password")
        user = self.inventory.users.get(name)
        # Compare in constant time, and do the comparison even for an unknown user, so the
        # reply time does not tell which user names exist.
        expected = user["password"] if user else ""
        ok = hmac.compare_digest(password.encode("utf-8"), expected.encode("utf-8"))
        if user is None or not ok:
            raise SoapFault("InvalidLogin", INVALID_LOGIN_MESSAGE)
        return self._login(ctx, name, user["fullName"], False, op.text_of("locale"))

    def op_login_by_sspi(self, op, ctx):
        text = op.require_text("base64Token").strip()
        try:
            token = base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError):
            raise SoapFault("InvalidLogin", "The SSPI token is not valid Base64.") from None
        self.sspi_tokens.append({"length": len(token),
                                 "sha256": hashlib.sha256(token).hexdigest()})
        if not token:
            raise SoapFault("InvalidLogin", "Cannot complete login: the SSPI token is empty.")
        if self.sspi_acceptor is not None:
            return self._login_by_kerberos(op, ctx, token)
        if self.sspi_issued < self.control.settings.sspi_challenges:
            self.sspi_issued += 1
            challenge = b"zylsim-sspi-challenge-%d" % self.sspi_issued
            raise SoapFault("SSPIChallenge", "The SSPI negotiation needs another token.",
                            {"base64Token": base64.b64encode(challenge).decode("ascii")})
        self.sspi_issued = 0
        return self._login(ctx, self.inventory.sspi_user, self.inventory.sspi_user, False,
                           op.text_of("locale"))

    def _login_by_kerberos(self, op, ctx, token):
        """The acceptor decides: a session for the client's principal, the acceptor's next
        token as a challenge, or InvalidLogin with the library's reason."""
        try:
            complete, result = self.sspi_acceptor.step(token)
        except AcceptorError as e:
            raise SoapFault("InvalidLogin", "Cannot complete login: %s" % e) from None
        if not complete:
            self.sspi_issued += 1
            raise SoapFault("SSPIChallenge", "The SSPI negotiation needs another token.",
                            {"base64Token": base64.b64encode(result).decode("ascii")})
        self.sspi_issued = 0
        return self._login(ctx, result, result, False, op.text_of("locale"))

    def op_login_extension(self, op, ctx):
        key = op.require_text("extensionKey")
        ext = self.inventory.extensions.get(key)
        if ext is None:
            raise SoapFault("InvalidLogin",
                            "Cannot complete login: the extension %s is not registered." % key)
        return self._login(ctx, key, ext["fullName"], True, op.text_of("locale"))

    def op_impersonate_user(self, op, ctx):
        name = op.require_text("userName")
        user = self.inventory.users.get(name)
        if user is None:
            raise SoapFault("InvalidLogin", "Cannot impersonate the unknown user %s." % name)
        s = ctx.session
        s.user = name
        s.full_name = user["fullName"]
        s.extension = False
        if op.text_of("locale"):
            s.locale = op.text_of("locale")
        return s.user_session()

    def op_logout(self, op, ctx):
        self.sessions.remove(ctx.session)
        ctx.session = None
        return None

    def op_session_is_active(self, op, ctx):
        key = op.require_text("sessionID")
        name = op.require_text("userName")
        return any(s.key == key and s.user == name for s in self.sessions.all())

    # -- PropertyCollector ----------------------------------------------------------------------

    def op_retrieve_properties_ex(self, op, ctx):
        contents = self._retrieve(op, ctx)
        if not contents:
            return None
        return DataObject("RetrieveResult", {"objects": contents})

    def op_retrieve_properties(self, op, ctx):
        return _ListResult(self._retrieve(op, ctx))

    def _retrieve(self, op, ctx):
        specs = op.all("specSet")
        if not specs:
            raise invalid_request("Missing argument 'specSet'.")
        contents = []
        for spec in specs:
            prop_specs = []
            for ps in spec.all("propSet"):
                type_name = ps.text_of("type")
                if not type_name:
                    raise invalid_request("A PropertySpec needs a type.")
                prop_specs.append((type_name, ps.bool_of("all"),
                                   [p.text for p in ps.all("pathSet")]))
            for os_node in spec.all("objectSet"):
                if os_node.child("selectSet") is not None:
                    raise SoapFault("NotSupported",
                                    "Traversal of selectSet is not supported by this server.")
                ref = parse_moref(os_node.child("obj"), "obj")
                obj = self.inventory.find(ref)
                if obj is None:
                    raise managed_object_not_found(ref)
                if os_node.bool_of("skip"):
                    continue
                content = self._object_content(obj, prop_specs, ctx)
                if content is not None:
                    contents.append(content)
        return contents

    def _object_content(self, obj, prop_specs, ctx):
        applies = [(all_, paths) for t, all_, paths in prop_specs if is_a(obj.type, t)]
        if not applies:
            return None
        props = {}
        wanted = [self._property_names(obj, ctx) if all_ else paths for all_, paths in applies]
        if obj.type == "HostSystem" and any(p.partition(".")[0] == "runtime"
                                            for names in wanted for p in names):
            # One read of the run-time information, however many of its paths are asked for.
            self.crypto.note_read(obj)
        for names in wanted:
            for path in names:
                value = self._property(obj, path, ctx)
                if value is not None:
                    props[path] = value
        prop_set = [DataObject("DynamicProperty", {"name": k, "val": v}, anytype=("val",))
                    for k, v in props.items()]
        return DataObject("ObjectContent", {"obj": obj.ref, "propSet": prop_set})

    def _dynamic(self, obj, ctx):
        if obj.type == "ServiceInstance":
            return {"content": self.service_content()}
        if obj.type == "SessionManager":
            return {"currentSession": ctx.session.user_session() if ctx.session else None}
        if obj.type == "Task":
            return {"info": self.authz.task_info(obj)}
        if obj.type == "HostSystem":
            return {"runtime": self.crypto.runtime(obj)}
        return {}

    def _property_names(self, obj, ctx):
        return list(obj.props) + [k for k in self._dynamic(obj, ctx) if k not in obj.props]

    def _property(self, obj, path, ctx):
        """The value at a dotted property path, or None when any step is unset."""
        first, _, rest = path.partition(".")
        dynamic = self._dynamic(obj, ctx)
        value = dynamic[first] if first in dynamic else obj.props.get(first)
        for step in rest.split(".") if rest else ():
            if not isinstance(value, DataObject):
                return None
            value = value.get(step)
        return value


class _ListResult(list):
    """An operation result sent as one returnval element per item."""


def managed_object_not_found(ref):
    return SoapFault("ManagedObjectNotFound",
                     'The object "%s:%s" has been deleted or does not exist.' % (ref.type, ref.id),
                     {"obj": ref})


def method_not_found(ref, method):
    return SoapFault("MethodNotFound",
                     "The method %s is not known to objects of type %s." % (method, ref.type),
                     {"receiver": ref, "method": method})
