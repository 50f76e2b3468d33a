import base64
import hashlib
import unittest

from simtest import NS, PASSWORD, USER, SimTestCase, session_cookie

SM = ("SessionManager", "SessionManager")
INVALID_LOGIN = "Cannot complete login due to an incorrect user name or password."


def sspi(sim, token=b"client-token-1", cookie=True):
    return sim.soap("LoginBySSPI", *SM, "<base64Token>%s</base64Token><locale></locale>"
                    % base64.b64encode(token).decode(), cookie=cookie)


class LoginTest(SimTestCase):
    def test_login_sets_the_session_cookie_and_returns_the_user_session(self):
        r = self.sim.login()
        self.assertEqual(r.status, 200)
        cookie_line = [c for c in r.header_all("Set-Cookie")
                       if c.startswith("tarnex_soap_session=")]
        self.assertEqual(len(cookie_line), 1)
        self.assertIn("Path=/", cookie_line[0])
        us = r.returnval()
        self.assertEqual(us.get("{http://www.w3.org/2001/XMLSchema-instance}type"), "UserSession")
        self.assertEqual(us.findtext("z:userName", namespaces=NS), USER)
        self.assertEqual(us.findtext("z:fullName", namespaces=NS), "Administrator")
        self.assertEqual(us.findtext("z:extensionSession", namespaces=NS), "false")
        self.assertTrue(us.findtext("z:key", namespaces=NS))
        # The session works for calls that need one.
        self.assertEqual(self.sim.soap("CurrentTime", "ServiceInstance", "ServiceInstance").status,
                         200)

    def test_wrong_credentials_give_invalid_login(self):
        for user, password in ((USER, "wrong"), ("nobody@zyl.local", PASSWORD), (USER, "")):
            with self.subTest(user=user, password=password):
                r = self.sim.login(user, password)
                self.assertFault(r, "InvalidLogin", INVALID_LOGIN)
                self.assertEqual(session_cookie(r), None)

    def test_missing_argument_is_an_invalid_request(self):
        r = self.sim.soap("Login", *SM, "<userName>%s</userName>" % USER)
        self.assertFault(r, "InvalidRequest")

    def test_calls_without_a_valid_cookie_are_not_authenticated(self):
        for cookie in (None, "tarnex_soap_session=0123456789abcdef", "other=1"):
            with self.subTest(cookie=cookie):
                r = self.sim.soap("CurrentTime", "ServiceInstance", "ServiceInstance",
                                  cookie=cookie)
                detail = self.assertFault(r, "NotAuthenticated")
                obj = detail.find("z:object", NS)
                self.assertEqual((obj.get("type"), obj.text), ("ServiceInstance", "ServiceInstance"))
        # The service content needs no session.
        r = self.sim.soap("RetrieveServiceContent", "ServiceInstance", "ServiceInstance",
                          cookie=None)
        self.assertEqual(r.status, 200)

    def test_cookie_is_accepted_in_the_forms_cookie_stores_send(self):
        self.sim.login()
        value = self.sim.cookie
        for header in ('tarnex_soap_session="%s"' % value,
                       "tarnex_soap_session=%s;$Path=/" % value,
                       "$Version=1; a=b; tarnex_soap_session=%s" % value):
            with self.subTest(header=header):
                r = self.sim.soap("CurrentTime", "ServiceInstance", "ServiceInstance",
                                  cookie=header)
                self.assertEqual(r.status, 200)

    def test_logout_ends_the_session(self):
        self.sim.login()
        r = self.sim.soap("Logout", *SM)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.returnvals(), [])
        r = self.sim.soap("CurrentTime", "ServiceInstance", "ServiceInstance")
        self.assertFault(r, "NotAuthenticated")
        # A second Logout with the dead cookie is refused, not silently accepted.
        self.assertFault(self.sim.soap("Logout", *SM), "NotAuthenticated")

    def test_session_is_active_and_current_session(self):
        key = self.sim.login().returnval().findtext("z:key", namespaces=NS)
        cases = ((key, USER, "true"), (key, "backup@zyl.local", "false"), ("no-such-key", USER,
                                                                            "false"))
        for session_id, user, expected in cases:
            with self.subTest(session_id=session_id, user=user):
                r = self.sim.soap("SessionIsActive", *SM, "<sessionID>%s</sessionID>"
                                  "<userName>%s</userName>" % (session_id, user))
                self.assertEqual(r.returnval().text, expected)
        r = self.sim.soap("RetrievePropertiesEx", "PropertyCollector", "propertyCollector",
                          "<specSet><propSet><type>SessionManager</type>"
                          "<pathSet>currentSession</pathSet></propSet><objectSet>"
                          '<obj type="SessionManager">SessionManager</obj></objectSet></specSet>'
                          "<options/>")
        val = r.returnval().find("z:objects/z:propSet/z:val", NS)
        self.assertEqual(val.get("{http://www.w3.org/2001/XMLSchema-instance}type"), "UserSession")
        self.assertEqual(val.findtext("z:key", namespaces=NS), key)

    def test_impersonate_user_changes_the_session_user(self):
        self.sim.login()
        r = self.sim.soap("ImpersonateUser", *SM,
                          "<userName>backup@zyl.local</userName><locale>de</locale>")
        self.assertEqual(r.returnval().findtext("z:userName", namespaces=NS), "backup@zyl.local")
        self.assertEqual(r.returnval().findtext("z:locale", namespaces=NS), "de")
        r = self.sim.soap("ImpersonateUser", *SM, "<userName>nobody</userName>")
        self.assertFault(r, "InvalidLogin")

    def test_extension_login(self):
        r = self.sim.soap("LoginExtensionByCertificate", *SM,
                          "<extensionKey>com.grix.backup</extensionKey><locale>en</locale>")
        self.assertEqual(r.status, 200)
        self.assertTrue(session_cookie(r))
        self.assertEqual(r.returnval().findtext("z:extensionSession", namespaces=NS), "true")
        r = self.sim.soap("LoginExtensionByCertificate", *SM,
                          "<extensionKey>com.unknown</extensionKey>")
        self.assertFault(r, "InvalidLogin")

    def test_expired_sessions_need_a_new_login(self):
        self.sim.login()
        self.assertEqual(self.sim.control("sessions/expire", {})[0], 200)
        r = self.sim.soap("CurrentTime", "ServiceInstance", "ServiceInstance")
        self.assertFault(r, "NotAuthenticated")


class SspiTest(SimTestCase):
    def test_challenges_are_sent_the_configured_number_of_times(self):
        for challenges in (0, 1, 2, 3):
            with self.subTest(challenges=challenges):
                self.sim.control("reset", {})
                self.sim.control("config", {"sspiChallenges": challenges})
                received = []
                for attempt in range(challenges):
                    r = sspi(self.sim, b"token-%d" % attempt)
                    detail = self.assertFault(r, "SSPIChallenge")
                    received.append(base64.b64decode(detail.findtext("z:base64Token",
                                                                     namespaces=NS)))
                r = sspi(self.sim, b"token-final")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.returnval().findtext("z:userName", namespaces=NS),
                                 "ZYL\\backup")
                self.assertTrue(session_cookie(r))
                self.assertEqual(len(set(received)), challenges)
                _, state = self.sim.control("state")
                self.assertEqual(state["sspi"]["challengesIssued"], 0)
                self.assertEqual(state["sspi"]["tokens"][-1],
                                 {"length": 11, "sha256": hashlib.sha256(b"token-final")
                                  .hexdigest()})

    def test_bad_tokens_are_refused(self):
        for text in ("", "not base64!"):
            with self.subTest(text=text):
                r = self.sim.soap("LoginBySSPI", *SM, "<base64Token>%s</base64Token>" % text)
                self.assertFault(r, "InvalidLogin")


if __name__ == "__main__":
    unittest.main()
