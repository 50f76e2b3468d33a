#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under fuzz/corpus/<target>/.

Each seed is a small, real input of the reader the target drives: the replies, files and
records of the unit tests' fixtures. The files are committed; run this again after changing a
seed here (it rewrites only the seeds it knows, so hand-made seeds in the folders stay).
"""
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def pieces(image):
    """An image file as the disk-road targets take it: its size, then its non-zero 512-byte
    runs as pieces of offset, length and bytes."""
    out = bytearray(struct.pack("<I", len(image)))
    at = 0
    while at < len(image):
        if not any(image[at:at + 512]):
            at += 512
            continue
        end = at
        while end < len(image) and end - at < 0xFE00 and any(image[end:end + 512]):
            end += 512
        out += struct.pack("<IH", at, end - at) + image[at:end]
        at = end
    return bytes(out)


def disk_road(flags, reads, image):
    """Input of a disk-road target: flags, the reads (first sector, count), the image."""
    head = struct.pack("<BB", flags, len(reads))
    head += b"".join(struct.pack("<IH", sector, count) for sector, count in reads)
    return head + pieces(image)


def qemu_image(fmt, options, size, writes):
    """An image made by qemu-img with qemu-io writes (pattern, offset, length) in it."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image")
        subprocess.run(["qemu-img", "create", "-q", "-f", fmt, "-o", options, path, size],
                       check=True)
        for pattern, offset, length in writes:
            subprocess.run(["qemu-io", "-f", fmt, "-c",
                            "write -P 0x%x %s %s" % (pattern, offset, length), path],
                           check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return f.read()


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
    write("descriptor_parse", "normal",
          '# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n'
          'createType="custom"\n\n# Extent description\nRW 2048 FLAT "d-flat.tvdk" 0\n'
          'RW 100 ZERO \n\n# The Disk Data Base \n#DDB\n\nddb.KMFilters = "x"\n'
          'ddb.adapterType = "ide"\nddb.encoding = "UTF-8"\n')
    write("descriptor_parse", "aliases",
          'version = 1\r\nDDB.createType = "custom"\rddb.parentFileName = "../p.tvdk"\n'
          "ddb.b = 'say 'hi''\nRDONLY 8 V2I \"i.v2i\"\nRW 1 KRAVORDM \"r\"\n"
          'ddb.geometry.heads = "255"\nddb.geometry.sectors = "63"\n'
          'changeTrackPath="c.ctk"\nddb.encoding = "windows-1252"\n')


def text_parsers():
    write("base64_decode", "hello", "SGVsbG8sIHdvcmxkIQ==")
    write("base64_decode", "padding", "YQ==\nYWI=\nYWJj")
    write("base64_decode", "bad", "ab$c=")
    # The first byte, when odd, is the escape byte.
    write("escape_decode", "bar", "a|22b|7Cc|0")
    write("escape_decode", "percent", "%a%41%2g%%")
    write("url_parse", "full", "https://user:pw@host.example:443/sdk/path?q=1&r=%20#frag")
    write("url_parse", "ipv6", "http://[::1]:8080/")
    write("url_parse", "nfc", "nfc://hyx01.lab/%5Bds%5D%20vm/vm.tvdk")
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


def object_descriptors():
    write("objdesc_reader", "swap",
          '# Object DescriptorFile\nversion = "1"\n\nobjectID = "dreen://obj-1"\n'
          'object.class = "swap"\n\nswapObj.lock = "/store/vm.vswp.lck"\n')
    write("objdesc_reader", "loose",
          'version = 1\r\nobjectID="i\r\nobject.class\t=\t"disk"\r\n'
          '"a key" = "v w"\nk  =  "a"b"\nk = "2"\n# comment\n \t\n')
    write("objdesc_reader", "bad_version", 'version = "2"\nobjectID = "i"\n')
    write("objdesc_reader", "invalid", 'objectID = "i"\nkey="v"\n')
    write("objdesc_reader", "long_line",
          'objectID = "i"\na = "1"\nb = "' + "x" * 8200 + '"\nc = "3"\n')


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

# The Base64 message of the plain AES-128 key text below wrapped under "fuzz" with the salt
# 01..08 and the IV 10..1f (PBKDF2-HMAC-SHA-1, 1000 rounds): fixed, so the seed stays the same.
WRAPPED_KEY_DATA = ("EBESExQVFhcYGRobHB0eHxBOKY8E23QATcZLJllaFuhNcO+wmyUKRLj2ddQMGieuerkBlHTHzQwm"
                    "dBFvn4iIxjmmZqP16dT62wcNME+CcP4JD3tmc8lQNAZj1WmSb6/+JnGX3A%3d%3d")

# The element-escaped Base64 message of the plain AES-128 key text of the key 00..0f, wrapped
# with that same key (IV 10..1f, HMAC-SHA-1), as a key safe's pair holds it.
SAFE_MESSAGE = ("EBESExQVFhcYGRobHB0eH0xNPTZOpmz77EW2cs0ri4Jko3GOoQxbzKqnUds%2bhRzSpvAQ3zUM3dgqLD"
                "zRD%2bjReQYPzs9boNzF3QUVWw2cDOnroqQh87MRZwBSvKchpDN6l1JGMg%3d%3d")


def crypto_texts():
    # The key 00..0f as AES-128, plain and wrapped under "fuzz" (the harness's pass phrase).
    plain = "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d"
    write("crypto_key_import", "plain_key", plain)
    write("crypto_key_import", "plain_key_lines", plain.replace(":", "\n") + "\n")
    write("crypto_key_import", "wrapped_key",
          "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:"
          "salt=AQIDBAUGBwg%3d:mac=HMAC-SHA-1:data=" + WRAPPED_KEY_DATA)
    write("crypto_key_import", "xts_key",
          "type=key:cipher=XTS-AES-256:key=" + "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9g"
          "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1%2bfw%3d%3d")
    write("crypto_dict_parse", "escapes", "a=x%3ay:b=50%25:c=%7f%0A:d=%4G:e=b=c::word\r\n")
    write("crypto_dict_parse", "wrapped",
          "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-256:cipher=AES-256:rounds=0x10:"
          "salt=AQIDBAUGBwg%3d:mac=HMAC-SHA-256:data=!!")


def key_locators():
    null = "null/%3cTARNEX%2dEMPTYSTRING%3e"
    write("keylocator_import", "null", "tarnex:key/" + null)
    write("keylocator_import", "fqid_list", "tarnex:key/list/(fqid/<TARNEX-NULL>/s%2d1/k7)")
    write("keylocator_import", "nested", "tarnex:key/list/(" + null + ",list/(role/r/server),"
          "ldap/id/<TARNEX-NULL>/b/5/TRUE/last,script/s1/ref/abc%00)/tail")
    write("keylocator_import", "phrase_pair",
          "tarnex:key/pair/(phrase/AAECAwQFBgc%3d/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher"
          "%3dAES%2d128%3arounds%3d10000%3asalt%3dAAECAwQFBgcICQoLDA0ODw%253d%253d,"
          "HMAC%2dSHA%2d1,AAECAwQFBgcICQoLDA0ODw%3d%3d)")
    write("keylocator_import", "plain_rawkey",
          "tarnex:key/rawkey/type%3dkey%3acipher%3dAES%2d128%3akey%3d"
          "AAECAwQFBgcICQoLDA0ODw%253d%253d")
    write("keysafe_import", "empty", "tarnex:key/list/()")
    # A safe of the AES-128 key text 00..0f for the key 00..0f (the message's IV is 10..1f)
    # and an unfollowable fqid pair: unlocking without a ring tries the fqid pair only.
    write("keysafe_import", "two_pairs",
          "tarnex:key/list/(pair/(fqid/<TARNEX-NULL>/srv/k2,HMAC%2dSHA%2d1,"
          "AAECAwQFBgcICQoLDA0ODw%3d%3d),pair/(null/%3cTARNEX%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,"
          + SAFE_MESSAGE + "))")
    write("keysafe_import", "phrase_pair",
          "tarnex:key/list/(pair/(phrase/AAECAwQFBgc%3d/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3a"
          "cipher%3dAES%2d128%3arounds%3d10000%3asalt%3dAAECAwQFBgcICQoLDA0ODw%253d%253d,"
          "HMAC%2dSHA%2d1,AAECAwQFBgcICQoLDA0ODw%3d%3d))")


def chunk(sector, data):
    """One chunk of the volume scan's sparse image: sector, length, bytes."""
    return struct.pack("<IH", sector, len(data)) + data


def mbr(entries):
    """An MBR sector with (type, first sector, sector count) entries."""
    sector = bytearray(512)
    for slot, (kind, first, count) in enumerate(entries):
        sector[446 + slot * 16 + 4] = kind
        struct.pack_into("<II", sector, 446 + slot * 16 + 8, first, count)
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


def san_disks():
    # INQUIRY answers: standard data, then VPD pages 0x00, 0x83 and 0x80, 255 bytes each.
    def pad(page):
        return page + bytes(255 - len(page))
    standard = pad(bytes(8) + b"TARNEX  DISK            ")
    serial = pad(bytes([0, 0x80, 0, 3]) + b"ABC")
    pages = pad(bytes([0, 0, 0, 3, 0x00, 0x80, 0x83]))
    naa = pad(bytes([0, 0x83, 0, 12, 1, 1, 0, 4]) + b"VEND" + bytes([1, 3, 0, 0]))
    naa = naa[:8 + 4] + bytes([1, 3, 0, 4, 0x60, 1, 2, 3]) + naa[20:]
    write("scsi_disk_id", "serial", standard + pad(bytes([0, 0, 0, 2, 0x00, 0x80])) + bytes(255) + serial)
    write("scsi_disk_id", "naa", standard + pages + naa[:255] + serial)
    symm = bytearray(pad(bytes(2) + b"\x02" + bytes(5) + b"EMC     SYMMETRIX       "))
    symm[124:136] = bytes(range(1, 13))
    write("scsi_disk_id", "symm6", bytes(symm) + pages + bytes(255) + serial)

    # Disk images: a file system on an MBR partition, logical volumes on another.
    start = 64
    fs = struct.pack("<IIx16s4x128s", 0x2FABF15E, 5, bytes(range(1, 17)), b"datastore1")
    write("sanmp_volume_scan", "mbr_fs",
          chunk(0, mbr([(0xFB, start, 8192)])) + chunk(start + 4096, fs))
    lvm = struct.pack("<II94xI24x16s", 0xC001D00D, 5, 2, bytes(range(0x21, 0x31)))
    good = struct.pack("<16xI64s16sI", 1, b"lv-good", bytes(range(0x41, 0x51)), 0x2A)
    bad = struct.pack("<16xI64s16sI", 7, b"lv-resig", bytes(16), 1)
    write("sanmp_volume_scan", "mbr_lvm",
          chunk(0, mbr([(0x83, 1, 63), (0xFB, start, 8192)])) + chunk(start + 2048, lvm) +
          chunk(start + 2049, good.ljust(512, b"\0")) + chunk(start + 2050, bad.ljust(512, b"\0")))


def partition_tables():
    # An extended chain with one logical partition, a BSD slice with its disklabel, and a
    # protective MBR whose primary GPT header names an empty array.
    ebr = mbr([(0x83, 63, 100), (0x05, 400, 200)])
    last = mbr([(0x83, 63, 100)])
    write("partition_table", "mbr_chain",
          b"\x00" + chunk(0, mbr([(0x83, 63, 100), (0x05, 200, 1000)])) + chunk(200, ebr) +
          chunk(600, last))
    label = bytearray(512)
    struct.pack_into("<I", label, 0, 0x82564557)
    struct.pack_into("<I", label, 132, 0x82564557)
    struct.pack_into("<H", label, 138, 2)
    struct.pack_into("<IIxxxxB", label, 148, 100, 1100, 7)
    struct.pack_into("<IIxxxxB", label, 164, 50, 1200, 1)
    write("partition_table", "bsd_label",
          b"\x00" + chunk(0, mbr([(0xA5, 1000, 1000)])) + chunk(1001, bytes(label)))
    import zlib
    array = bytearray(128 * 128)
    struct.pack_into("<16s16sQQ", array, 0, bytes(range(1, 17)), bytes(range(2, 18)), 2048, 4095)
    header = bytearray(512)
    struct.pack_into("<8sIIIIQQQQ16sQIII", header, 0, b"EFI PART", 0x10000, 92, 0, 0, 1,
                     8191, 34, 8158, bytes(range(16)), 2, 128, 128, zlib.crc32(bytes(array)))
    struct.pack_into("<I", header, 16, zlib.crc32(bytes(header[:92])))
    write("partition_table", "gpt_primary",
          b"\x00" + chunk(0, mbr([(0xEE, 1, 8191)])) + chunk(1, bytes(header)) +
          chunk(2, bytes(array)))


def legacy_descriptors():
    write("legacy_descriptor", "file_form",
          "# old disk\nDRIVETYPE scsi\n#vm|CAPACITY 12\nCYLINDERS 1\nHEADS 2\nSECTORS 6\n"
          "#vm|VERSION 3\n#vm|TOOLSVERSION 7\nACCESS a.flat 0 8\nRDONLY \"b b.flat\" 8 4\n")
    write("legacy_descriptor", "device_form",
          "DEVICE PhysicalDrive7340035\nRDONLY 0 99\nNO_ACCESS 100 199\nACCESS 200 299\n")


def parallels_images():
    shot = ("<Shot><GUID>{1}</GUID><ParentGUID>{00000000-0000-0000-0000-000000000000}"
            "</ParentGUID></Shot><Shot><GUID>{2}</GUID><ParentGUID>{1}</ParentGUID></Shot>")
    def storage(start, end):
        return ("<Storage><Start>%d</Start><End>%d</End><Blocksize>2048</Blocksize>"
                "<Image><GUID>{1}</GUID><Type>Compressed</Type><File>b%d.hds</File></Image>"
                "<Image><GUID>{2}</GUID><Type>Plain</Type><File>t%d.hds</File></Image>"
                "</Storage>" % (start, end, start, start))
    write("parallels_image", "bundle",
          "\0<?xml version='1.0'?>\n<Parallels_disk_image><Disk_Parameters><Disk_size>200"
          "</Disk_size><Cylinders>4</Cylinders><Heads>16</Heads><Sectors>63</Sectors>"
          "<Padding>0</Padding></Disk_Parameters><StorageData>" + storage(100, 200) +
          storage(0, 100) + "</StorageData><Snapshots>" + shot +
          "</Snapshots></Parallels_disk_image>\n")
    header = b"WithoutFreeSpace" + struct.pack("<IIIIII", 2, 16, 2, 63, 32, 2016) + bytes(24)
    write("parallels_image", "sparse_2x", b"\x01" + header + struct.pack("<32I", *range(32)))
    # Four blocks of 2 sectors, two of them held, the last one ending at the end of the file.
    small = b"WithoutFreeSpace" + struct.pack("<IIIIII", 2, 2, 2, 2, 4, 8) + bytes(24)
    small += struct.pack("<4I", 1, 0, 3, 0) + bytes(512 - 80)
    write("parallels_image", "sparse_2x_blocks", b"\x01" + small + b"\x11" * 1024 + b"\x22" * 1024)


def encobj_image(text, kind=1, start=None, text_size=None, hash_input=80):
    """An "encobj" lower object: the 80-byte header, the key-safe text at 4096, zeros to D and
    one unit of data; D and the text size from the text unless given."""
    size = len(text) + 1 if text_size is None else text_size
    if start is None:
        start = (len(text) + 1 + 8191) // 4096 * 4096
    head = struct.pack("<8sIQQQI", b"ENCOBJBE", 1, start, 100, size, kind) + bytes(32)
    head += struct.pack("<Q", hash_input)
    image = head + bytes(4096 - len(head)) + text.encode() + b"\0"
    return image + bytes(max(start, len(image)) - len(image)) + bytes(range(256)) * 16


def encrypted_objects():
    safe = ("tarnex:key/list/(pair/(fqid/<TARNEX-NULL>/srv/k2,HMAC%2dSHA%2d1,"
            "AAECAwQFBgcICQoLDA0ODw%3d%3d))")
    write("encobj_header", "fqid_safe", encobj_image(safe))
    write("encobj_header", "unknown_kind", encobj_image(safe, kind=0))
    write("encobj_header", "long_hash_input", encobj_image(safe, hash_input=4096))
    write("encobj_header", "long_text", encobj_image("tarnex:key/list/(" + "x" * 5000 + ")"))
    write("encobj_header", "early_data", encobj_image(safe, start=4096))


def encrypted_file(key, data, flags=0, usize=0):
    """A container image under key: header record, then AES-CBC data records of 4064 bytes
    with IVs 0x40.. and HMAC-SHA-1-128 over the block number and record (none with flag 2)."""
    import hashlib
    import hmac
    d, i, m = 4064, 16, 16

    def mac(k, body):
        if flags & 2:
            return bytes(m)
        return hmac.new(key, struct.pack("<Q", k) + body, hashlib.sha1).digest()[:m]

    header = struct.pack("<6I2Q2I", 0x8943DD9E, 2 if flags else 1, d, i, m, 0, len(data),
                         usize, flags, 0)
    rec0 = header + bytes(d - len(header) + i)
    out = rec0 + mac(0, rec0)
    if data:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        for k in range(1, -(-len(data) // d) + 1):
            iv = bytes(range(0x40 + k, 0x50 + k))
            block = data[(k - 1) * d:k * d]
            enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
            body = enc.update(block + bytes(d - len(block))) + enc.finalize() + iv
            out += body + mac(k, body)
    return out


def encrypted_files():
    key = bytes(range(16))
    write("encfile_open", "empty", encrypted_file(key, b""))
    write("encfile_open", "text", encrypted_file(key, b"The quick brown fox. " * 300))
    frames = (struct.pack("<QQ", 5, 5) + b"hello" +
              struct.pack("<QQ", 60, 20) + fastlz_level1(b"abcdefgh", [(8, 8)] * 6)[:20])
    write("encfile_open", "compressed_nomac", encrypted_file(key, frames, 3, 65))
    write("encfile_frames", "raw_and_packed", frames)
    packed = fastlz_level1(b"abcdefgh", [(8, 8), (5, 3)])
    write("encfile_frames", "packed", struct.pack("<QQ", 29, len(packed)) + packed)
    write("encfile_frames", "empty_frame", struct.pack("<QQ", 0, 0) + struct.pack("<QQ", 1, 1) + b"x")


def disk_descriptors():
    """Descriptors of the metadata tests, each with a NUL byte and changes as key TAB value."""
    write("tvdk_descriptor", "rewrite",
          "line-one\nddb.k2 = \"v2\"\n  ddb.k1=v1\n# note ddb.x\nline-two\n\0k1\tnew\0k0\tz")
    write("tvdk_descriptor", "extent",
          "# Disk DescriptorFile\nRW 2097152 SPARSE \"proddb.tvdk\"\n"
          "ddb.uuid = \"60 00 C2 9a\"\nddb.k = \"\nddb.q = \"open")
    write("tvdk_descriptor", "refused", "ddb.k = 1\n\0bad\tline\nddb.x = 2")


def descriptor_package(safe, cipher_text, header=bytes(24)):
    """An enciphered descriptor: 24, the clear header, the key safe with its NUL, the
    ciphertext, each length a little-endian u32."""
    safe = safe.encode() + b"\0"
    return (struct.pack("<I", 24) + header + struct.pack("<I", len(safe)) + safe +
            struct.pack("<I", len(cipher_text)) + cipher_text)


def encrypted_descriptors():
    header = b"lsilogic".ljust(16, b"\0") + struct.pack("<II", 3, 0xABCD)
    write("encrypted_descriptor", "empty_safe",
          descriptor_package("tarnex:key/list/()", bytes(range(48)), header))
    write("encrypted_descriptor", "two_pairs",
          descriptor_package("tarnex:key/list/(pair/(fqid/<TARNEX-NULL>/srv/k2,HMAC%2dSHA%2d1,"
                             "AAECAwQFBgcICQoLDA0ODw%3d%3d),pair/(null/%3cTARNEX%2dEMPTYSTRING"
                             "%3e,HMAC%2dSHA%2d1," + SAFE_MESSAGE + "))", bytes(64)))


def nbd_connection_strings():
    """Connection strings of the NBD client's tests: every transport and host form."""
    write("nbd_connection_string", "tcp", "disk@127.0.0.1:0x10?u/secret")
    write("nbd_connection_string", "braced",
          "ZLIB-qela-nfcssl://path@{nfcip:[fe80::1],hostname:h}:902!T")
    write("nbd_connection_string", "ipv6", "fastlz-ha-nfc://vm/a@b@[::1]:902?root/pw")
    write("nbd_connection_string", "malformed", "d@{nfcip:a,hostname:[b}:1")


def nbd_plan(steps, stall=False):
    """The 4-byte plan of nbd_tcp_reply: up to 7 (kind, where) steps of 4 bits after bit 1."""
    plan = 1 if stall else 0
    for i, (kind, where) in enumerate(steps):
        plan |= (kind | where << 2) << (2 + 4 * i)
    return struct.pack("<I", plan)


def nbd_open_reply(capacity, status=0):
    reply = bytearray(80)
    struct.pack_into("<iQ", reply, 8, status, 0)
    struct.pack_into("<Q", reply, 24, capacity)
    struct.pack_into("<III", reply, 64, capacity // (16 * 63 * 512), 16, 63)
    return bytes(reply)


def nbd_io_reply(length, error=0, data=None):
    reply = bytearray(24)
    struct.pack_into("<I", reply, 8, error)
    struct.pack_into("<I", reply, 16, length)
    return bytes(reply) + (bytes(length) if data is None else data)


def nbd_tcp_replies():
    """An NBD TCP peer's replies to a plan of reads (0, 1 long), writes (2) and syncs (3)."""
    read, long_read, write_, sync = 0, 1, 2, 3
    disk = nbd_open_reply(1 << 20)
    write("nbd_tcp_reply", "in_step",
          nbd_plan([(read, 0), (long_read, 2), (write_, 0), (sync, 0), (read, 2)]) + disk +
          nbd_io_reply(4096) + nbd_io_reply(10240) + nbd_io_reply(10240) + nbd_io_reply(4520) +
          nbd_io_reply(0) + nbd_io_reply(4096))
    write("nbd_tcp_reply", "stalled_data",
          nbd_plan([(read, 0), (read, 2), (write_, 0)], stall=True) + disk +
          nbd_io_reply(4096)[:1000])
    write("nbd_tcp_reply", "past_capacity",
          nbd_plan([(read, 1), (read, 0)]) + disk + nbd_io_reply(4096) + nbd_io_reply(4096))
    write("nbd_tcp_reply", "error_with_data",
          nbd_plan([(read, 0), (read, 0)]) + disk + nbd_io_reply(100, error=5) +
          nbd_io_reply(4096))
    write("nbd_tcp_reply", "failed_write",
          nbd_plan([(write_, 0), (write_, 0), (sync, 0), (read, 0)]) + disk +
          nbd_io_reply(0, error=5) + nbd_io_reply(0))
    write("nbd_tcp_reply", "refused", nbd_plan([(read, 0)]) + nbd_open_reply(0, status=2))


def sparse_header(flags, capacity, grain, gtes, rgd, gd, overhead, gd_at=None):
    """A current-format sparse header sector."""
    head = struct.pack("<4sIIQQQQIQQQB4sH", b"KDVT", 3 if flags >> 16 else 1, flags, capacity,
                       grain, 0, 0, gtes, rgd, gd if gd_at is None else gd_at, overhead, 0,
                       b"\n \r\n", 1 if flags & 0x10000 else 0)
    return head + bytes(512 - len(head))


def sparse_extents():
    """Small extent files: redundant tables, a stream-optimised file with its footer, legacy."""
    gd = struct.pack("<128I", *[2 + 4 * j for j in range(128)])
    rgd = struct.pack("<128I", *[7 + 4 * j for j in range(128)])
    plain = sparse_header(0x3, 4096, 8, 512, 1, 6, 16) + rgd + bytes(4 * 512) + gd
    write("sparse_header", "redundant", plain + bytes(16 * 512 - len(plain)))
    header = sparse_header(0x30001, 4096, 8, 512, 0, 1, 8)
    stream = (sparse_header(0x30001, 4096, 8, 512, 0, 1, 8, gd_at=0xFFFFFFFFFFFFFFFF) +
              struct.pack("<128I", *[2 + 4 * j for j in range(128)]) + bytes(6 * 512))
    write("sparse_header", "stream_footer", stream + header + bytes(512))
    legacy = struct.pack("<4sIIIIIIIIII", b"COWD", 3, 0x1B, 4096, 8, 4, 1, 9, 4096, 1, 1)
    legacy += bytes(1060 - len(legacy)) + struct.pack("<I", 1)
    legacy += bytes(1636 - len(legacy)) + struct.pack("<I", 1) + b"ide" + bytes(5)
    legacy += bytes(2048 - len(legacy)) + struct.pack("<I", 5) + bytes(508) + bytes(4 * 512)
    write("sparse_header", "legacy", legacy)


def compressed_grains(grains, lba_markers=True, first_sector=8):
    """Compressed grain records from first_sector: (disk sector, grain bytes) each becomes the
    sector, the compressed size and the zlib stream, padded to a whole sector. Returns the
    records and the grain table entries of their grains (grain index, record sector)."""
    records = bytearray()
    entries = []
    for lba, data in grains:
        packed = zlib.compress(data)
        record = (struct.pack("<Q", lba) if lba_markers else b"") + struct.pack("<I", len(packed))
        record += packed
        record += bytes(-len(record) % 512)
        entries.append((lba // 8, first_sector + len(records) // 512))
        records += record
    return bytes(records), entries


def sparse_compressed():
    """Compressed hosted sparse extents of 4096 sectors in 8-sector grains: one with its
    directory in the header, one stream-optimised with the directory in a footer behind the
    records and an end-of-stream sector. Grains that pack well, one that does not, a grain
    read across its end."""
    noise = bytes((i * 2654435761 >> 13) & 0xFF for i in range(4096))
    grains = [(0, b"\x11" * 4096), (8, bytes(range(256)) * 16), (40, noise),
              (4088, b"\x7e" * 2048 + b"\x01" * 2048)]
    records, entries = compressed_grains(grains)
    gt = [0] * 512
    for index, sector in entries:
        gt[index] = sector
    gt[3] = 1   # a grain of zeros
    tables = struct.pack("<128I", 2, *[0] * 127) + struct.pack("<512I", *gt) + bytes(1024)
    header = sparse_header(0x30001, 4096, 8, 512, 0, 1, 8)
    image = header + tables + records
    reads = [(0, 7), (8, 15), (24, 31), (40, 7), (4080, 15), (3, 2), (100, 255)]
    write("sparse_compressed", "directory_in_header", disk_road(0, reads, image))
    stream = sparse_header(0x30001, 4096, 8, 512, 0, 0xFFFFFFFFFFFFFFFF, 8)
    image = stream + tables + records + header + bytes(512)
    write("sparse_compressed", "stream_footer", disk_road(0, reads, image))
    write("sparse_compressed", "write_new_grain", disk_road(2, [(16, 7)] + reads, image))
    write("sparse_compressed", "rewrite_last_grain", disk_road(2, [(4088, 7)] + reads, image))
    write("sparse_compressed", "rewrite_interior", disk_road(2, [(8, 3)] + reads, image))


def vhd_footer(size, disk_type):
    """A VHD footer with its checksum."""
    f = bytearray(512)
    f[0:8] = b"conectix"
    struct.pack_into(">IIQ", f, 8, 2, 0x10000, 512 if disk_type != 2 else 0xFFFFFFFFFFFFFFFF)
    struct.pack_into(">QQIII", f, 40, size, size, (30 << 16) | (4 << 8) | 17, disk_type, 0)
    struct.pack_into(">I", f, 64, (~sum(f)) & 0xFFFFFFFF)
    return bytes(f)


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def guid(a, b, c, d):
    return struct.pack("<IHH", a, b, c) + d.to_bytes(8, "big")


def put_vhdx_metadata(image, items):
    """The metadata region at 256 KiB: its table of (item GUID, value) and the values at +4 KiB."""
    meta = bytearray(b"metadata" + struct.pack("<HH", 0, len(items)) + bytes(20))
    values = bytearray()
    for item, value in items:
        meta += item + struct.pack("<IIII", 4096 + len(values), len(value), 4, 0)
        values += value
    base = 256 * 1024
    image[base:base + len(meta)] = meta
    image[base + 4096:base + 4096 + len(values)] = values


def vhdx_image():
    """A compact dynamic VHDX of 4 MiB with 1 MiB blocks: block 0 zero, block 1 present at
    1 MiB, of which the file holds the first 4 KiB."""
    image = bytearray(1024 * 1024 + 4096)
    image[0:8] = b"vhdxfile"
    for seq, at in ((1, 64 * 1024), (2, 128 * 1024)):
        header = bytearray(4096)
        struct.pack_into("<4sIQ", header, 0, b"head", 0, seq)
        struct.pack_into("<HHIQ", header, 64, 0, 1, 1024 * 1024, 1024 * 1024)
        struct.pack_into("<I", header, 4, crc32c(header))
        image[at:at + 4096] = header
    bat_guid = guid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08)
    meta_guid = guid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E)
    region = struct.pack("<4sIII", b"regi", 0, 2, 0)
    region += bat_guid + struct.pack("<QII", 320 * 1024, 64 * 1024, 1)
    region += meta_guid + struct.pack("<QII", 256 * 1024, 64 * 1024, 1)
    image[192 * 1024:192 * 1024 + len(region)] = region
    items = [
        (guid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B), struct.pack("<II", 1 << 20, 0)),
        (guid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8), struct.pack("<Q", 4 << 20)),
        (guid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F), struct.pack("<I", 512)),
        (guid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556), struct.pack("<I", 4096)),
    ]
    put_vhdx_metadata(image, items)
    struct.pack_into("<QQ", image, 320 * 1024, 2, (1 << 20) | 6)
    image[1024 * 1024:1024 * 1024 + 4096] = b"\x42" * 4096
    return bytes(image)


def vhd_images():
    """A fixed VHD, a dynamic one with 512 KiB blocks and a locator, a compact VHDX."""
    write("vhd_vhdx_open", "fixed", bytes([0x11]) * 65536 + vhd_footer(65536, 2))
    header = bytearray(1024)
    header[0:8] = b"cxsparse"
    struct.pack_into(">QQIII", header, 8, 0xFFFFFFFFFFFFFFFF, 1536, 0x10000, 8, 0x80000)
    name = "parent.vhd".encode("utf-16-be")
    header[64:64 + len(name)] = name
    struct.pack_into(">4sIIIQ", header, 576, b"W2ru", 512, 20, 0, 2048)
    bat = struct.pack(">8I", 5, *[0xFFFFFFFF] * 7).ljust(512, b"\xff")
    locator = ".\\parent.vhd".encode("utf-16-le").ljust(512, b"\0")
    block = b"\x80" + bytes(511) + b"\x33" * 512 + bytes(0x80000 - 512)
    footer = vhd_footer(0x80000 * 8, 3)
    write("vhd_vhdx_open", "dynamic", footer + bytes(header) + bat + locator + block + footer)
    footer = vhd_footer(0x80000 * 8, 4)
    write("vhd_vhdx_open", "differencing",
          footer + bytes(header) + b"\xff" * 512 + locator + footer)
    write("vhd_vhdx_open", "vhdx", vhdx_image())


def vhdx_headers(image, log_guid=bytes(16), log_length=0, log_offset=0):
    """The two VHDX headers with their checksums, naming the log."""
    for seq, at in ((1, 64 * 1024), (2, 128 * 1024)):
        header = bytearray(4096)
        struct.pack_into("<4sIQ", header, 0, b"head", 0, seq)
        header[48:64] = log_guid
        struct.pack_into("<HHIQ", header, 64, 0, 1, log_length, log_offset)
        struct.pack_into("<I", header, 4, crc32c(header))
        image[at:at + 4096] = header


def vhdx_differencing():
    """A differencing VHDX of 64 MiB in 32 MiB blocks (128 blocks a sector-bitmap chunk):
    block 0 partially present at 1 MiB, its sector bitmap at 3 MiB with runs of present and
    absent sectors, block 1 fully present at 2 MiB, and a relative parent locator."""
    block = 32 << 20
    image = bytearray(4 << 20)
    image[0:8] = b"vhdxfile"
    vhdx_headers(image)
    region = struct.pack("<4sIII", b"regi", 0, 2, 0)
    region += guid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08)
    region += struct.pack("<QII", 320 * 1024, 64 * 1024, 1)
    region += guid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E)
    region += struct.pack("<QII", 256 * 1024, 64 * 1024, 1)
    image[192 * 1024:192 * 1024 + len(region)] = region
    key = "relative_path".encode("utf-16-le")
    value = ".\\parent.vhdx".encode("utf-16-le")
    locator = guid(0xB04AEFB7, 0xD19E, 0x4A81, 0xB78925B8E9445913) + struct.pack("<HH", 0, 1)
    locator += struct.pack("<IIHH", 32, 32 + len(key), len(key), len(value))
    locator = locator.ljust(32, b"\0") + key + value
    items = [
        (guid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B), struct.pack("<II", block, 2)),
        (guid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8), struct.pack("<Q", 64 << 20)),
        (guid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F), struct.pack("<I", 512)),
        (guid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556), struct.pack("<I", 4096)),
        (guid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C), locator),
    ]
    put_vhdx_metadata(image, items)
    bat = 320 * 1024
    struct.pack_into("<QQ", image, bat, (1 << 20) | 7, (2 << 20) | 6)
    struct.pack_into("<Q", image, bat + 128 * 8, (3 << 20) | 6)
    image[3 << 20:(3 << 20) + 4] = bytes([0xF0, 0x0F, 0xFF, 0x01])
    image[1 << 20:(1 << 20) + 16384] = b"\x5a" * 16384
    image[2 << 20:(2 << 20) + 4096] = b"\xa5" * 4096
    return bytes(image)


def vhd_disk_reads():
    """Images of each extent type read through the disk handle, made by qemu where it can."""
    reads = [(0, 8), (2048, 127), (2100, 0), (10240, 15), (4095, 255)]
    fixed = qemu_image("vpc", "subformat=fixed", "4M", [(0x3C, "1m", "64k")])
    write("vhd_vhdx_read", "fixed", disk_road(0, reads, fixed))
    dynamic = qemu_image("vpc", "subformat=dynamic", "8M",
                         [(0x3C, "1m", "64k"), (0x11, "5m", "4k")])
    write("vhd_vhdx_read", "dynamic", disk_road(2, reads, dynamic))
    vhdx = qemu_image("vhdx", "subformat=dynamic,block_size=1M", "8M",
                      [(0x3C, "1m", "64k"), (0x11, "5m", "4k")])
    write("vhd_vhdx_read", "vhdx", disk_road(4, reads, vhdx))
    partial = [(0, 8), (4, 16), (16, 64), (65530, 12), (65536, 8), (131000, 255)]
    write("vhd_vhdx_read", "vhdx_partial", disk_road(5, partial, vhdx_differencing()))


def vhdx_logs():
    """A qemu-made VHDX whose headers still name its log, so that it is replayed at open;
    the target recomputes the checksums of headers and log entries itself."""
    image = bytearray(qemu_image("vhdx", "subformat=dynamic,block_size=1M,log_size=1M", "4M",
                                 [(0x3C, "1m", "64k"), (0x11, "3m", "4k")]))
    log_offset = struct.unpack_from("<Q", image, 64 * 1024 + 72)[0]
    log_guid = bytes(image[log_offset + 32:log_offset + 48])
    vhdx_headers(image, log_guid, 1 << 20, log_offset)
    reads = [(0, 8), (2048, 127), (6144, 15)]
    write("vhdx_log_replay", "qemu_log", disk_road(0, reads, bytes(image)))


def digest_header(cid=0x12345678, valid=1, covered=8192, chunk=0x800000, block=4096):
    """A digest header for a disk of covered sectors with SHA-1 entries, laid out as a fresh
    digest is: journal bitmap at sector 8, hash bitmap behind it, entries from sector 128."""
    blocks = -(-covered // (block // 512))
    chunks = -(-covered * 512 // chunk)
    journal_bytes, hash_bytes = -(-chunks // 8), -(-blocks // 8)
    journal_sectors, hash_sectors = -(-journal_bytes // 512), -(-hash_bytes // 512)
    h = bytearray(4096)
    struct.pack_into("<IIIIIBBBBBB2xIII4xQQQQQIIQQ", h, 0, 0xDCC0DEDC, block, blocks, covered,
                     cid, 1, 1, 20, valid, 0, 0, chunks, chunk, 0, 8, 8 + journal_sectors, 128,
                     hash_sectors, journal_sectors, hash_bytes, journal_bytes, 1280,
                     20 * chunk // (block * 512))
    return bytes(h)


def digests():
    """Digest disks of 256 sectors for a disk of 8192: clean with a few valid hashes, a stale
    journal chunk, an invalid header, another disk's CID, a small journal chunk size."""
    def image(header, journal=b"", hashes=b"", entries=b""):
        out = bytearray(256 * 512)
        out[0:4096] = header
        out[8 * 512:8 * 512 + len(journal)] = journal
        out[9 * 512:9 * 512 + len(hashes)] = hashes
        out[128 * 512:128 * 512 + len(entries)] = entries
        return bytes(out)
    entries = bytes(range(1, 61))
    write("digest_file", "clean", disk_road(0, [], image(digest_header(), b"", b"\x07", entries)))
    write("digest_file", "clean_read_only",
          disk_road(4, [], image(digest_header(), b"", b"\x07", entries)))
    write("digest_file", "stale_journal",
          disk_road(0, [], image(digest_header(), b"\x01", b"\xff\x0f", entries)))
    write("digest_file", "invalid", disk_road(0, [], image(digest_header(valid=0))))
    write("digest_file", "other_cid", disk_road(0, [], image(digest_header(cid=7))))
    write("digest_file", "small_chunks",
          disk_road(0, [], image(digest_header(chunk=0x10000), b"\x05\x80", b"\x0f", entries)))


def sidecars():
    """The "sidecars" value of a disk and the bytes of its sidecar files."""
    body = bytes(range(256)) * 4
    write("sidecar_files", "two", b"\x00cbt,disk-0123456789abcdef.vmfd;replica,disk-r.vmfd\0" + body)
    write("sidecar_files", "writable_delete", b"\x0aio, d-1.vmfd ; ;\0" + body[:100])
    write("sidecar_files", "missing_create", b"\x05a,x.vmfd;B,y.vmfd\0")
    write("sidecar_files", "path_and_case", b"\x00f,/elsewhere/s.vmfd;F,t.vmfd;g,\0" + body)


def ctk_header(capacity, block_size, num_blocks, flags, body_entries, major=1):
    head = struct.pack("<IIIIQIIIII16s32sI416s", 0xF61972A2, major, 0, 512, capacity, 3, 2,
                       flags, block_size, num_blocks, bytes([0x52] + list(range(1, 16))),
                       bytes(32), 0, bytes(416))
    return head + b"".join(struct.pack("<I", i % 5) for i in range(body_entries))


def change_tracking():
    """Change-tracking files of 1024 sectors in 128-sector blocks: sound, unclean, damaged."""
    write("ctk_header", "clean", ctk_header(1024, 128, 8, 1, 8))
    write("ctk_header", "in_use", ctk_header(1024, 128, 8, 2, 8))
    write("ctk_header", "block_size_zero", ctk_header(1024, 0, 8, 1, 8))
    write("ctk_header", "short_body", ctk_header(1024, 128, 8, 1, 3))
    write("ctk_header", "version_2", ctk_header(1000, 128, 8, 1, 8, major=2))


def server_texts():
    """Texts a server sends before or beside the SOAP replies: the version document of an
    endpoint, the CEIP state document, HTTP status lines."""
    write("version_document", "zylsim", '<?xml version="1.0" encoding="UTF-8"?>\n'
          '<namespaces version="1.0">\n<namespace><name>urn:zyl</name>'
          '<version>8.0.0.1</version><priorVersions><version>8.0</version>'
          '<version>7.0</version><version>6.7.1</version></priorVersions></namespace>\n'
          '<namespace><name>urn:sso</name><version>1.0</version></namespace>\n</namespaces>\n')
    write("version_document", "no_prior", '<namespaces><namespace><version>6.5</version>'
          '<name>urn:zyl</name></namespace></namespaces>')
    write("ceip_state", "enabled", '{"value": {"ceip_enabled": true}}')
    write("ceip_state", "disabled", '{"value":{"ceip_enabled":false,"extra":[1,"\\u005b",{"a":null}]}}')
    write("ceip_state", "nested", '{"value": {"ceip_enabled": true, "x": [[[[[["]"]]]]]]}}')
    write("http_status_line", "ok", "HTTP/1.1 200 OK")
    write("http_status_line", "not_found", "HTTP/1.0 404 Not Found")
    write("http_status_line", "interim", "HTTP/2 100")
    write("http_status_line", "bad_code", "HTTP/1.1 20x Odd")


def ddb_entry(key, value):
    """A disk-stream metadata record: magic, key and value lengths with their NULs, the texts."""
    k, v = key.encode() + b"\0", value.encode() + b"\0"
    return struct.pack("<III", 0xdeadbeef, len(k), len(v)) + k + v


def disk_run(count, data=None):
    """A disk-stream run header (bit 15: data follows) and its sectors."""
    flags = 0x8000 if data is not None else 0
    return struct.pack("<IHH", 0x12345678, count | flags, 0) + (data or b"")


def delta_run(start, count, data=b""):
    """A delta-stream run header (magic, start sector, sector count) and its sectors."""
    return struct.pack("<IQQ", 0x24681357, start, count) + data


def disk_streams():
    """Payloads of fuzz/nfc_disk_stream.cpp: the first byte is the kind (0 metadata, 1 data,
    2 delta data) with option bits (0x10 zero runs may be skipped, 0x20 filters kept)."""
    terminator = bytes(12)
    write("nfc_disk_stream", "metadata", b"\x00" + ddb_entry("adapterType", "ide")
          + ddb_entry("nfcSourceCID", "1a2b3c") + ddb_entry("iofilters", "f") + terminator)
    write("nfc_disk_stream", "metadata_keys", b"\x20" + ddb_entry("nfcKeySafe", "ks")
          + ddb_entry("nfcKeyID", "42") + ddb_entry("nfcBlockTrack", "true") + terminator)
    write("nfc_disk_stream", "metadata_cut", b"\x00" + ddb_entry("tools.a", "1")[:15])
    write("nfc_disk_stream", "data", b"\x01" + disk_run(64) + disk_run(36)
          + disk_run(3, bytes(range(256)) * 6))
    write("nfc_disk_stream", "data_skip", b"\x11" + disk_run(2, b"\x5a" * 1024)
          + disk_run(64) + disk_run(10) + disk_run(1, b"\x01" * 512))
    write("nfc_disk_stream", "data_short", b"\x01" + disk_run(2, b"\x5a" * 512))
    write("nfc_disk_stream", "delta", b"\x02" + delta_run(100, 0)
          + delta_run(128, 2, b"\x3c" * 1024) + delta_run(2047, 1, bytes(range(256)) * 2))
    write("nfc_disk_stream", "delta_cut", b"\x02" + delta_run(0, 2, b"\x3c" * 700))


if __name__ == "__main__":
    soap()
    dictionaries()
    text_parsers()
    object_descriptors()
    codecs()
    nfc()
    nfc_aio()
    outside_files()
    crypto_texts()
    key_locators()
    san_disks()
    partition_tables()
    legacy_descriptors()
    parallels_images()
    encrypted_objects()
    encrypted_files()
    disk_descriptors()
    encrypted_descriptors()
    nbd_connection_strings()
    nbd_tcp_replies()
    sparse_extents()
    sparse_compressed()
    vhd_images()
    vhd_disk_reads()
    vhdx_logs()
    change_tracking()
    digests()
    sidecars()
    disk_streams()
    server_texts()
