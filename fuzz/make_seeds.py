#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under fuzz/corpus/<target>/.

Each seed is a small, real input of the reader the target drives: the replies, files and
records of the unit tests' fixtures. The files are committed; run this again after changing a
seed here (it rewrites only the seeds it knows, so hand-made seeds in the folders stay).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n<soapenv:Body>\n'
            + body + '\n</soapenv:Body>\n</soapenv:Envelope>\n')


def nfc_message(msg_type, fields=b""):
    """A 264-byte NFC message: the type, then the fields from offset 4, zero-filled."""
    body = struct.pack("<I", msg_type) + fields
    return body + bytes(264 - len(body))


def fastlz_level1(literals, matches):
    """A FastLZ level-1 block: a literal run, then short matches (length, distance), then a
    closing literal run, as the compressor ends every block."""
    out = bytearray([len(literals) - 1]) + literals
    for length, distance in matches:
        d = distance - 1
        out += bytes([((length - 2) << 5) | (d >> 8), d & 0xFF])
    out += bytes([0]) + b"!"
    return bytes(out)


def soap():
    write("soap_reply", "changed_areas", envelope(
        '<QueryChangedDiskAreasResponse xmlns="urn:zyl">'
        '<returnval xsi:type="VirtualMachine.DiskChangeInfo">'
        '<startOffset>0</startOffset><length>10737418240</length>'
        '<changedArea xsi:type="VirtualMachine.DiskChangeInfo.DiskChangeExtent">'
        '<start>65536</start><length>4096</length></changedArea>'
        '<changedArea><start> 1048576 </start><length>+8192</length></changedArea>'
        '</returnval></QueryChangedDiskAreasResponse>'))
    write("soap_reply", "service_content", envelope(
        '<RetrieveServiceContentResponse xmlns="urn:zyl"><returnval xsi:type="ServiceContent">'
        '<rootFolder type="Folder">group-d1</rootFolder>'
        '<propertyCollector type="PropertyCollector">propertyCollector</propertyCollector>'
        '<about xsi:type="AboutInfo"><name>Kaltor Server</name><fullName>Kaltor 8</fullName>'
        '<vendor>Tarnex, Inc.</vendor><version>8.0.0</version><build>24001</build>'
        '<apiType>Morhallen</apiType><apiVersion>8.0.0.1</apiVersion></about>'
        '<sessionManager type="SessionManager">SessionManager</sessionManager>'
        '</returnval></RetrieveServiceContentResponse>'))
    write("soap_reply", "find_all_by_ip", envelope(
        '<FindAllByIpResponse xmlns="urn:zyl">'
        '<returnval type="VirtualMachine">vm-1</returnval>'
        '<returnval type="VirtualMachine">vm-22</returnval></FindAllByIpResponse>'))
    write("soap_reply", "config", envelope(
        '<GetResponse xmlns="urn:zyl"><returnval xsi:type="Vm.ConfigInfo">'
        '<name>web01</name><uuid>4211a1b2-0000-1111-2222-333344445555</uuid>'
        '<hardware xsi:type="Vm.VirtualHardware"><device xsi:type="Vm.Device.VirtualCdrom">'
        '<key>3000</key></device></hardware></returnval></GetResponse>'))
    write("soap_reply", "fault", envelope(
        '<soapenv:Fault><faultcode>ServerFaultCode</faultcode>'
        '<faultstring>The object has already been deleted</faultstring>'
        '<detail><ManagedObjectNotFoundFault xmlns="urn:zyl" xsi:type="ManagedObjectNotFound">'
        '<obj type="VirtualMachine">vm-9</obj></ManagedObjectNotFoundFault></detail>'
        '</soapenv:Fault>'))


def dictionaries():
    prefs = ('# preferences\n'
             'pref.autoUpdate = "TRUE"\n'
             'group1.key3 = "value number 3 with spaces"\n'
             'group1.key4 = 28\n'
             'quoted = "a |22quote|22 and a bar |7C"\n'
             '\n'
             'broken line\n')
    # The first byte picks the default encoding; its top bit gives the load a file name.
    write("dict_file_load", "preferences", b"\x80" + prefs.encode())
    write("dict_file_load", "declared_encoding",
          b"\x81\xef\xbb\xbf" + 'preferences.encoding = "UTF-8"\nname = "caf\u00e9"\n'.encode())
    write("dict_file_load", "latin1", b"\x02" + 'name = "caf'.encode() + b"\xe9" + b'"\n')
    write("dict_file_load", "duplicates", b"\x80" + b"a = 1\nA = 2\na = 3\n.unknown = x\n")
    write("dict_file_load", "typed", b"\x00" + b"b = yes\nt = default\nn = 0x7fffffff\n"
          b"d = 1.5e3\nbig = 18446744073709551615\nneg = -1\n")
    write("dict_line", "lines", prefs)
    write("dict_line", "escapes", 'k = "|0A|09|22|7C"  # trailing comment\nk2 =\n  = v\n')


def text_parsers():
    write("base64_decode", "hello", "SGVsbG8sIHdvcmxkIQ==")
    write("base64_decode", "padding", "YQ==\nYWI=\nYWJj")
    write("base64_decode", "bad", "ab$c=")
    # The first byte, when odd, is the escape byte.
    write("escape_decode", "bar", "a|22b|7Cc|0")
    write("escape_decode", "percent", "%a%41%2g%%")
    write("url_parse", "full", "https://user:pw@host.example:443/sdk/path?q=1&r=%20#frag")
    write("url_parse", "ipv6", "http://[::1]:8080/")
    write("url_parse", "nfc", "nfc://esx01.lab/%5Bds%5D%20vm/vm.tvdk")
    write("url_parse", "bare", "host.example")
    write("printf_format", "common", "%d %s %x %5.2f %-8u|%%")
    write("printf_format", "wide", "%lld %I64d %#o %+e %c %p")
    # The first byte modulo 5 picks the reader.
    write("pendrix_http_text", "url", "\x00https://kaltor.lab:8443/sdk")
    write("pendrix_http_text", "thumbprint",
          "\x01" + ":".join("%02X" % i for i in range(20)))
    write("pendrix_http_text", "cookies",
          "\x02$Version=1; a=1;$Path=/; b=x=y; c=3 ; $Path=/folder;$Domain=.lab")
    write("pendrix_http_text", "set_cookie",
          "\x03zyl_soap_session=\"52a1\"; Path=/; HttpOnly; Secure; Max-Age=1800")
    write("pendrix_http_text", "pem",
          "\x04-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n")


def codecs():
    write("fastlz_decompress", "level1", fastlz_level1(b"abcdefgh", [(8, 8), (5, 3)]))
    write("fastlz_decompress", "level2", bytes([0x20 | 3]) + b"wxyz" + bytes([0x40, 3, 0]) + b"!")
    write("fastlz_decompress", "plain", b"The quick brown fox jumps over the lazy dog. " * 4)
    total = 100
    records = struct.pack("<II", 10, 3) + b"abc" + struct.pack("<II", 50, 2) + b"xy"
    write("skipz_decompress", "records", struct.pack("<Q", total) + records)
    write("skipz_decompress", "raw", struct.pack("<Q", 5) + b"hello")
    write("skipz_decompress", "zeros", bytes(64) + b"tail" + bytes(64))


def nfc():
    # The message, then what the peer sends after it (an error text, a value).
    error = nfc_message(20, struct.pack("<III", 3, 4, 10)) + b"no access\x00"
    write("nfc_message", "error", error)
    write("nfc_message", "ddb_value", nfc_message(29, struct.pack("<I", 4)) + b"abcd")
    write("nfc_message", "version", nfc_message(51, struct.pack("<I", 3)))
    write("nfc_message", "session_complete", nfc_message(4, struct.pack("<I", 0)))


def aio_frame(kind, op, body=b"", trailing=b""):
    """An AIO frame: magic, type, body size, op id, the body, then its trailing data."""
    return struct.pack("<IIII", 0xA100DA7A, kind, len(body), op) + body + trailing


def nfc_aio():
    # The first byte chooses the session flags (bit 0 connected, bit 1 no read-ahead); the op
    # ids are those the target queues: 1 open file, 4 a 4096-byte read, 5 a write, 9 DDB get,
    # 11 the chunk map, 12 DDB enum, 19 close session.
    opened = aio_frame(4, 1, struct.pack("<QQIIIQIIII", 0, 7, 2, 0, 0, 1 << 20, 512, 4, 255, 63)
                       + bytes(8))
    read = aio_frame(7, 4, struct.pack("<QIIQIIIII", 0, 1, 0, 0, 4096, 0, 4096, 4096, 0),
                     bytes(range(256)) * 16)
    acked = aio_frame(7, 5, struct.pack("<QIIQIIIII", 0, 0, 0, 0, 0, 0, 0, 0, 5))
    value = aio_frame(11, 9, struct.pack("<QII", 0, 0, 3), b"abc")
    keys = aio_frame(14, 12, struct.pack("<QI", 0, 5), b"a\0bc\0")
    chunk_map = aio_frame(13, 11, bytes(32) + struct.pack("<IIII", 64, 0, 0, 2),
                          struct.pack("<II", 5, 0))
    error = aio_frame(1, 9, struct.pack("<IQI", 16, 0, 4), b"gone")
    progress = aio_frame(15, 0, struct.pack("<IQQ", 4, 1, 2))
    closed = aio_frame(3, 19, bytes(4))
    write("nfc_aio_reply", "replies", b"\0" + opened + read + acked + value + keys + chunk_map
          + closed)
    write("nfc_aio_reply", "connected_error", b"\1" + error + value + progress + closed)
    write("nfc_aio_reply", "abort", b"\2" + aio_frame(19, 0, struct.pack("<I", 35)))


def outside_files():
    write("file_lock_record", "current",
          "uuid=4c4c4544-0042-3510-8052-b4c04f4e4d32 4242-1700000000(gzaTool) 7 X "
          "1700000000 lc=3141592653 pidns=4026531836")
    write("file_lock_record", "older_form", "hostname 4242 3 S 1700000000 12345")
    write("file_lock_record", "machine_id",
          "kYc2AAAAAAAAAAAA 77-1700000001 12 S 1700000001 lc=1 other=x pidns=1")
    write("registry_values", "values",
          '"MachineGuid"="4c4c4544-0042-3510-8052-b4c04f4e4d32"\n'
          '"UBR"=dword:00000a2b\n'
          '"Blob"=hex:01,02,ff\n'
          '"Raw"=hex(7):61,00,00,00,00,00\n'
          '@="text"\n'
          '; a comment\n'
          '\n'
          '"Esc\\"aped"="back\\\\slash"\n'
          'not a value\n')
    write("registry_values", "one", '"ProductCode"="{52A1}"\n')
    write("ip_cache", "entries",
          "ipaddr:10.1.2.3 1700000000 uuid:4211a1b2-0000-1111-2222-333344445555\n\n"
          "ipaddr:10.1.2.4 1700000100 inventoryPath:/dc/vm/web 01\n\n")
    write("ip_cache", "malformed", "ipaddr:10.9.9.9 notanumber uuid:x\n\nipaddr:1 2 3\n\n")


if __name__ == "__main__":
    soap()
    dictionaries()
    text_parsers()
    codecs()
    nfc()
    nfc_aio()
    outside_files()
