#!/usr/bin/env python3
"""A small sample print-management receiver: accepts the notifier's three XML-RPC methods at
/xmlrpc and prints every call readably.

    sample-receiver.py [--port N] [--port-file FILE]

Listens on 127.0.0.1 (port 0 picks a free one; the port is printed and, with --port-file,
written to FILE). Subscribe a scheduler to quorvane://127.0.0.1:PORT and its events show up
here, one line per call. A call with the wrong number or types of parameters is answered with
rc 1 and an "error" text, the way a real server would refuse it.

When QUORVANE_EXPECT_API_ID and QUORVANE_EXPECT_API_KEY are set (in the environment, so the
key stays off command lines), calls that present other credentials are refused the same way.
The key itself is never printed.
"""

import argparse
import hmac
import os
import sys
import time
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer

JOB_STATES = {3: "pending", 4: "pending-held", 5: "processing", 6: "processing-stopped",
              7: "canceled",
              8: "aborted", 9: "completed"}
PRINTER_STATES = {3: "idle", 4: "processing", 5: "stopped"}

# Parameter names and types of each method; the first two identify the notifier.
SIGNATURES = {
    "cups-event.jobEvent": [("apiId", str), ("apiKey", str), ("event", str), ("jobId", int),
                            ("jobName", str), ("jobState", int), ("creationTime", int),
                            ("completedTime", int), ("printerName", str),
                            ("printerState", int)],
    "cups-event.printerEvent": [("apiId", str), ("apiKey", str), ("event", str),
                                ("printerName", str), ("printerState", int)],
    "cups-event.serverEvent": [("apiId", str), ("apiKey", str), ("event", str)],
}


def shown(name, value):
    if name in ("creationTime", "completedTime"):
        return time.strftime("%H:%M:%S", time.localtime(value)) if value else "-"
    if name == "jobState":
        return "%d(%s)" % (value, JOB_STATES.get(value, "?"))
    if name == "printerState":
        return "%d(%s)" % (value, PRINTER_STATES.get(value, "?"))
    if isinstance(value, str):
        return '"%s"' % value
    return str(value)


EXPECTED_ID = os.environ.get("QUORVANE_EXPECT_API_ID")
EXPECTED_KEY = os.environ.get("QUORVANE_EXPECT_API_KEY")


def credentials_match(api_id, api_key):
    if EXPECTED_ID is not None and api_id != EXPECTED_ID:
        return False
    if EXPECTED_KEY is not None and not hmac.compare_digest(api_key.encode(),
                                                            EXPECTED_KEY.encode()):
        return False
    return True


def make_handler(method, credentials):
    signature = SIGNATURES[method]

    def handle(*params):
        stamp = time.strftime("%H:%M:%S")
        if len(params) != len(signature):
            print("%s %s refused: %d parameters, expected %d"
                  % (stamp, method, len(params), len(signature)), flush=True)
            return {"rc": 1, "error": "expected %d parameters" % len(signature)}
        for (name, kind), value in zip(signature, params):
            if type(value) is not kind:
                print("%s %s refused: %s is not %s" % (stamp, method, name, kind.__name__),
                      flush=True)
                return {"rc": 1, "error": "%s must be %s" % (name, kind.__name__)}
        if not credentials_match(params[0], params[1]):
            print("%s %s refused: unknown notifier credentials" % (stamp, method), flush=True)
            return {"rc": 1, "error": "unknown notifier"}
        # The id is the same on every call: show it once.
        if credentials != [params[0]]:
            credentials[:] = [params[0]]
            print("%s notifier identifies as apiId \"%s\" (%s)"
                  % (stamp, params[0], "key checked" if EXPECTED_KEY is not None
                     else "key not checked"), flush=True)
        fields = ["%s=%s" % (name, shown(name, value))
                  for (name, _), value in zip(signature[3:], params[3:])]
        print("%s %-23s %-22s %s" % (stamp, method, params[2], " ".join(fields)), flush=True)
        return {"rc": 0}

    return handle


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc",)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()

    server = SimpleXMLRPCServer(("127.0.0.1", args.port), requestHandler=Handler,
                                logRequests=False)
    credentials = []
    for method in SIGNATURES:
        server.register_function(make_handler(method, credentials), method)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w", encoding="ascii") as f:
            f.write("%d\n" % port)
        os.rename(args.port_file + ".tmp", args.port_file)
    print("sample receiver listening on 127.0.0.1:%d/xmlrpc" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
