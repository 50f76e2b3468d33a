"""The datastore HTTP file interface: GET and PUT of "/folder/<path>?dcPath=...&dsName=...",
served from files below the folder root given on the command line."""

import os
import tempfile
import urllib.parse

PREFIX = "/folder/"


class Reply:
    def __init__(self, status, reason, body=b"", headers=None):
        self.status = status
        self.reason = reason
        self.body = body
        self.headers = list(headers or [])


def _error(status, reason, detail):
    return Reply(status, reason, (detail + "\n").encode("utf-8"),
                 [("Content-Type", "text/plain; charset=utf-8")])


def query_decodes(sim):
    """How many times the query values are URL-decoded: servers of API version 6.7 and 6.7.1
    decode them once, all others twice (so clients escape them twice)."""
    n = sim.control.settings.folder_query_decodes
    if n is not None:
        return n
    return 1 if sim.about_texts().get("apiVersion") in ("6.7", "6.7.1") else 2


def _decode(text, times):
    for _ in range(times):
        text = urllib.parse.unquote(text, errors="strict")
    return text


def _query(raw_query, times):
    values = {}
    for part in raw_query.split("&") if raw_query else ():
        name, _, value = part.partition("=")
        values[urllib.parse.unquote(name)] = _decode(value, times)
    return values


def _safe_piece(piece):
    return piece not in ("", ".", "..") and "/" not in piece and "\0" not in piece


def resolve(sim, raw_path, raw_query):
    """(file path, None) or (None, error Reply) for a request path below /folder/."""
    if sim.folder_root is None:
        return None, _error(404, "Not Found", "This server has no folder root.")
    try:
        pieces = [urllib.parse.unquote(p, errors="strict")
                  for p in raw_path[len(PREFIX):].split("/") if p != ""]
        query = _query(raw_query, query_decodes(sim))
    except UnicodeDecodeError:
        return None, _error(400, "Bad Request", "The request path is not UTF-8.")
    if not pieces or not all(_safe_piece(p) for p in pieces):
        return None, _error(400, "Bad Request", "The file path is not a path below the datastore.")
    base = sim.folder_root
    dc_path = query.get("dcPath")
    if dc_path is not None and sim.inventory.datacenter_by_path(dc_path) is None:
        return None, _error(404, "Not Found", "No datacenter has the path %s." % dc_path)
    ds_name = query.get("dsName")
    if ds_name is not None:
        if not _safe_piece(ds_name):
            return None, _error(400, "Bad Request", "The datastore name is not valid.")
        base = os.path.join(base, ds_name)
        if not os.path.isdir(base):
            return None, _error(404, "Not Found", "No datastore is named %s." % ds_name)
    path = os.path.join(base, *pieces)
    # A symbolic link below the root must not lead out of it.
    root = os.path.realpath(sim.folder_root)
    if os.path.commonpath([root, os.path.realpath(path)]) != root:
        return None, _error(400, "Bad Request", "The file path leaves the datastore.")
    return path, None


def get(sim, raw_path, raw_query):
    path, err = resolve(sim, raw_path, raw_query)
    if err:
        return err
    try:
        with open(path, "rb") as f:
            data = f.read()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return _error(404, "Not Found", "No such file.")
    return _with_cookie(sim, Reply(200, "OK", data,
                                   [("Content-Type", "application/octet-stream")]))


def put(sim, raw_path, raw_query, body):
    path, err = resolve(sim, raw_path, raw_query)
    if err:
        return err
    directory = os.path.dirname(path)
    if not os.path.isdir(directory):
        return _error(404, "Not Found", "The folder of the file does not exist.")
    if os.path.isdir(path):
        return _error(409, "Conflict", "The path names a folder.")
    existed = os.path.exists(path)
    # Write a temporary beside the file and rename it over, so a reader never sees half a file.
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".zylsim-put-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(body)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    if existed:
        return _with_cookie(sim, Reply(200, "OK"))
    return _with_cookie(sim, Reply(201, "Created"))


def _with_cookie(sim, reply):
    cookie = sim.control.settings.folder_set_cookie
    if cookie:
        reply.headers.append(("Set-Cookie", cookie))
    return reply
