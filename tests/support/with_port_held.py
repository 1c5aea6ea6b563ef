"""Runs a command while an outgoing loopback connection of this process holds a given local port,
as any client socket of a test running beside it may: the kernel hands out the fixed ports of
the real service as ephemeral ports too.

Usage: with_port_held.py PORT COMMAND...  -> the command's exit status
"""
import socket
import subprocess
import sys


def main():
    port = int(sys.argv[1])
    listener = socket.create_server(("127.0.0.1", 0))
    client = socket.socket()
    accepted = None
    try:
        client.bind(("127.0.0.1", port))
        client.connect(listener.getsockname())
        accepted, _ = listener.accept()
    except OSError:
        pass  # something else of the machine holds the port already: the same case
    try:
        return subprocess.call(sys.argv[2:])
    finally:
        if accepted is not None:
            accepted.close()
        client.close()
        listener.close()


if __name__ == "__main__":
    sys.exit(main())
