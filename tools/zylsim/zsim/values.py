"""Values as the simulator holds them, and their JSON form in fixtures and control documents.

A value is one of:
  - str, bool, int, float, datetime.datetime, bytes (base64Binary on the wire);
  - Xsd: a primitive with an explicit XML Schema type (for anyType slots that need one);
  - MoRef: a managed-object reference;
  - DataObject: a typed record whose members are values;
  - TypedArray (or a plain list, whose element type is inferred when it is encoded).

JSON form (used by the inventory's raw "properties" and "objects", and by scripted fault members):
  {"_moref": "HostSystem:host-12"}              managed-object reference
  {"_type": "Host.RuntimeInfo", "a": 1, ...}    data object; other keys are its members
  {"_array": "Vm.Device.VirtualDevice", "items": [...]}   array with a declared element type
  {"_xsd": "dateTime", "value": "2024-01-01T00:00:00Z"}   primitive with an explicit schema type
  [ ... ]                                        array; element type inferred
  strings, numbers, booleans                     themselves; null means "unset"
"""

import base64
import datetime
import re

# Type names become element names and xsi:type values, so they must be XML names.
_TYPE_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_.]*$")


def check_type_name(name, where):
    if not isinstance(name, str) or not _TYPE_NAME.match(name):
        raise ValueError("%s: %r is not a type name" % (where, name))
    return name


def check_keys(d, where, allowed, required=(), error=ValueError):
    """Raises error naming where unless d is an object with only allowed keys and every
    required one."""
    if not isinstance(d, dict):
        raise error("%s: expected an object" % where)
    for k in d:
        if k not in allowed:
            raise error("%s: unknown key '%s'" % (where, k))
    for k in required:
        if k not in d:
            raise error("%s: missing key '%s'" % (where, k))


def object_map(doc, where, what, allowed, error):
    """(key, object, place) of each entry of a {key: {member: ...}} document whose members are
    among `allowed`; raises error naming the place otherwise."""
    if not isinstance(doc, dict):
        raise error("%s: expected an object of %s" % (where, what))
    out = []
    for key, o in doc.items():
        place = "%s.%s" % (where, key)
        if not isinstance(o, dict) or set(o) - set(allowed):
            raise error("%s: give %s" % (place, " and/or ".join(allowed)))
        out.append((key, o, place))
    return out


class MoRef:
    __slots__ = ("type", "id")

    def __init__(self, type_name, moid):
        self.type = type_name
        self.id = moid

    def __eq__(self, other):
        return isinstance(other, MoRef) and self.type == other.type and self.id == other.id

    def __hash__(self):
        return hash((self.type, self.id))

    def __repr__(self):
        return "MoRef(%s:%s)" % (self.type, self.id)


class DataObject:
    """A typed record. `anytype` names the members declared as xsd:anyType, whose values are
    written with an xsi:type of their own."""

    __slots__ = ("type", "members", "anytype")

    def __init__(self, type_name, members=None, anytype=()):
        self.type = type_name
        self.members = dict(members or {})
        self.anytype = frozenset(anytype)

    def get(self, name, default=None):
        return self.members.get(name, default)

    def __setitem__(self, name, value):
        self.members[name] = value

    def __getitem__(self, name):
        return self.members[name]

    def __contains__(self, name):
        return name in self.members

    def __repr__(self):
        return "DataObject(%s, %r)" % (self.type, self.members)


class TypedArray(list):
    """A list whose element type is known (the T of ArrayOfT in an anyType slot)."""

    def __init__(self, elem_type, items=()):
        super().__init__(items)
        self.elem_type = elem_type


class Xsd:
    """A primitive whose XML Schema type is given explicitly ("int", "dateTime", ...)."""

    __slots__ = ("xsd", "text")

    def __init__(self, xsd, text):
        self.xsd = xsd
        self.text = text


def parse_moref_text(text):
    """'HostSystem:host-12' -> MoRef. The id may itself contain ':'."""
    if not isinstance(text, str) or ":" not in text:
        raise ValueError("a managed-object reference is written \"Type:id\", got %r" % (text,))
    type_name, moid = text.split(":", 1)
    if not moid:
        raise ValueError("a managed-object reference needs a type and an id, got %r" % (text,))
    return MoRef(check_type_name(type_name, "reference type"), moid)


def from_json(value, where="value"):
    """Turn the JSON form above into a value; raises ValueError naming `where` on bad input."""
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    if isinstance(value, list):
        return [from_json(v, "%s[%d]" % (where, i)) for i, v in enumerate(value)]
    if not isinstance(value, dict):
        raise ValueError("%s: unsupported JSON value %r" % (where, value))
    if "_moref" in value:
        if len(value) != 1:
            raise ValueError("%s: a _moref object takes no other keys" % where)
        try:
            return parse_moref_text(value["_moref"])
        except ValueError as e:
            raise ValueError("%s: %s" % (where, e)) from None
    if "_array" in value:
        check_type_name(value["_array"], where)
        if not isinstance(value.get("items", []), list):
            raise ValueError("%s: _array needs an items list" % where)
        return TypedArray(value["_array"],
                          [from_json(v, "%s.items[%d]" % (where, i))
                           for i, v in enumerate(value.get("items", []))])
    if "_xsd" in value:
        check_type_name(value["_xsd"], where)
        if "value" not in value:
            raise ValueError("%s: _xsd needs a value" % where)
        return Xsd(value["_xsd"], json_scalar_text(value["value"]))
    if "_type" in value:
        type_name = check_type_name(value["_type"], where)
        anytype = value.get("_anytype", [])
        if not isinstance(anytype, list) or not all(isinstance(a, str) for a in anytype):
            raise ValueError("%s: _anytype must be a list of member names" % where)
        members = {}
        for k, v in value.items():
            if k in ("_type", "_anytype"):
                continue
            if v is None:
                continue
            check_type_name(k, "%s member" % where)
            members[k] = from_json(v, "%s.%s" % (where, k))
        return DataObject(type_name, members, anytype)
    raise ValueError("%s: an object needs _type, _moref, _array or _xsd" % where)


def json_scalar_text(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float, str)):
        return str(v)
    raise ValueError("_xsd value must be a scalar, got %r" % (v,))


def to_json(value):
    """The inverse of from_json, for the control interface's state document."""
    if value is None or isinstance(value, (str, bool, int, float)):
        return value
    if isinstance(value, datetime.datetime):
        return {"_xsd": "dateTime", "value": format_datetime(value)}
    if isinstance(value, bytes):
        return {"_xsd": "base64Binary", "value": base64.b64encode(value).decode("ascii")}
    if isinstance(value, Xsd):
        return {"_xsd": value.xsd, "value": value.text}
    if isinstance(value, MoRef):
        return {"_moref": "%s:%s" % (value.type, value.id)}
    if isinstance(value, DataObject):
        out = {"_type": value.type}
        out.update({k: to_json(v) for k, v in value.members.items()})
        return out
    if isinstance(value, TypedArray):
        return {"_array": value.elem_type, "items": [to_json(v) for v in value]}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    raise TypeError("not a simulator value: %r" % (value,))


def format_datetime(dt):
    if dt.tzinfo is None:
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    dt = dt.astimezone(datetime.timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + "%06dZ" % dt.microsecond


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc)
