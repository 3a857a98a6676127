#!/usr/bin/env python3
"""Python's XML-RPC client making the notifier's call COUNT times, a new proxy per call.
Prints the median latency of one call in nanoseconds."""

import statistics
import sys
import time
import xmlrpc.client


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    url = "http://127.0.0.1:%d/xmlrpc" % port
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        proxy = xmlrpc.client.ServerProxy(url)
        reply = getattr(proxy, "cups-event.jobEvent")(
            "id", "key", "job-completed", 42, "report.pdf", 9, 1700000000, 1700000100,
            "office", 3)
        rc = reply["rc"]
        proxy("close")()
        times.append(time.perf_counter_ns() - start)
        if rc != 0:
            return 1
    print(int(statistics.median(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
