"""The lookup service at /lookupservice/sdk and the CEIP state document it points to.

The inventory's "lookup" registrations name services by product and type, each with its
endpoints. An endpoint URL may hold "{server}", replaced by the simulator's own base URL
("https://127.0.0.1:<port>"), and a trusted certificate may be "{serverCertificate}", replaced
by the simulator's certificate as bare Base64 of its DER encoding (the form servers publish).
"""

import base64
import json
import ssl

from .soap import SoapFault, invalid_request
from .values import DataObject, MoRef, TypedArray

REGISTRATION_ID = "ServiceRegistration"
SITE_ID = "zylsim-site"
CEIP_STATE_PATH = "/ceip/api/state"


class LookupSettingError(ValueError):
    pass


def check_registrations(items, where):
    """Checks a list of registrations (inventory or control form); returns a copy."""
    if not isinstance(items, list):
        raise LookupSettingError("%s: expected a list" % where)
    out = []
    for i, r in enumerate(items):
        w = "%s[%d]" % (where, i)
        if not isinstance(r, dict):
            raise LookupSettingError("%s: expected an object" % w)
        for k in r:
            if k not in ("product", "type", "serviceId", "endpoints"):
                raise LookupSettingError("%s: unknown key '%s'" % (w, k))
        for k in ("product", "type"):
            if not isinstance(r.get(k), str):
                raise LookupSettingError("%s: '%s' must be a text" % (w, k))
        endpoints = r.get("endpoints", [])
        if not isinstance(endpoints, list):
            raise LookupSettingError("%s.endpoints: expected a list" % w)
        eps = []
        for j, e in enumerate(endpoints):
            ew = "%s.endpoints[%d]" % (w, j)
            if not isinstance(e, dict):
                raise LookupSettingError("%s: expected an object" % ew)
            for k in e:
                if k not in ("type", "protocol", "url", "sslTrust"):
                    raise LookupSettingError("%s: unknown key '%s'" % (ew, k))
            if not isinstance(e.get("url"), str) or not isinstance(e.get("type"), str):
                raise LookupSettingError("%s: 'url' and 'type' must be texts" % ew)
            if e.get("protocol") is not None and not isinstance(e["protocol"], str):
                raise LookupSettingError("%s: 'protocol' must be a text" % ew)
            trust = e.get("sslTrust", [])
            if not isinstance(trust, list) or not all(isinstance(t, str) for t in trust):
                raise LookupSettingError("%s.sslTrust: expected a list of texts" % ew)
            eps.append(dict(e, sslTrust=list(trust)))
        out.append({"product": r["product"], "type": r["type"],
                    "serviceId": r.get("serviceId") or "zylsim-service-%d" % (i + 1),
                    "endpoints": eps})
    return out


def check_ceip(value, where):
    """The CEIP reply setting: {"enabled": <any JSON>} or {"body": "<raw text>"}."""
    if not isinstance(value, dict) or len(value) != 1 or \
            not ("enabled" in value or isinstance(value.get("body"), str)):
        raise LookupSettingError('%s: give {"enabled": <JSON value>} or {"body": "<text>"}' % where)
    return dict(value)


def ceip_body(setting):
    if "body" in setting:
        return setting["body"].encode("utf-8")
    return json.dumps({"value": {"ceip_enabled": setting["enabled"]}}).encode("utf-8")


def certificate_base64(cert_path):
    """The first certificate of a PEM file as bare Base64 of its DER encoding."""
    with open(cert_path, "r", encoding="ascii") as f:
        text = f.read()
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    start = text.index(begin)
    pem = text[start:text.index(end, start) + len(end)] + "\n"
    der = ssl.PEM_cert_to_DER_cert(pem)
    return base64.b64encode(der).decode("ascii")


class LookupService:
    def __init__(self, sim):
        self.sim = sim

    def _expand(self, text):
        base = self.sim.base_url or ""
        return text.replace("{server}", base)

    def _trust(self, text):
        if text == "{serverCertificate}":
            return self.sim.certificate_text or ""
        return text

    def call(self, this, op):
        if this.type == "ServiceInstance" and this.id == "ServiceInstance":
            if op.name == "RetrieveServiceContent":
                return DataObject("ServiceContent", {
                    "serviceRegistration": MoRef("ServiceRegistration", REGISTRATION_ID),
                    "siteId": SITE_ID})
        elif this.type == "ServiceRegistration" and this.id == REGISTRATION_ID:
            if op.name == "List":
                return self.list(op)
        else:
            raise SoapFault("ManagedObjectNotFound",
                            'The object "%s:%s" has been deleted or does not exist.'
                            % (this.type, this.id), {"obj": this})
        raise SoapFault("MethodNotFound",
                        "The method %s is not known to objects of type %s." % (op.name, this.type),
                        {"receiver": this, "method": op.name})

    def list(self, op):
        """Registrations whose service type matches the filter; of each, the endpoints whose
        endpoint type (and protocol) match it."""
        flt = op.child("filterCriteria")
        product = stype = etype = eproto = None
        if flt is not None:
            st = flt.child("serviceType")
            if st is not None:
                product, stype = st.text_of("product"), st.text_of("type")
                if product is None or stype is None:
                    raise invalid_request("A ServiceType needs product and type.")
            et = flt.child("endpointType")
            if et is not None:
                etype, eproto = et.text_of("type"), et.text_of("protocol")
        found = []
        for r in self.sim.lookup_registrations():
            if product is not None and (r["product"], r["type"]) != (product, stype):
                continue
            eps = [e for e in r["endpoints"]
                   if (etype is None or e["type"] == etype) and
                   (eproto is None or e.get("protocol") == eproto)]
            found.append(self._info(r, eps))
        return found

    def _info(self, r, eps):
        endpoints = []
        for e in eps:
            et = {"type": e["type"]}
            if e.get("protocol") is not None:
                et = {"protocol": e["protocol"], "type": e["type"]}
            endpoints.append(DataObject("ServiceRegistration.Endpoint", {
                "url": self._expand(e["url"]),
                "endpointType": DataObject("ServiceRegistration.EndpointType", et),
                "sslTrust": TypedArray("string", [self._trust(t) for t in e["sslTrust"]])}))
        return DataObject("ServiceRegistration.Info", {
            "serviceEndpoints": TypedArray("ServiceRegistration.Endpoint", endpoints),
            "serviceType": DataObject("ServiceRegistration.ServiceType",
                                      {"product": r["product"], "type": r["type"]}),
            "serviceId": r["serviceId"],
            "siteId": SITE_ID})
