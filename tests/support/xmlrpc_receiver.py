#!/usr/bin/env python3
"""A stand-in print-management server for tests: Python's own XML-RPC server, so calls are
checked by a parser nobody here wrote.

    xmlrpc_receiver.py --log CALLS [--port-file FILE] [--port N] [--reply MODE] [--error TEXT]
                       [--reply-file FILE] [--host ADDRESS] [--cert FILE --key FILE]
                       [--server-names FILE] [--named NAME --named-cert FILE --named-key FILE]

Listens on 127.0.0.1 (or --host: an IPv6 address listens on IPv6 only; port 0 unless
--port), over TLS with the certificate chain and key of --cert and --key, and serves
"cups-event.jobEvent", "cups-event.printerEvent" and "cups-event.serverEvent" at /xmlrpc, and
appends one JSON line per call to CALLS, flushed at once:

    {"method": "cups-event.serverEvent", "params": [["string", "id"], ["int", "42"], ...]}

Each parameter is [type, text]: type is what the XML-RPC value arrived as (string, int,
boolean, double, dateTime, base64, array, struct, nil), text its value as text (arrays and
structs as JSON of their tagged members). Once listening it prints "PORT <n>" on stdout and,
with --port-file, writes the number to FILE (renamed into place, so a reader never sees half).

--reply chooses the answer: ok ({"rc": 0}, the default), fault, rc-error ({"rc": 2, "error":
TEXT}), rc-noerror ({"rc": 2}), no-rc ({}), not-struct (the int 7), rc-not-int ({"rc": "0"}),
error-not-string ({"rc": 2, "error": 5}), or hang: the request is read, nothing is answered
and nothing recorded while the mode stays hang (at most two minutes), then the connection is
closed; as the server is single-threaded, later connections wait in its backlog. With --reply-file the mode is read from FILE on
every call when it exists and is not empty, so a test can switch it without a restart.

Over TLS, --server-names appends to FILE one line per handshake with the name the client
sent as SNI (an empty line when it sent none); with --named, a client that sends NAME is shown
the certificate of --named-cert and --named-key instead, as a server of several names does.

Modes for a server that misbehaves in the ways a queue must ride out: http-NNN answers HTTP
status NNN (say 503, as a proxy in front of a restarting server does) and records nothing;
late-S records the call and answers it as ok after S seconds; drop-job-N records every call
and closes the connection without an answer on the job events of job N, answering the others
as ok. For one event the server will not take while it takes the rest, http-NNN-job-N answers HTTP
NNN to the job events of job N and records nothing of them; every other call is recorded and
answered as ok (a method it does not serve, such as system.listMethods, with a fault).
"""

import argparse
import base64
import datetime
import json
import os
import socket
import ssl
import sys
import time
from xmlrpc.client import Fault, dumps, loads
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

METHODS = ("cups-event.jobEvent", "cups-event.printerEvent", "cups-event.serverEvent")


def tagged(value):
    # bool first: it is a subclass of int.
    if isinstance(value, bool):
        return ["boolean", "1" if value else "0"]
    if isinstance(value, int):
        return ["int", str(value)]
    if isinstance(value, float):
        return ["double", repr(value)]
    if isinstance(value, str):
        return ["string", value]
    if isinstance(value, datetime.datetime):
        return ["dateTime", value.strftime("%Y%m%dT%H:%M:%S")]
    if isinstance(value, (bytes, bytearray)):
        return ["base64", base64.b64encode(bytes(value)).decode("ascii")]
    if isinstance(value, list):
        return ["array", json.dumps([tagged(v) for v in value])]
    if isinstance(value, dict):
        return ["struct", json.dumps({k: tagged(v) for k, v in value.items()})]
    if value is None:
        return ["nil", ""]
    return [type(value).__name__, repr(value)]


class Receiver:
    def __init__(self, log, reply, error, reply_file):
        self.log = log
        self.reply = reply
        self.error = error
        self.reply_file = reply_file

    def mode(self):
        if self.reply_file:
            try:
                with open(self.reply_file, encoding="utf-8") as f:
                    mode = f.read().strip()
                if mode:
                    return mode
            except FileNotFoundError:
                pass
        return self.reply

    def answer(self):
        mode = self.mode()
        if mode == "ok":
            return {"rc": 0}
        if mode == "fault":
            raise Fault(4, "event refused")
        if mode == "rc-error":
            return {"rc": 2, "error": self.error}
        if mode == "rc-noerror":
            return {"rc": 2}
        if mode == "no-rc":
            return {}
        if mode == "not-struct":
            return 7
        if mode == "rc-not-int":
            return {"rc": "0"}
        if mode == "error-not-string":
            return {"rc": 2, "error": 5}
        raise Fault(1, "receiver: unknown reply mode " + mode)

    def record(self, method, params):
        record = {"method": method, "params": [tagged(p) for p in params]}
        self.log.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.log.flush()

    def call(self, method, params):
        self.record(method, params)
        mode = self.mode()
        if mode.startswith("late-"):
            time.sleep(float(mode[5:]))
            return {"rc": 0}
        return self.answer()


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc",)
    receiver = None

    def do_POST(self):
        mode = self.receiver.mode() if self.receiver is not None else "ok"
        if mode.startswith("http-") and "-job-" in mode:
            data = self.rfile.read(int(self.headers.get("content-length", 0)))
            params, method = loads(data, use_builtin_types=True)
            job = mode[mode.index("-job-") + 5:]
            if method == "cups-event.jobEvent" and len(params) > 3 and str(params[3]) == job:
                body = b"not this one\n"
                self.send_response(int(mode[5:mode.index("-job-")]))
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if method in METHODS:
                self.receiver.record(method, params)
                response = dumps(({"rc": 0},), methodresponse=True)
            else:
                response = dumps(Fault(1, "no such method " + method), methodresponse=True)
            response = response.encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(response)))
            self.end_headers()
            self.wfile.write(response)
            return
        if mode.startswith("http-"):
            self.rfile.read(int(self.headers.get("content-length", 0)))
            body = b"not now\n"
            self.send_response(int(mode[5:]))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if mode.startswith("drop-job-"):
            data = self.rfile.read(int(self.headers.get("content-length", 0)))
            params, method = loads(data, use_builtin_types=True)
            if method == "cups-event.jobEvent" and len(params) > 3 and str(params[3]) == mode[9:]:
                self.receiver.record(method, params)
                self.close_connection = True
                return
            self.receiver.record(method, params)
            response = dumps(({"rc": 0},), methodresponse=True).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(response)))
            self.end_headers()
            self.wfile.write(response)
            return
        if mode == "hang":
            self.rfile.read(int(self.headers.get("content-length", 0)))
            deadline = time.monotonic() + 120
            while self.receiver.mode() == "hang" and time.monotonic() < deadline:
                time.sleep(0.05)
            self.close_connection = True
            return
        super().do_POST()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--reply", default="ok")
    parser.add_argument("--error", default="no such printer")
    parser.add_argument("--reply-file")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--server-names")
    parser.add_argument("--named")
    parser.add_argument("--named-cert")
    parser.add_argument("--named-key")
    args = parser.parse_args()

    log = open(args.log, "a", encoding="utf-8")
    receiver = Receiver(log, args.reply, args.error, args.reply_file)
    Handler.receiver = receiver
    six = ":" in args.host

    class Server(SimpleXMLRPCServer):
        address_family = socket.AF_INET6 if six else socket.AF_INET

        def server_bind(self):
            if six:
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            super().server_bind()

        def handle_error(self, request, client_address):
            # A client that turns the certificate down ends its handshake: nothing to report.
            pass

    server = Server((args.host, args.port), requestHandler=Handler,
                    logRequests=False, allow_none=True, use_builtin_types=True)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        named = None
        if args.named:
            named = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            named.load_cert_chain(args.named_cert, args.named_key)
        names = open(args.server_names, "a", encoding="utf-8") if args.server_names else None

        def server_name(connection, name, _context):
            if names is not None:
                names.write((name or "") + "\n")
                names.flush()
            if named is not None and name == args.named:
                connection.context = named

        context.sni_callback = server_name
        server.socket = context.wrap_socket(server.socket, server_side=True)
    for name in METHODS:
        server.register_function(lambda *params, _name=name: receiver.call(_name, params), name)

    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
    print("PORT %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
