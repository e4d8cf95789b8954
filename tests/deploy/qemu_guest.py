#!/usr/bin/env python3
"""Drives an emulated guest from the host: commands run through the QEMU guest agent, and a
virtual NIC's link switched through QMP. Every call is bounded in time.

  qemu_guest.py exec QGA_SOCKET SECONDS PROGRAM [ARG...]
      runs PROGRAM in the guest; its output goes to ours and its exit status is ours
      (124 when it does not end in time, 125 when the agent does not answer)
  qemu_guest.py copy QGA_SOCKET FILE GUEST_PATH
  qemu_guest.py link QMP_SOCKET NETDEV on|off
"""
import base64
import json
import os
import socket
import sys
import time

AGENT_SILENT = 125


class Silent(Exception):
    pass


class Channel:
    def __init__(self, path, timeout):
        self.deadline = time.monotonic() + timeout
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError as e:
            raise Silent(str(e))
        self.buffer = b""

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def receive(self):
        while b"\n" not in self.buffer:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise Silent("no answer in time")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except OSError as e:
                raise Silent(str(e))
            if not chunk:
                raise Silent("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        # The agent may hand back a stale answer or a 0xff sync byte after a broken call.
        line = line.lstrip(b"\xff").strip()
        return json.loads(line) if line else None

    def call(self, command, **arguments):
        self.send({"execute": command, "arguments": arguments})
        while True:
            answer = self.receive()
            if answer is None or "event" in answer or "QMP" in answer:
                continue
            if "error" in answer:
                raise RuntimeError(f"{command}: {answer['error'].get('desc')}")
            return answer.get("return")


def agent(path, timeout):
    channel = Channel(path, timeout)
    # The agent answers a sync with the token it was given; anything before it is left over
    # from an earlier client.
    token = int.from_bytes(os.urandom(4), "little") & 0x7FFFFFFF
    channel.send({"execute": "guest-sync", "arguments": {"id": token}})
    while channel.receive() != {"return": token}:
        pass
    return channel


def run(path, seconds, argv):
    channel = agent(path, seconds)
    pid = channel.call("guest-exec", path=argv[0], arg=argv[1:], **{"capture-output": True})["pid"]
    while True:
        status = channel.call("guest-exec-status", pid=pid)
        if status["exited"]:
            break
        if time.monotonic() >= channel.deadline:
            return 124
        time.sleep(0.2)
    sys.stdout.buffer.write(base64.b64decode(status.get("out-data", "")))
    sys.stderr.buffer.write(base64.b64decode(status.get("err-data", "")))
    return status.get("exitcode", 128 + status.get("signal", 0))


def copy(path, source, target):
    channel = agent(path, 120)
    handle = channel.call("guest-file-open", path=target, mode="wb")
    with open(source, "rb") as f:
        while chunk := f.read(1 << 20):
            channel.call("guest-file-write", handle=handle, **{"buf-b64": base64.b64encode(chunk).decode()})
    channel.call("guest-file-close", handle=handle)
    return 0


def link(path, netdev, state):
    channel = Channel(path, 10)
    channel.receive()
    channel.call("qmp_capabilities")
    channel.call("set_link", name=netdev, up=state == "on")
    return 0


def main():
    command, path, *rest = sys.argv[1:]
    try:
        if command == "exec":
            return run(path, float(rest[0]), rest[1:])
        if command == "copy":
            return copy(path, *rest)
        if command == "link":
            return link(path, *rest)
    except Silent as e:
        print(f"the guest does not answer: {e}", file=sys.stderr)
        return AGENT_SILENT
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
