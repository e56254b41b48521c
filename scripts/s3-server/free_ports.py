"""Prints the first of COUNT consecutive TCP ports that are all free on 127.0.0.1."""
import random
import socket
import sys

count = int(sys.argv[1])
for _ in range(200):
    base = random.randint(20000, 60000 - count)
    socks = []
    try:
        for port in range(base, base + count):
            s = socket.socket()
            socks.append(s)
            s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        for s in socks:
            s.close()
    print(base)
    sys.exit(0)
sys.exit("no run of %d free ports found" % count)
