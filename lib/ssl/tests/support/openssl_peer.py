#!/usr/bin/env python3
"""A TLS test server: `openssl s_server` on a free loopback port.

Follows the test-server contract of tools/testsupport/server_process.h: prints
"LISTENING <port>" once s_server accepts connections, and ends s_server and itself when its
own standard input reaches end of file.

After each handshake (s_server's "CIPHER is" line) it can send a line of text to the client
(--send) and ask for a renegotiation (--renegotiate, s_server's "r" command). Everything
s_server prints goes to --log, for the test to read.
"""
import argparse
import re
import subprocess
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--protocol", default="-tls1_2", help="s_server flag, e.g. -tls1_3")
    parser.add_argument("--send", help="a line sent to the client after each handshake")
    parser.add_argument("--renegotiate", action="store_true")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    command = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", args.cert,
               "-key", args.key, args.protocol]
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, bufsize=0)
    ready = threading.Event()
    log = open(args.log, "w", buffering=1)

    def pump():
        for raw in iter(server.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            log.write(line)
            match = re.match(r"ACCEPT 127\.0\.0\.1:(\d+)", line)
            if match and not ready.is_set():
                print("LISTENING %s" % match.group(1), flush=True)
                ready.set()
            if line.startswith("CIPHER is"):
                commands = b""
                if args.send is not None:
                    commands += args.send.encode() + b"\n"
                if args.renegotiate:
                    commands += b"r\n"
                if commands:
                    try:
                        server.stdin.write(commands)
                        server.stdin.flush()
                    except OSError:
                        pass
        ready.set()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    ready.wait(30)
    if server.poll() is not None:
        sys.exit("s_server ended before it listened; see " + args.log)

    try:
        sys.stdin.read()
    finally:
        server.terminate()
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        reader.join(5)
        log.close()


if __name__ == "__main__":
    main()
