"""Reading a data object's SOAP element back into the JSON form of values.py, for the tests of
data objects that the client builds but never sends to a server (a hot-add device change, for
one). It has its own small XML reading and knows no type: the C++ codec is what it checks.

The element is one member or argument as the binding runtime writes it
(`<deviceChange xsi:type="Vm.Device.VirtualDeviceSpec">...</deviceChange>`); its `xsi` prefix
may be left undeclared. The JSON form:
  - an element with `xsi:type` (a data object; the runtime writes it on every one) is
    {"_type": <type>, <member>: <value>, ...} with its members in element order; an element
    with children but no `xsi:type` is the same without "_type";
  - an element with a `type` attribute is a reference {"_moref": "<type>:<id>"};
  - a leaf is a boolean for "true" or "false", an integer for a decimal integer, and a text
    otherwise (a schema type `xsd:string` keeps it a text);
  - a member whose element occurs more than once is a list of its values, in order; a member
    that occurs once is its value, also when its type is an array."""

import re
import xml.etree.ElementTree as ET

NS_XSI = "http://www.w3.org/2001/XMLSchema-instance"
NS_XSD = "http://www.w3.org/2001/XMLSchema"
_INTEGER = re.compile(r"^-?[0-9]+$")
_WRAP_OPEN = '<zylsim-wrap xmlns:xsi="%s" xmlns:xsd="%s" xmlns="urn:zyl">' % (NS_XSI, NS_XSD)


class ConvertError(ValueError):
    pass


def _local(tag):
    return tag.rpartition("}")[2]


def _xsi_type(elem):
    v = elem.get("{%s}type" % NS_XSI)
    return v.rpartition(":")[2] if v else None, v


def _value(elem):
    if elem.get("type") is not None and len(elem) == 0:
        return {"_moref": "%s:%s" % (elem.get("type"), (elem.text or "").strip())}
    name, raw = _xsi_type(elem)
    if len(elem) == 0 and (name is None or (raw or "").startswith("xsd:")):
        return _leaf(elem.text or "", raw)
    out = {} if name is None else {"_type": name}
    for child in elem:
        member = _local(child.tag)
        if member.startswith("_"):
            raise ConvertError("the member name %r is not allowed" % member)
        value = _value(child)
        if member in out:
            if not isinstance(out[member], _Repeated):
                out[member] = _Repeated([out[member]])
            out[member].append(value)
        else:
            out[member] = value
    return {k: list(v) if isinstance(v, _Repeated) else v for k, v in out.items()}


class _Repeated(list):
    pass


def _leaf(text, schema_type):
    if schema_type == "xsd:string":
        return text
    if text in ("true", "false"):
        return text == "true"
    if _INTEGER.match(text):
        return int(text)
    return text


def element_to_json(text):
    """The JSON form of one element's XML text; raises ConvertError for anything else."""
    if not isinstance(text, str):
        raise ConvertError("expected the XML text of one element")
    if "<!DOCTYPE" in text or "<!ENTITY" in text:
        raise ConvertError("document type declarations are not allowed")
    try:
        wrap = ET.fromstring(_WRAP_OPEN + text + "</zylsim-wrap>")
    except ET.ParseError as e:
        raise ConvertError("malformed XML: %s" % e) from None
    if len(wrap) != 1 or (wrap.text or "").strip() or (wrap[0].tail or "").strip():
        raise ConvertError("expected exactly one element")
    return _value(wrap[0])


def convert_table(cases):
    """{name: XML text} -> {name: JSON form, or {"_error": message}}."""
    if not isinstance(cases, dict):
        raise ConvertError("expected an object that maps case names to XML texts")
    out = {}
    for name, text in cases.items():
        try:
            out[name] = element_to_json(text)
        except ConvertError as e:
            out[name] = {"_error": str(e)}
    return out
