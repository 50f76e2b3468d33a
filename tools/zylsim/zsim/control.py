"""What a test can change while the simulator runs: scripted rules (faults, dropped connections,
HTTP statuses, delays) and settings. The same control document comes from the control file or
from POST /_control/config; README.md describes it."""

import json
import math
import os
import sys

from .lookup import LookupSettingError, check_ceip, check_registrations
from .authz import AuthzSettingError, check_disabled_methods, check_task_overrides
from .hostnet import NetConfigError, parse_net_configs
from .nfc import TicketTemplateError, check_ticket_template
from .crypto import CryptoSettingError, check_crypto_states, check_key_results
from .fcd import FcdError, check_flag_overrides
from .values import DataObject, TypedArray, check_type_name, from_json

MAX_DELAY_SECONDS = 300.0

DEFAULT_VERSIONS = {
    "/sdk": {"namespace": "urn:zyl", "version": "8.0.0.1",
             "priorVersions": ["8.0", "7.0", "6.7.1", "6.7", "6.5"]},
    "/sdk/zylService": {"namespace": "urn:zyl", "version": "8.0.0.1",
                        "priorVersions": ["8.0", "7.0", "6.7.1", "6.7", "6.5"]},
    "/lookupservice/sdk": {"namespace": "urn:lookup", "version": "4.0",
                           "priorVersions": ["3.0", "2.0", "1.0"]},
}


class ControlError(ValueError):
    pass


class Rule:
    def __init__(self, spec, index):
        where = "rules[%d]" % index
        if not isinstance(spec, dict):
            raise ControlError("%s: expected an object" % where)
        allowed = {"operation", "path", "pathPrefix", "method", "fault", "drop", "status",
                   "reason", "body", "delay", "times", "after"}
        for k in spec:
            if k not in allowed:
                raise ControlError("%s: unknown key '%s'" % (where, k))
        self.operation = _opt_str(spec, "operation", where)
        self.path = _opt_str(spec, "path", where)
        self.path_prefix = _opt_str(spec, "pathPrefix", where)
        self.method = _opt_str(spec, "method", where)
        if not (self.operation or self.path or self.path_prefix):
            raise ControlError("%s: give operation, path or pathPrefix" % where)

        actions = [k for k in ("fault", "drop", "status") if k in spec]
        if len(actions) > 1:
            raise ControlError("%s: fault, drop and status exclude each other" % where)
        self.action = actions[0] if actions else None
        self.delay = spec.get("delay", 0)
        if isinstance(self.delay, bool) or not isinstance(self.delay, (int, float)) or \
                not math.isfinite(self.delay) or not 0 <= self.delay <= MAX_DELAY_SECONDS:
            raise ControlError("%s: delay must be 0 to %g seconds" % (where, MAX_DELAY_SECONDS))
        if self.action is None and not self.delay:
            raise ControlError("%s: give fault, drop, status or delay" % where)

        if self.action == "fault":
            f = spec["fault"]
            if not isinstance(f, dict):
                raise ControlError("%s.fault: expected an object" % where)
            for k in f:
                if k not in ("type", "message", "members", "faultMessage"):
                    raise ControlError("%s.fault: unknown key '%s'" % (where, k))
            try:
                self.fault_type = check_type_name(f.get("type"), where + ".fault.type")
                members = f.get("members", {})
                if not isinstance(members, dict):
                    raise ControlError("%s.fault.members: expected an object" % where)
                # The messages are a member of every fault's base, so they come first.
                self.fault_members = {}
                if "faultMessage" in f:
                    self.fault_members["faultMessage"] = _fault_messages(
                        f["faultMessage"], where + ".fault.faultMessage")
                self.fault_members.update({check_type_name(k, where + ".fault.members"):
                                           from_json(v, "%s.fault.members.%s" % (where, k))
                                           for k, v in members.items() if v is not None})
            except ValueError as e:
                raise ControlError(str(e)) from None
            self.fault_message = _opt_str(f, "message", where + ".fault") or \
                "Scripted %s fault." % self.fault_type
        elif self.action == "drop":
            if spec["drop"] is not True:
                raise ControlError("%s: drop must be true" % where)
        elif self.action == "status":
            code = spec["status"]
            if isinstance(code, bool) or not isinstance(code, int) or not 200 <= code <= 599:
                raise ControlError("%s: status must be an HTTP status from 200 to 599" % where)
            self.status = code
            self.reason = _opt_str(spec, "reason", where) or ""
            body = _opt_str(spec, "body", where) or ""
            self.body = body.encode("utf-8")
        for k in ("reason", "body"):
            if k in spec and self.action != "status":
                raise ControlError("%s: '%s' goes with status" % (where, k))

        self.times = spec.get("times")
        self.after = spec.get("after", 0)
        for k, v, low in (("times", self.times, 1), ("after", self.after, 0)):
            if v is not None and (isinstance(v, bool) or not isinstance(v, int) or v < low):
                raise ControlError("%s: %s must be an integer of at least %d" % (where, k, low))
        self.spec = spec
        self.seen = 0
        self.fired = 0

    def matches(self, method, path, operation):
        if self.operation is not None and self.operation != operation:
            return False
        if self.path is not None and self.path != path:
            return False
        if self.path_prefix is not None and not path.startswith(self.path_prefix):
            return False
        if self.method is not None and self.method != method:
            return False
        return True

    def state(self):
        return {"rule": self.spec, "seen": self.seen, "fired": self.fired}


class Settings:
    def __init__(self):
        self.sspi_challenges = 0
        self.folder_set_cookie = None
        self.folder_query_decodes = None       # None: follows the API version (see folder.py)
        self.about = {}
        self.versions = {k: dict(v) for k, v in DEFAULT_VERSIONS.items()}
        self.lookup_registrations = None       # None: the inventory's
        self.ceip = None                       # None: the inventory's
        self.nfc_ticket = None                 # None: the inventory's template alone
        self.net_configs = None                # host id -> {NIC type: NetConfig or None}
        self.net_configs_doc = None            # the same as the control document gave it
        # Entity id -> {method: {"reasonId", "sourceId"}} over the inventory's; the
        # authorization manager's calls change it too. None: the inventory's alone.
        self.disabled_methods = None
        self.tasks = None                      # task id -> {"state", "name"} overrides
        self.harbex_object_manager = None      # False: the content has no first-class-disk manager
        # First-class disk id -> control flags over the inventory's; the manager's calls change
        # it too. None: the inventory's alone.
        self.control_flags = None
        self.crypto_states = None              # host id -> {"state", "safeAfterReads"} overrides
        self.crypto_hosts = None               # the hosts' crypto state now (crypto.py)
        self.host_keys = None                  # host id -> {tag: [key ids]}
        self.crypto_key_results = None         # {"push", "remove"}: scripted result records

    def state(self):
        return {"sspiChallenges": self.sspi_challenges, "folderSetCookie": self.folder_set_cookie,
                "folderQueryDecodes": self.folder_query_decodes, "about": self.about,
                "versions": self.versions, "lookupRegistrations": self.lookup_registrations,
                "ceip": self.ceip, "nfcTicket": self.nfc_ticket,
                "netConfigs": self.net_configs_doc, "tasks": self.tasks,
                "harbexObjectManager": self.harbex_object_manager,
                "cryptoStates": self.crypto_states, "cryptoKeyResults": self.crypto_key_results}


class Control:
    """Rules and settings. Not thread-safe by itself: the simulator calls it under its lock."""

    def __init__(self, control_file=None):
        self.rules = []
        self.settings = Settings()
        self.control_file = control_file
        self._file_stamp = None
        if control_file is not None:
            self.reload_file(strict=True)

    def reset(self):
        self.rules = []
        self.settings = Settings()
        if self.control_file is not None:
            self._file_stamp = None
            self.reload_file(strict=False)

    def apply(self, doc):
        """Apply a control document; either all of it takes effect or, on an error, none."""
        if not isinstance(doc, dict):
            raise ControlError("the control document must be a JSON object")
        allowed = {"rules", "addRules", "sspiChallenges", "folderSetCookie",
                   "folderQueryDecodes", "about", "versions", "lookupRegistrations", "ceip",
                   "nfcTicket", "netConfigs", "disabledMethods", "tasks", "harbexObjectManager",
                   "controlFlags", "cryptoStates", "cryptoKeyResults"}
        for k in doc:
            if k not in allowed:
                raise ControlError("unknown key '%s'" % k)
        rules = self.rules
        if "rules" in doc:
            rules = _rules(doc["rules"], 0)
        if "addRules" in doc:
            rules = rules + _rules(doc["addRules"], len(rules))
        s = self.settings
        new = Settings()
        new.__dict__.update({k: v for k, v in s.__dict__.items()})
        new.versions = {k: (dict(v) if v else v) for k, v in s.versions.items()}
        if "sspiChallenges" in doc:
            n = doc["sspiChallenges"]
            if isinstance(n, bool) or not isinstance(n, int) or n < 0:
                raise ControlError("sspiChallenges must be a non-negative integer")
            new.sspi_challenges = n
        if "folderSetCookie" in doc:
            c = doc["folderSetCookie"]
            if c is not None and (not isinstance(c, str) or "\r" in c or "\n" in c):
                raise ControlError("folderSetCookie must be one header line's text or null")
            new.folder_set_cookie = c
        if "folderQueryDecodes" in doc:
            n = doc["folderQueryDecodes"]
            if n not in (None, 1, 2) or isinstance(n, bool):
                raise ControlError("folderQueryDecodes must be 1, 2 or null")
            new.folder_query_decodes = n
        if "about" in doc:
            a = doc["about"]
            if not isinstance(a, dict) or any(v is not None and not isinstance(v, str)
                                              for v in a.values()):
                raise ControlError("about must map member names to texts or null")
            for k in a:
                try:
                    check_type_name(k, "about")
                except ValueError as e:
                    raise ControlError(str(e)) from None
            new.about = dict(new.about, **a)
        if "versions" in doc:
            new.versions = _versions(doc["versions"], new.versions)
        try:
            if "lookupRegistrations" in doc:
                r = doc["lookupRegistrations"]
                new.lookup_registrations = None if r is None else \
                    check_registrations(r, "lookupRegistrations")
            if "ceip" in doc:
                c = doc["ceip"]
                new.ceip = None if c is None else check_ceip(c, "ceip")
            if "nfcTicket" in doc:
                t = doc["nfcTicket"]
                new.nfc_ticket = None if t is None else check_ticket_template(t, "nfcTicket")
            if "netConfigs" in doc:
                n = doc["netConfigs"]
                if n is not None and not isinstance(n, dict):
                    raise ControlError("netConfigs must map host ids to NIC types, or be null")
                new.net_configs = None if n is None else {
                    h: parse_net_configs(c, "netConfigs.%s" % h) for h, c in n.items()}
                new.net_configs_doc = n
            if "disabledMethods" in doc:
                d = doc["disabledMethods"]
                if d is not None and not isinstance(d, dict):
                    raise ControlError("disabledMethods must map entity ids to method lists, "
                                       "or be null")
                new.disabled_methods = None if d is None else dict(
                    new.disabled_methods or {},
                    **{e: check_disabled_methods(m, "disabledMethods.%s" % e)
                       for e, m in d.items()})
            if "tasks" in doc:
                t = doc["tasks"]
                new.tasks = None if t is None else check_task_overrides(t, "tasks")
            if "harbexObjectManager" in doc:
                m = doc["harbexObjectManager"]
                if m not in (None, True, False):
                    raise ControlError("harbexObjectManager must be true, false or null")
                new.harbex_object_manager = m
            if "controlFlags" in doc:
                f = doc["controlFlags"]
                new.control_flags = None if f is None else dict(
                    new.control_flags or {}, **check_flag_overrides(f, "controlFlags"))
            if "cryptoStates" in doc:
                c = doc["cryptoStates"]
                if c is None:
                    new.crypto_states = new.crypto_hosts = None
                else:
                    named = check_crypto_states(c, "cryptoStates")
                    new.crypto_states = dict(new.crypto_states or {}, **named)
                    if new.crypto_hosts is not None:
                        # The hosts named start their way to the safe state again.
                        new.crypto_hosts = {h: v for h, v in new.crypto_hosts.items()
                                            if h not in named}
            if "cryptoKeyResults" in doc:
                r = doc["cryptoKeyResults"]
                new.crypto_key_results = None if r is None else \
                    check_key_results(r, "cryptoKeyResults")
        except (LookupSettingError, TicketTemplateError, NetConfigError,
                AuthzSettingError, FcdError, CryptoSettingError) as e:
            raise ControlError(str(e)) from None
        self.rules = rules
        self.settings = new

    def match(self, method, path, operation):
        """The rule that takes this request, or None. Every matching rule before it counts
        the request as seen, so "after" skips that many matching requests."""
        for rule in self.rules:
            if not rule.matches(method, path, operation):
                continue
            rule.seen += 1
            if rule.seen <= rule.after:
                continue
            if rule.times is not None and rule.fired >= rule.times:
                continue
            rule.fired += 1
            return rule
        return None

    def state(self):
        return {"rules": [r.state() for r in self.rules], "settings": self.settings.state()}

    # -- the control file ---------------------------------------------------------------------

    def reload_file(self, strict):
        """Re-read the control file when it changed. A changed file replaces the whole state
        (rules and settings start from their defaults, then the file applies). An unreadable
        or invalid file is fatal at start-up (strict) and ignored with a message later."""
        try:
            st = os.stat(self.control_file)
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        except FileNotFoundError:
            stamp = None
        if stamp == self._file_stamp:
            return
        self._file_stamp = stamp
        if stamp is None:
            doc = {}
        else:
            try:
                with open(self.control_file, "rb") as f:
                    doc = json.loads(f.read().decode("utf-8"))
            except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
                return self._file_error(strict, e)
        previous = (self.rules, self.settings)
        self.rules, self.settings = [], Settings()
        try:
            self.apply(doc)
        except ControlError as e:
            self.rules, self.settings = previous
            return self._file_error(strict, e)

    def _file_error(self, strict, error):
        message = "zylsim: control file %s: %s" % (self.control_file, error)
        if strict:
            raise ControlError(message)
        print(message, file=sys.stderr, flush=True)


def _opt_str(d, key, where):
    v = d.get(key)
    if v is not None and not isinstance(v, str):
        raise ControlError("%s: '%s' must be a text" % (where, key))
    return v


def _fault_messages(items, where):
    """The fault's message list: each a message key, or {"key": ..., "message": ...}."""
    if not isinstance(items, list):
        raise ControlError("%s: expected a list" % where)
    out = []
    for i, m in enumerate(items):
        if isinstance(m, str):
            m = {"key": m}
        if not isinstance(m, dict) or set(m) - {"key", "message"} or \
                not isinstance(m.get("key"), str) or \
                not isinstance(m.get("message", ""), (str, type(None))):
            raise ControlError("%s[%d]: give a key text, or an object with key and message "
                               "texts" % (where, i))
        members = {"key": m["key"]}
        if m.get("message") is not None:
            members["message"] = m["message"]
        out.append(DataObject("LocalizableMessage", members))
    return TypedArray("LocalizableMessage", out)


def _rules(items, first_index):
    if not isinstance(items, list):
        raise ControlError("rules must be a list")
    return [Rule(spec, first_index + i) for i, spec in enumerate(items)]


def _versions(doc, current):
    if not isinstance(doc, dict):
        raise ControlError("versions must map service paths to objects or null")
    out = dict(current)
    for path, v in doc.items():
        if path not in DEFAULT_VERSIONS:
            raise ControlError("versions: '%s' is not a service path (%s)"
                               % (path, ", ".join(DEFAULT_VERSIONS)))
        if v is None:
            out[path] = None
            continue
        if not isinstance(v, dict) or set(v) - {"version", "priorVersions"} or \
                not isinstance(v.get("version"), str) or \
                not isinstance(v.get("priorVersions", []), list) or \
                not all(isinstance(p, str) for p in v.get("priorVersions", [])):
            raise ControlError("versions.%s: give version (a text) and priorVersions (texts)"
                               % path)
        out[path] = {"namespace": DEFAULT_VERSIONS[path]["namespace"], "version": v["version"],
                     "priorVersions": list(v.get("priorVersions", []))}
    return out
