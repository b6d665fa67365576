#!/usr/bin/env python3
"""The two peers a packaged lantora needs to start, on loopback, for the
packaging test's booted container: an OpenID provider's discovery document
(and an empty key set), and an OpenVPN 2.6 management interface that answers
the start-up commands as OpenVPN does. Accepts connections until killed.

Usage: packaging/peers.py PORTFILE   writes "<http port> <management port>"
"""
import http.server
import json
import os
import socket
import sys
import threading

GREETING = b">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
VERSION = (b"OpenVPN Version: OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL]\r\n"
           b"Management Version: 5\r\nEND\r\n")


class Discovery(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        issuer = f"http://127.0.0.1:{self.server.server_port}"
        documents = {
            "/.well-known/openid-configuration": {
                "issuer": issuer,
                "authorization_endpoint": issuer + "/authorize",
                "token_endpoint": issuer + "/token",
                "jwks_uri": issuer + "/jwks",
                "response_types_supported": ["code"],
                "subject_types_supported": ["public"],
                "id_token_signing_alg_values_supported": ["RS256"],
            },
            "/jwks": {"keys": []},
        }
        body = json.dumps(documents.get(self.path, {})).encode()
        self.send_response(200 if self.path in documents else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def management_client(conn):
    with conn:
        conn.sendall(GREETING)
        buf = b""
        while True:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                cmd = line.strip(b"\r")
                if cmd == b"version":
                    conn.sendall(VERSION)
                elif cmd == b"hold release":
                    conn.sendall(b"SUCCESS: hold release succeeded\r\n")
                else:
                    conn.sendall(b"ERROR: unknown command, enter 'help' for more options\r\n")


def main():
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Discovery)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    mgmt = socket.socket()
    mgmt.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    mgmt.bind(("127.0.0.1", 0))
    mgmt.listen(8)
    with open(sys.argv[1] + ".new", "w") as f:
        f.write(f"{web.server_port} {mgmt.getsockname()[1]}\n")
    os.rename(sys.argv[1] + ".new", sys.argv[1])
    while True:
        conn, _ = mgmt.accept()
        threading.Thread(target=management_client, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
