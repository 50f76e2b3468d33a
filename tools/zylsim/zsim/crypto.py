"""Hosts' crypto state and crypto managers.

A host's run-time information carries its crypto state ("cryptoState" of the fixture, unset
by default). ConfigureCryptoKey starts the host's way to the safe state: the next
"cryptoSafeAfterReads" reads of the host's run-time information still show the state as it
was, the read after them shows "safe" (null: never). A host's crypto manager is of the type
Encryption.CryptoManagerHostKMS ("kms", the default), the plain Encryption.CryptoManager
("plain"), or missing (null); the KMS manager keeps the keys pushed to it per client tag.
PushKeysWithTag and RemoveKeysWithTag succeed for every key unless the control document's
"cryptoKeyResults" scripts their result records. Keys are held and shown by their key ids."""

from .soap import invalid_request, parse_moref
from .values import DataObject, TypedArray, object_map

CRYPTO_MANAGER_PREFIX = "cryptoManager-"
MANAGER_TYPES = {"kms": "Encryption.CryptoManagerHostKMS", "plain": "Encryption.CryptoManager"}
KMS_TYPE = MANAGER_TYPES["kms"]
SAFE = "safe"


class CryptoSettingError(ValueError):
    pass


def _check_after(v, where):
    if v is not None and (isinstance(v, bool) or not isinstance(v, int) or v < 0):
        raise CryptoSettingError("%s: expected a non-negative integer or null" % where)
    return v


def check_host_crypto(state, after, where):
    if state is not None and not isinstance(state, str):
        raise CryptoSettingError("%s.cryptoState: expected a text or null" % where)
    return {"state": state, "safeAfterReads": _check_after(after, where + ".cryptoSafeAfterReads")}


def check_crypto_states(doc, where):
    """The control document's {host id: {"state", "safeAfterReads"}}."""
    out = {}
    for host, o, hw in object_map(doc, where, "host ids", ("state", "safeAfterReads"),
                                  CryptoSettingError):
        if o.get("state") is not None and not isinstance(o["state"], str):
            raise CryptoSettingError("%s.state: expected a text or null" % hw)
        if "safeAfterReads" in o:
            _check_after(o["safeAfterReads"], hw + ".safeAfterReads")
        # A key left out keeps the inventory's value.
        out[host] = dict(o)
    return out


def _check_result(spec, where):
    if spec is None:
        return None
    if isinstance(spec, list):
        if spec:
            raise CryptoSettingError("%s: a list stands for no records and must be empty" % where)
        return []
    if not isinstance(spec, dict) or set(spec) - {"success", "reason"} or \
            not isinstance(spec.get("success"), bool) or \
            not isinstance(spec.get("reason"), (str, type(None))):
        raise CryptoSettingError("%s: give success (a boolean) and reason (a text or null), "
                                 "or [] for a result without records" % where)
    return {"success": spec["success"], "reason": spec.get("reason")}


def check_key_results(doc, where):
    """The control document's {"push": result, "remove": result}."""
    if not isinstance(doc, dict) or set(doc) - {"push", "remove"}:
        raise CryptoSettingError("%s: give push and/or remove" % where)
    return {k: _check_result(doc.get(k), "%s.%s" % (where, k)) for k in ("push", "remove")}


class HostCrypto:
    def __init__(self, sim):
        self.sim = sim
        self.inv = sim.inventory

    def operations(self):
        return {
            ("HostSystem", "ConfigureCryptoKey"): self.op_configure_crypto_key,
            (KMS_TYPE, "PushKeysWithTag"): self.op_push_keys,
            (KMS_TYPE, "RemoveKeysWithTag"): self.op_remove_keys,
        }

    # -- state ----------------------------------------------------------------------------------

    def _hosts(self):
        """{host id: {"state", "safeAfterReads", "configured", "reads", "configureCalls"}}; a
        host's entry is made from the inventory and the control document the first time it is
        asked for (and again after the control document names the host)."""
        settings = self.sim.control.settings
        if settings.crypto_hosts is None:
            settings.crypto_hosts = {}
        hosts = settings.crypto_hosts
        overrides = settings.crypto_states or {}
        for host_id, start in self.inv.host_crypto.items():
            if host_id not in hosts:
                hosts[host_id] = dict(start, **overrides.get(host_id, {}), configured=False,
                                      reads=0, configureCalls=0)
        return hosts

    def runtime(self, host):
        """The host's run-time information with its crypto state now."""
        info = host.props.get("runtime")
        state = self._hosts().get(host.id, {}).get("state")
        if info is None or state is None:
            return info
        return DataObject(info.type, dict(info.members, cryptoState=state))

    def note_read(self, host):
        """One read of the host's run-time information."""
        h = self._hosts().get(host.id)
        if h is None or not h["configured"] or h["state"] == SAFE:
            return
        h["reads"] += 1
        if h["safeAfterReads"] is not None and h["reads"] > h["safeAfterReads"]:
            h["state"] = SAFE

    def _keys(self):
        settings = self.sim.control.settings
        if settings.host_keys is None:
            settings.host_keys = {}
        return settings.host_keys

    def state(self):
        hosts = {k: {"state": v["state"], "configureCalls": v["configureCalls"],
                     "readsSinceConfigure": v["reads"]} for k, v in self._hosts().items()}
        keys = {h: {t: list(ids) for t, ids in tags.items()}
                for h, tags in self._keys().items() if tags}
        return hosts, keys

    # -- operations -----------------------------------------------------------------------------

    def op_configure_crypto_key(self, op, ctx):
        host = self.inv.find(parse_moref(op.child("_this"), "_this"))
        h = self._hosts().setdefault(host.id, {"state": None, "safeAfterReads": 0,
                                               "configured": False, "reads": 0,
                                               "configureCalls": 0})
        h["configured"] = True
        h["reads"] = 0
        h["configureCalls"] += 1
        return None

    def _request(self, op):
        manager = parse_moref(op.child("_this"), "_this").id
        host_id = self.inv.crypto_manager_host[manager]
        keys = []
        for node in op.all("keys"):
            key_id = node.text_of("keyId")
            if not key_id:
                raise invalid_request("A CryptoKeyId needs a keyId.")
            keys.append((key_id.strip(), node.child("providerId")))
        tag = op.require_text("tag")
        return host_id, keys, tag

    def _results(self, keys, scripted):
        out = []
        for key_id, provider in keys:
            if scripted == []:
                break
            record = DataObject("Encryption.CryptoKeyResult", {"keyId": _key(key_id, provider)})
            record["success"] = True if scripted is None else scripted["success"]
            if scripted is not None and scripted["reason"] is not None:
                record["reason"] = scripted["reason"]
            out.append(record)
        return TypedArray("Encryption.CryptoKeyResult", out)

    def _scripted(self, name):
        results = self.sim.control.settings.crypto_key_results or {}
        return results.get(name)

    def op_push_keys(self, op, ctx):
        host_id, keys, tag = self._request(op)
        scripted = self._scripted("push")
        if scripted is None or scripted != [] and scripted["success"]:
            held = self._keys().setdefault(host_id, {}).setdefault(tag, [])
            for key_id, _ in keys:
                if key_id not in held:
                    held.append(key_id)
        return self._results(keys, scripted)

    def op_remove_keys(self, op, ctx):
        host_id, keys, tag = self._request(op)
        scripted = self._scripted("remove")
        if scripted is None or scripted != [] and scripted["success"]:
            tags = self._keys().get(host_id, {})
            held = tags.get(tag, [])
            for key_id, _ in keys:
                if key_id in held:
                    held.remove(key_id)
            if not held:
                tags.pop(tag, None)
        return self._results(keys, scripted)


def _key(key_id, provider_node):
    key = DataObject("Encryption.CryptoKeyId", {"keyId": key_id})
    if provider_node is not None and provider_node.text_of("id") is not None:
        key["providerId"] = DataObject("Encryption.KeyProviderId",
                                       {"id": provider_node.text_of("id")})
    return key
