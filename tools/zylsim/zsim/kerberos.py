"""A real GSSAPI acceptor for LoginBySSPI, used only when the simulator is given a keytab.

The simulator itself needs nothing beyond the standard library; this module imports the
python3-gssapi binding when it is made, so a run without --keytab never needs it. The
Kerberos configuration, the replay cache directory and the clock skew come from the
environment as for any GSSAPI program (KRB5_CONFIG, KRB5RCACHEDIR); the keytab is named
here, so nothing else in the environment can hand the acceptor another key.

An exchange is one acceptor context. A token that starts with the initial-context framing of
GSSAPI (tag 0x60) begins a new exchange; any other token continues the pending one, which
exists only while the last answer was a challenge. The replay cache of the library refuses an
authenticator it has seen before, so a token sent twice fails the second time.
"""


class AcceptorError(Exception):
    """The token was refused; the text is the library's own."""


class KerberosAcceptor:
    def __init__(self, keytab):
        import gssapi  # here, not at the top: only a run with a keytab needs the binding

        self._gssapi = gssapi
        # Reading the keytab at start makes a bad path fail the start, not the first login.
        try:
            self._credentials = gssapi.Credentials(usage="accept",
                                                   store={"keytab": "FILE:" + keytab})
        except gssapi.exceptions.GSSError as e:
            raise AcceptorError(e.gen_message()) from None
        self._pending = None

    def reset(self):
        self._pending = None

    def step(self, token):
        """(True, initiator name) once the context is complete, (False, token to send back)
        when the exchange needs another round. Raises AcceptorError for a refused token."""
        context = self._pending if self._pending is not None and token[:1] != b"\x60" else None
        self._pending = None
        if context is None:
            context = self._gssapi.SecurityContext(usage="accept", creds=self._credentials)
        # A refusal may come with a reject token for the peer: the binding then keeps the
        # error and raises it on the next look at the context, not from the step.
        try:
            output = context.step(token)
            if context.complete:
                return True, str(context.initiator_name)
        except self._gssapi.exceptions.GSSError as e:
            raise AcceptorError(e.gen_message()) from None
        self._pending = context
        return False, output or b""
