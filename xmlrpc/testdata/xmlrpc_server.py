#!/usr/bin/env python3
"""An XML-RPC peer for the client tests: Python's own server at /xmlrpc with the notifier's
three methods. Prints the port on the first line of stdout, then one line per call with the
repr of the method name and its parameters, so a test sees types and values as this peer
parsed them. A first parameter of "fault" makes a method answer with a fault."""

import sys
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer
from xmlrpc.client import Fault


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xmlrpc",)

    def log_message(self, *args):
        pass


def method(name):
    def call(*params):
        print(repr((name, params)), flush=True)
        if params and params[0] == "fault":
            raise Fault(7, "refused by test server")
        return {"rc": 0, "error": "", "count": len(params)}
    return call


def main():
    server = SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, logRequests=False,
                                allow_none=False)
    for name in ("cups-event.jobEvent", "cups-event.printerEvent", "cups-event.serverEvent"):
        server.register_function(method(name), name)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
