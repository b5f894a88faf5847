#!/usr/bin/env python3
"""Creates COUNT rooms at the relay on 127.0.0.1:PORT over one kept-alive connection and prints
their PINs, one a line. Each create carries its own X-Forwarded-For address (the relay must trust
127.0.0.1 as a proxy), so the per-address create limit does not stop it.

Usage: make_rooms.py PORT COUNT [FIRST_OCTET]   (addresses FIRST_OCTET.x.y.z, default 10)
"""
import http.client
import json
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    first = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    body = b'{"action":"create","total":120}'
    for i in range(count):
        forwarded = f"{first}.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}"
        connection.request("POST", "/api/room", body, {"X-Forwarded-For": forwarded,
                                                        "Content-Type": "application/json"})
        reply = connection.getresponse()
        data = reply.read()
        if reply.status != 200:
            sys.exit(f"create {i} answered {reply.status}: {data!r}")
        print(json.loads(data)["room"])


if __name__ == "__main__":
    main()
