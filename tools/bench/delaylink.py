#!/usr/bin/python3
"""A slow point-to-point IPv4 link between two network namespaces, made in
user space.

Each namespace gets a TUN device, and this process carries every packet from
one device to the other at a fixed rate and after a fixed one-way delay,
each direction on its own. TCP on the two ends then sees a real round trip:
its acknowledgements are delayed as much as its data, so Nagle's algorithm
and delayed acknowledgements cost what they cost on a wide-area link. (The
kernel's netem would do the same, where the kernel has it.)

  delaylink.py up NS_A NS_B --delay-ms MS --kbit RATE [--max-seconds S]
        makes the namespaces (replacing leftovers of the same names), gives
        NS_A the address 192.0.2.1 and NS_B 192.0.2.2, prints "link up" and
        carries packets until it is stopped (SIGTERM or SIGINT), its parent
        ends, or S seconds (900 by default) have passed; then it removes
        both namespaces
  delaylink.py down NS_A NS_B
        removes the namespaces

Needs root. Addresses are taken from 192.0.2.0/24 (TEST-NET-1), which is
never routed, and exist only inside the two namespaces.
"""

import argparse
import ctypes
import fcntl
import heapq
import os
import select
import signal
import struct
import subprocess
import sys
import time

ADDRESS_A = "192.0.2.1"
ADDRESS_B = "192.0.2.2"
DEVICE = "bench0"

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1

# Packets waiting in one direction, beyond which new ones are dropped, as a
# router's queue would. The benchmark's exchanges stay far below it.
QUEUE_LIMIT = 1000

libc = ctypes.CDLL(None, use_errno=True)


def remove_namespaces(names):
    for name in names:
        subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)


def make_namespace(name, address, peer):
    for command in (["ip", "netns", "add", name],
                    ["ip", "-n", name, "link", "set", "lo", "up"],
                    ["ip", "-n", name, "tuntap", "add", "dev", DEVICE, "mode", "tun"],
                    ["ip", "-n", name, "addr", "add", address, "peer", peer, "dev", DEVICE],
                    ["ip", "-n", name, "link", "set", DEVICE, "up"]):
        subprocess.run(command, check=True)


def enter_namespace(path):
    with open(path) as ns:
        if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns %s: %s" % (path, os.strerror(err)))


def open_device_in(name):
    """A file descriptor on the namespace's TUN device: the device is found
    by name in the caller's namespace, so the open happens inside it."""
    enter_namespace("/var/run/netns/" + name)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", DEVICE.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Stop(Exception):
    pass


def relay(fd_a, fd_b, delay_s, kbit, deadline):
    """Carries packets between the two devices until `deadline`."""
    other = {fd_a: fd_b, fd_b: fd_a}
    seconds_per_byte = 8.0 / (kbit * 1000.0)
    # When each direction's line has finished sending its last packet.
    line_free = {fd_a: 0.0, fd_b: 0.0}
    waiting = {fd_a: 0, fd_b: 0}
    # (arrival time, sequence number, source, packet): the sequence keeps
    # packets of equal arrival time in their order.
    arrivals = []
    sequence = 0
    while True:
        now = time.monotonic()
        if now >= deadline:
            return
        timeout = deadline - now
        if arrivals:
            timeout = min(timeout, max(0.0, arrivals[0][0] - now))
        ready, _, _ = select.select([fd_a, fd_b], [], [], timeout)
        now = time.monotonic()
        for fd in ready:
            packet = os.read(fd, 65536)
            if waiting[fd] >= QUEUE_LIMIT:
                continue
            # Sent once the line is free, at the link's rate; it arrives one
            # delay after its last bit has left.
            sent = max(now, line_free[fd]) + len(packet) * seconds_per_byte
            line_free[fd] = sent
            heapq.heappush(arrivals, (sent + delay_s, sequence, fd, packet))
            waiting[fd] += 1
            sequence += 1
        while arrivals and arrivals[0][0] <= time.monotonic():
            _, _, source, packet = heapq.heappop(arrivals)
            waiting[source] -= 1
            os.write(other[source], packet)


def up(args):
    names = (args.ns_a, args.ns_b)

    def stop(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # The link must not outlive the benchmark that made it.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

    try:
        remove_namespaces(names)
        make_namespace(args.ns_a, ADDRESS_A, ADDRESS_B)
        make_namespace(args.ns_b, ADDRESS_B, ADDRESS_A)
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        try:
            fd_a = open_device_in(args.ns_a)
            fd_b = open_device_in(args.ns_b)
        finally:
            if libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back to the first namespace")
            os.close(home)
        print("link up", flush=True)
        relay(fd_a, fd_b, args.delay_ms / 1000.0, args.kbit, time.monotonic() + args.max_seconds)
    except Stop:
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        remove_namespaces(names)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("up")
    make.add_argument("ns_a")
    make.add_argument("ns_b")
    make.add_argument("--delay-ms", type=float, required=True, help="one-way delay")
    make.add_argument("--kbit", type=float, required=True, help="rate of each direction, kbit/s")
    make.add_argument("--max-seconds", type=float, default=900.0)
    remove = commands.add_parser("down")
    remove.add_argument("ns_a")
    remove.add_argument("ns_b")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("delaylink.py needs root: it makes network namespaces and TUN devices")
    if args.command == "up":
        if args.delay_ms < 0 or args.kbit <= 0 or args.max_seconds <= 0:
            sys.exit("--delay-ms must be 0 or more, --kbit and --max-seconds above 0")
        return up(args)
    remove_namespaces((args.ns_a, args.ns_b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
