"""The request log: one JSON object per line and request, written before the reply is sent so
that a test that has its reply can read the line. Passwords, tokens and cookie values are
never written; only whether the session cookie was present."""

import json
import threading

from .values import format_datetime, utcnow


class RequestLog:
    def __init__(self, path):
        self._lock = threading.Lock()
        # Truncated at start: one run of the simulator, one log.
        self._file = open(path, "w", encoding="utf-8")

    def write(self, entry):
        line = json.dumps(dict({"time": format_datetime(utcnow())}, **entry), sort_keys=False)
        with self._lock:
            if self._file.closed:
                return
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            self._file.close()
