import os
import unittest
import urllib.parse

from simtest import PASSWORD, USER, SimTestCase

DESCRIPTOR = b'# Disk DescriptorFile\nversion=1\nddb.uuid = "60 00"\n'


def esc(text, times=1):
    for _ in range(times):
        text = urllib.parse.quote(text, safe="")
    return text


def folder_path(path, dc="DC1", ds="ds1", times=2):
    return "/folder/%s?dcPath=%s&dsName=%s" % ("/".join(esc(p) for p in path.split("/")),
                                               esc(dc, times), esc(ds, times))


class FolderTest(SimTestCase):
    folder_files = {"ds1/web01/web01.tvdk": DESCRIPTOR, "ds1/web01/empty.tvdk": b"",
                    "ds1/web 01/a%b.tvdk": b"odd", "my ds/x.tvdk": b"x"}
    inventory = {"users": [{"name": USER, "password": PASSWORD}], "rootFolder": {"children": [
        {"kind": "folder", "name": "Eu rope", "children": [{"kind": "datacenter", "name": "DC 2"}]},
        {"kind": "datacenter", "name": "DC1"}]}}

    def setUp(self):
        super().setUp()
        self.sim.login()

    def get(self, path, cookie=True):
        headers = {}
        if cookie and self.sim.cookie:
            headers["Cookie"] = "tarnex_soap_session=%s" % self.sim.cookie
        return self.sim.request("GET", path, headers=headers)

    def put(self, path, body):
        return self.sim.request("PUT", path, body,
                                {"Cookie": "tarnex_soap_session=%s" % self.sim.cookie})

    def test_get_returns_the_file(self):
        cases = ((folder_path("web01/web01.tvdk"), DESCRIPTOR),
                 (folder_path("web01/empty.tvdk"), b""),
                 (folder_path("web 01/a%b.tvdk"), b"odd"),
                 (folder_path("x.tvdk", ds="my ds"), b"x"),
                 (folder_path("x.tvdk", dc="Eu rope/DC 2", ds="my ds"), b"x"))
        for path, body in cases:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual((r.status, r.reason, r.body), (200, "OK", body))
                self.assertEqual(r.header_all("Set-Cookie"), [])

    def test_missing_files_get_404_not_found(self):
        for path in (folder_path("web01/nope.tvdk"), folder_path("x.tvdk", ds="nods"),
                     folder_path("web01/web01.tvdk", dc="DC9"), folder_path("web01")):
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual((r.status, r.reason), (404, "Not Found"))

    def test_paths_that_leave_the_datastore_are_refused(self):
        for path in ("/folder/web01/%2E%2E/%2E%2E/x?dsName=ds1", "/folder/a%2Fb?dsName=ds1",
                     "/folder/x.tvdk?dsName=..", "/folder/"):
            with self.subTest(path=path):
                self.assertEqual(self.get(path).status, 400)

    def test_a_session_is_required(self):
        r = self.get(folder_path("web01/web01.tvdk"), cookie=False)
        self.assertEqual(r.status, 401)

    def test_put_creates_then_replaces(self):
        path = folder_path("web01/new.tvdk")
        r = self.put(path, b"first")
        self.assertEqual((r.status, r.reason), (201, "Created"))
        r = self.put(path, b"second")
        self.assertEqual((r.status, r.reason), (200, "OK"))
        self.assertEqual(self.get(path).body, b"second")
        with open(os.path.join(self.folder_root, "ds1", "web01", "new.tvdk"), "rb") as f:
            self.assertEqual(f.read(), b"second")
        self.assertEqual(self.put(folder_path("nodir/new.tvdk"), b"x").status, 404)
        self.assertEqual([n for n in os.listdir(os.path.join(self.folder_root, "ds1", "web01"))
                          if n.startswith(".")], [])

    def test_put_with_chunked_body(self):
        conn = self.sim.connection()
        try:
            conn.putrequest("PUT", folder_path("web01/chunked.tvdk"))
            conn.putheader("Cookie", "tarnex_soap_session=%s" % self.sim.cookie)
            conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            for piece in (b"abc", b"defgh"):
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.send(b"0\r\n\r\n")
            self.assertEqual(conn.getresponse().status, 201)
        finally:
            conn.close()
        self.assertEqual(self.get(folder_path("web01/chunked.tvdk")).body, b"abcdefgh")

    def test_scripted_set_cookie(self):
        self.sim.control("config", {"folderSetCookie": "zylsim_file=1; Path=/"})
        r = self.get(folder_path("web01/web01.tvdk"))
        self.assertEqual(r.header_all("Set-Cookie"), ["zylsim_file=1; Path=/"])

    def test_query_decoding_follows_the_api_version(self):
        # Twice-escaped names are right for most servers; 6.7 servers decode only once, so
        # there the twice-escaped name is wrong and the once-escaped one right.
        twice = folder_path("x.tvdk", ds="my ds", times=2)
        once = folder_path("x.tvdk", ds="my ds", times=1)
        self.assertEqual(self.get(twice).status, 200)
        self.sim.control("config", {"about": {"apiVersion": "6.7"}})
        self.assertEqual(self.get(twice).status, 404)
        self.assertEqual(self.get(once).status, 200)
        self.sim.control("config", {"folderQueryDecodes": 2})
        self.assertEqual(self.get(twice).status, 200)


class NoFolderRootTest(SimTestCase):
    def test_without_a_folder_root_every_file_is_missing(self):
        self.sim.login()
        r = self.sim.request("GET", folder_path("a.tvdk"),
                             headers={"Cookie": "tarnex_soap_session=%s" % self.sim.cookie})
        self.assertEqual((r.status, r.reason), (404, "Not Found"))


if __name__ == "__main__":
    unittest.main()
