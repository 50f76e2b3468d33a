#!/usr/bin/env python3
"""zylsim: a management-server simulator for the tests of GrixZylAccess.

Serves SOAP over HTTPS on 127.0.0.1 as docs/wire.md describes, from an inventory fixture, with
scripted faults, dropped connections and delays. See README.md beside this file.
"""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zsim import inventory as inventory_mod  # noqa: E402
from zsim.control import ControlError  # noqa: E402
from zsim.kerberos import AcceptorError, KerberosAcceptor  # noqa: E402
from zsim.lookup import certificate_base64  # noqa: E402
from zsim.reqlog import RequestLog  # noqa: E402
from zsim.server import SimServer, make_tls_context  # noqa: E402
from zsim.service import Simulator  # noqa: E402

DEMO_INVENTORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inventory", "demo.json")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="zylsim", description=__doc__.strip().splitlines()[0])
    p.add_argument("--port", type=int, default=0,
                   help="TCP port on 127.0.0.1; 0 picks a free one (default)")
    p.add_argument("--cert", required=True, help="PEM certificate (chain) of the server")
    p.add_argument("--key", help="PEM private key (default: inside --cert)")
    p.add_argument("--inventory", default=DEMO_INVENTORY,
                   help="inventory fixture (JSON); default: the bundled demo inventory")
    p.add_argument("--folder-root", help="directory served by /folder/ (one folder per datastore)")
    p.add_argument("--log", help="request log file (JSON lines), truncated at start")
    p.add_argument("--control-file",
                   help="control document (JSON), re-read whenever it changes")
    p.add_argument("--keytab",
                   help="Kerberos keytab: LoginBySSPI tokens go to a real GSSAPI acceptor "
                        "(needs python3-gssapi)")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input reaches its end (for test harnesses)")
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port must be 0 to 65535")
    if args.folder_root is not None and not os.path.isdir(args.folder_root):
        p.error("--folder-root %s is not a directory" % args.folder_root)
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        inv = inventory_mod.load_file(args.inventory)
    except inventory_mod.InventoryError as e:
        print("zylsim: inventory: %s" % e, file=sys.stderr)
        return 2
    try:
        tls = make_tls_context(args.cert, args.key)
    except (OSError, ValueError) as e:
        print("zylsim: cannot load the certificate or key: %s" % e, file=sys.stderr)
        return 2
    acceptor = None
    if args.keytab is not None:
        try:
            acceptor = KerberosAcceptor(args.keytab)
        except ImportError:
            print("zylsim: --keytab needs the python3-gssapi module", file=sys.stderr)
            return 2
        except AcceptorError as e:
            print("zylsim: cannot use the keytab %s: %s" % (args.keytab, e), file=sys.stderr)
            return 2
    log = RequestLog(args.log) if args.log else None
    try:
        sim = Simulator(inv, folder_root=args.folder_root, control_file=args.control_file,
                        log=log, acceptor=acceptor)
    except ControlError as e:
        print(str(e), file=sys.stderr)
        return 2
    try:
        server = SimServer(args.port, sim, tls)
    except OSError as e:
        print("zylsim: cannot listen on port %d: %s" % (args.port, e), file=sys.stderr)
        return 2

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch_stdin():
            # A harness that dies without stopping us closes our input: go with it.
            while sys.stdin.buffer.read(4096):
                pass
            stop(None, None)
        threading.Thread(target=watch_stdin, daemon=True).start()
    sim.base_url = "https://127.0.0.1:%d" % server.server_address[1]
    try:
        sim.certificate_text = certificate_base64(args.cert)
    except (OSError, ValueError):
        sim.certificate_text = ""
    print("LISTENING %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if log is not None:
            log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
