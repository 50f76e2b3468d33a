"""Server sessions and the session cookie."""

import secrets
import uuid

from .values import DataObject, utcnow

COOKIE_NAME = "tarnex_soap_session"


class Session:
    def __init__(self, cookie, user, full_name, extension, ip, user_agent, locale):
        self.cookie = cookie                  # the secret the client presents
        self.key = str(uuid.uuid4())          # the public session key (UserSession.key)
        self.user = user
        self.full_name = full_name
        self.extension = extension
        self.ip = ip
        self.user_agent = user_agent
        self.locale = locale or "en"
        self.login_time = utcnow()
        self.last_active = self.login_time
        self.calls = 0

    def user_session(self):
        return DataObject("UserSession", {
            "key": self.key, "userName": self.user, "fullName": self.full_name,
            "loginTime": self.login_time, "lastActiveTime": self.last_active,
            "locale": self.locale, "messageLocale": self.locale,
            "extensionSession": self.extension, "ipAddress": self.ip,
            "userAgent": self.user_agent})

    def state(self):
        # What the control interface shows: never the cookie, which is the session's secret.
        return {"key": self.key, "userName": self.user, "extensionSession": self.extension,
                "calls": self.calls}


class SessionStore:
    def __init__(self):
        self._by_cookie = {}

    def create(self, user, full_name, extension, ip, user_agent, locale):
        cookie = secrets.token_hex(20)
        s = Session(cookie, user, full_name, extension, ip, user_agent, locale)
        self._by_cookie[cookie] = s
        return s

    def get(self, cookie):
        return self._by_cookie.get(cookie) if cookie else None

    def remove(self, session):
        self._by_cookie.pop(session.cookie, None)

    def clear(self):
        self._by_cookie.clear()

    def all(self):
        return list(self._by_cookie.values())


def set_cookie_header(session):
    return "%s=%s; Path=/; HttpOnly; Secure" % (COOKIE_NAME, session.cookie)


def cookie_value(headers):
    """The session cookie of a request, or None. Accepts the plain form, a quoted value, and
    the RFC 2109 form with "$Path" attributes that some cookie stores send back."""
    for header in headers.get_all("Cookie") or []:
        for part in header.replace(",", ";").split(";"):
            name, sep, value = part.strip().partition("=")
            if not sep or name.startswith("$"):
                continue
            if name == COOKIE_NAME:
                value = value.strip()
                if len(value) >= 2 and value[0] == value[-1] == '"':
                    value = value[1:-1]
                return value
    return None
