"""The SOAP 1.1 document/literal wire as docs/wire.md describes it: reading requests and writing
replies and faults. This module knows nothing of the operations; it only moves values."""

import base64
import datetime
import re
import xml.etree.ElementTree as ET

from .values import DataObject, MoRef, TypedArray, Xsd, format_datetime

NS_SOAPENV = "http://schemas.xmlsoap.org/soap/envelope/"
NS_XSI = "http://www.w3.org/2001/XMLSchema-instance"
NS_XSD = "http://www.w3.org/2001/XMLSchema"

_ENVELOPE_OPEN = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsd="%s" xmlns:xsi="%s">\n'
    "<soapenv:Body>\n" % (NS_SOAPENV, NS_XSD, NS_XSI))
_ENVELOPE_CLOSE = "\n</soapenv:Body>\n</soapenv:Envelope>\n"


class SoapFault(Exception):
    """A fault to send: its type name (the xsi:type of the detail), the faultstring and the
    fault's members (name -> value, in order)."""

    def __init__(self, type_name, message, members=None):
        super().__init__(message)
        self.type = type_name
        self.message = message
        self.members = dict(members or {})


def invalid_request(message):
    return SoapFault("InvalidRequest", message)


# ---------------------------------------------------------------------------------------------
# Reading requests

class XNode:
    """One element of a request: local name, plain attributes (local names), the xsi:type
    (its local part, or None), the text of a leaf, and the child elements in order."""

    __slots__ = ("name", "ns", "attrs", "xsi_type", "text", "children")

    def __init__(self, name, ns, attrs, xsi_type, text, children):
        self.name = name
        self.ns = ns
        self.attrs = attrs
        self.xsi_type = xsi_type
        self.text = text
        self.children = children

    def child(self, name):
        for c in self.children:
            if c.name == name:
                return c
        return None

    def all(self, name):
        return [c for c in self.children if c.name == name]

    def text_of(self, name, default=None):
        c = self.child(name)
        return default if c is None else c.text

    def require_text(self, name):
        c = self.child(name)
        if c is None:
            raise invalid_request("Missing argument '%s'." % name)
        return c.text

    def bool_of(self, name, default=False):
        c = self.child(name)
        return default if c is None else parse_bool(c.text, name)


def _split(tag):
    if tag.startswith("{"):
        ns, _, local = tag[1:].partition("}")
        return ns, local
    return "", tag


def _local_qname(value):
    return value.rpartition(":")[2] if value else None


def _to_xnode(elem):
    ns, local = _split(elem.tag)
    attrs = {}
    xsi_type = None
    for k, v in elem.attrib.items():
        ans, alocal = _split(k)
        if ans == NS_XSI and alocal == "type":
            xsi_type = _local_qname(v)
        elif ans == "":
            attrs[alocal] = v
    children = [_to_xnode(c) for c in elem]
    text = "" if children else (elem.text or "")
    return XNode(local, ns, attrs, xsi_type, text, children)


def parse_request(body):
    """Return the operation element of a request Envelope as an XNode; a malformed request
    raises SoapFault InvalidRequest."""
    # Entity declarations have no place in a SOAP message; refusing them keeps entity
    # expansion out of the parser altogether.
    if b"<!DOCTYPE" in body or b"<!ENTITY" in body:
        raise invalid_request("Document type declarations are not allowed.")
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise invalid_request("Malformed request: %s." % e) from None
    if root.tag != "{%s}Envelope" % NS_SOAPENV:
        raise invalid_request("The request is not a SOAP 1.1 Envelope.")
    bodies = root.findall("{%s}Body" % NS_SOAPENV)
    if len(bodies) != 1:
        raise invalid_request("The Envelope must hold exactly one Body.")
    ops = list(bodies[0])
    if len(ops) != 1:
        raise invalid_request("The Body must hold exactly one operation element.")
    return _to_xnode(ops[0])


def argument_text(op):
    """The arguments of a request as one line of text, for the request log: "name=value"
    pairs in request order joined by "; ". A reference is "Type:id", a data object
    "{member=value, ...}", and an argument given more than once (an array) "[value, ...]"."""
    return "; ".join("%s=%s" % pair for pair in _grouped(
        [c for c in op.children if c.name != "_this"]))


def _grouped(nodes):
    names = []
    by_name = {}
    for n in nodes:
        if n.name not in by_name:
            names.append(n.name)
            by_name[n.name] = []
        by_name[n.name].append(_value_text(n))
    return [(name, by_name[name][0] if len(by_name[name]) == 1
             else "[%s]" % ", ".join(by_name[name])) for name in names]


def _value_text(node):
    if node.children:
        return "{%s}" % ", ".join("%s=%s" % pair for pair in _grouped(node.children))
    if "type" in node.attrs:
        return "%s:%s" % (node.attrs["type"], node.text.strip())
    return node.text


def parse_bool(text, what):
    t = (text or "").strip()
    if t in ("true", "1"):
        return True
    if t in ("false", "0"):
        return False
    raise invalid_request("'%s' is not a boolean: %r." % (what, text))


def parse_moref(node, what):
    if node is None:
        raise invalid_request("Missing managed-object reference '%s'." % what)
    type_name = node.attrs.get("type")
    moid = (node.text or "").strip()
    if not type_name or not moid:
        raise invalid_request("'%s' is not a managed-object reference." % what)
    return MoRef(type_name, moid)


# ---------------------------------------------------------------------------------------------
# Writing replies

_INVALID_XML_CHARS = re.compile("[^\u0009\u000a\u000d\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def esc(text):
    text = _INVALID_XML_CHARS.sub("\ufffd", text)
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def esc_attr(text):
    return esc(text).replace('"', "&quot;")


def _primitive(value):
    """(xsd type name, text) of a primitive value, or None when the value is not one."""
    if isinstance(value, bool):
        return "boolean", "true" if value else "false"
    if isinstance(value, int):
        return "long", str(value)
    if isinstance(value, float):
        return "double", repr(value)
    if isinstance(value, str):
        return "string", value
    if isinstance(value, datetime.datetime):
        return "dateTime", format_datetime(value)
    if isinstance(value, bytes):
        return "base64Binary", base64.b64encode(value).decode("ascii")
    if isinstance(value, Xsd):
        return value.xsd, value.text
    return None


_ARRAY_NAMES = {"boolean": "Boolean", "long": "Long", "int": "Int", "short": "Short",
                "byte": "Byte", "double": "Double", "float": "Float", "string": "String",
                "dateTime": "DateTime", "base64Binary": "Base64Binary"}


def _array_elem_type(items):
    """Element type name of an untyped list written into an anyType slot."""
    kinds = set()
    for v in items:
        if isinstance(v, MoRef):
            kinds.add("ManagedObjectReference")
        elif isinstance(v, DataObject):
            kinds.add(v.type)
        else:
            p = _primitive(v)
            kinds.add(p[0] if p else "anyType")
    return kinds.pop() if len(kinds) == 1 else "anyType"


def _array_type_name(elem_type):
    return "ArrayOf" + _ARRAY_NAMES.get(elem_type, elem_type[:1].upper() + elem_type[1:])


def encode(name, value, anytype=False):
    """XML text of one element `name` holding `value`. In an anyType slot (`anytype`) every
    value carries an xsi:type; elsewhere only data objects do. A list outside an anyType slot
    is written as repeated elements; None writes nothing."""
    if value is None:
        return ""
    if isinstance(value, list):
        if anytype:
            elem_type = value.elem_type if isinstance(value, TypedArray) else _array_elem_type(value)
            inner = "".join(_encode_array_item(elem_type, v) for v in value)
            return '<%s xsi:type="%s">%s</%s>' % (name, _array_type_name(elem_type), inner, name)
        return "".join(encode(name, v) for v in value)
    if isinstance(value, MoRef):
        xsi = ' xsi:type="ManagedObjectReference"' if anytype else ""
        return '<%s%s type="%s">%s</%s>' % (name, xsi, esc_attr(value.type), esc(value.id), name)
    if isinstance(value, DataObject):
        inner = "".join(encode(k, v, k in value.anytype) for k, v in value.members.items())
        return '<%s xsi:type="%s">%s</%s>' % (name, esc_attr(value.type), inner, name)
    prim = _primitive(value)
    if prim is None:
        raise TypeError("cannot write %r as XML" % (value,))
    xsi = ' xsi:type="xsd:%s"' % prim[0] if anytype else ""
    return "<%s%s>%s</%s>" % (name, xsi, esc(prim[1]), name)


def _encode_array_item(elem_type, value):
    # Items of ArrayOfT are elements named T; a data object among them still names its own type.
    if elem_type == "anyType":
        return encode("anyType", value, anytype=True)
    return encode(elem_type, value)


def response(operation, ns, returnval, anytype=False):
    """Reply Envelope of `operation`: a list gives one returnval per element, None none."""
    if isinstance(returnval, list) and not anytype:
        inner = "".join(encode("returnval", v) for v in returnval)
    else:
        inner = encode("returnval", returnval, anytype)
    text = '%s<%sResponse xmlns="%s">%s</%sResponse>%s' % (
        _ENVELOPE_OPEN, operation, esc_attr(ns), inner, operation, _ENVELOPE_CLOSE)
    return text.encode("utf-8")


def fault(f, ns):
    members = "".join(encode(k, v) for k, v in f.members.items())
    text = ("%s<soapenv:Fault><faultcode>ServerFaultCode</faultcode>"
            "<faultstring>%s</faultstring><detail>"
            '<%sFault xmlns="%s" xsi:type="%s">%s</%sFault>'
            "</detail></soapenv:Fault>%s") % (
        _ENVELOPE_OPEN, esc(f.message), f.type, esc_attr(ns), esc_attr(f.type), members, f.type,
        _ENVELOPE_CLOSE)
    return text.encode("utf-8")
