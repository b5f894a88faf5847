"""A venue network made of network namespaces, for the venue tests and the cloud benchmark.

One switch namespace holds a bridge, the access point's Wi-Fi; each host is a namespace of its
own with one `eth0` on it, addressed from 198.18.0.0/24 (part of 198.18.0.0/15, set aside for
network tests). A host's link goes straight onto the bridge, or, when it has delay or loss,
through a wire emulated in user space (this kernel has no netem):

    host eth0 == veth == p-NAME -- bridge b-NAME -- tap a-NAME == vde_switch (hub)
        == wirefilter == tap t-NAME -- bridge br0

The access point's rules are nftables rules in the bridge family on the switch: client isolation
(no frame between two hosts' ports) and silent drops of a host's address or of one TCP flow,
each added and taken out at run time. Neighbours are static, so a dropped link is never
announced by ARP either.

Everything made here is undone by `close()`: the processes started in the namespaces (ended by
PID), then the namespaces, which take their veth pairs, bridges and taps with them. A guard
process in a session of its own does the same when this process dies without closing (a test
killed at its time-out), from the list of namespaces and PIDs written to it as they are made.
Needs root, iproute2, nftables, vde_switch and wirefilter (`missing_tools()` says what lacks).
"""

import contextlib
import ctypes
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SUBNET = "198.18.0"
PREFIX = 24
_CLONE_NEWNET = 0x40000000
_LIBC = ctypes.CDLL(None, use_errno=True)
TOOLS = ("ip", "nft", "vde_switch", "wirefilter")

# The guard: reads "dir PATH", "ns NAME" and "pid PID START" lines; "closed" means all was undone
# by its owner. At end of input without "closed" it kills the listed processes that still are the
# ones started (same start time), every process left in the namespaces, deletes the namespaces
# and the folder.
_GUARD = r"""
import os, shutil, signal, subprocess, sys, time
folder, names, pids, closed = None, [], [], False
for line in sys.stdin:
    word, _, rest = line.rstrip("\n").partition(" ")
    if word == "dir": folder = rest
    elif word == "ns": names.append(rest)
    elif word == "pid": pids.append((int(rest.split()[0]), rest.split()[1]))
    elif word == "closed": closed = True
if closed: sys.exit(0)
def start(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat: return stat.read().rsplit(")", 1)[1].split()[19]
    except OSError: return None
for pid, began in pids:
    if start(pid) == began: os.kill(pid, signal.SIGKILL)
for name in names:
    found = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
    for pid in found.split():
        try: os.kill(int(pid), signal.SIGKILL)
        except OSError: pass
time.sleep(0.2)
for name in names:
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
if folder: shutil.rmtree(folder, ignore_errors=True)
"""


def missing_tools():
    """Why the venue network cannot be built here, or None."""
    if os.geteuid() != 0:
        return "the venue network needs root (network namespaces, bridges, taps)"
    lacking = [tool for tool in TOOLS if shutil.which(tool) is None]
    if lacking:
        return "not installed: " + ", ".join(lacking)
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for the emulated wires"
    return None


def _start_time(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[19]


def _run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout


class Host:
    """One host of the venue: its namespace, address and port on the access point's bridge."""

    def __init__(self, venue, name, number):
        self.venue = venue
        self.name = name
        self.netns = f"{venue.tag}-{name}"
        self.number = number
        self.address = f"{SUBNET}.{number}"
        self.mac = f"02:00:c6:12:00:{number:02x}"
        self.port = f"p-{name}"  # its port on br0 (t-NAME once its wire is emulated)
        self.wire = None

    def argv(self, *argv):
        """`argv` run inside this host's namespace (`ip netns exec` execs it: same PID)."""
        return ["ip", "netns", "exec", self.netns, *argv]

    def run(self, *argv):
        return _run(*self.argv(*argv))

    @contextlib.contextmanager
    def inside(self):
        """Sockets made by this thread within the block belong to this host's namespace."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.netns}", os.O_RDONLY)
        try:
            if _LIBC.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {self.netns}")
            yield
        finally:
            _LIBC.setns(own, _CLONE_NEWNET)
            os.close(own)
            os.close(target)

    def established(self, peer, peer_port):
        """This host's established TCP connections to peer:peer_port: (local port, ms since it
        last sent data, ms since it last received data), by local port."""
        out = self.run("ss", "-Htni", "state", "established", "dst", f"{peer}:{peer_port}")
        flows, port = [], None
        for line in out.splitlines():
            if not line.startswith((" ", "\t")):
                port = int(line.split()[2].rsplit(":", 1)[1])
                continue
            info = dict(field.split(":", 1) for field in line.split() if ":" in field)
            flows.append((port, int(info.get("lastsnd", 0)), int(info.get("lastrcv", 0))))
        return sorted(flows)


class Venue:
    """The switch and its hosts. Use as a context manager, or call close()."""

    made = 0  # venues made by this process, for names of their own

    def __init__(self):
        Venue.made += 1
        self.tag = f"lxv{os.getpid()}-{Venue.made}"
        self.folder = tempfile.mkdtemp(prefix="venue-net-")
        self.hosts = {}
        self.namespaces = []
        self.processes = []
        self.guard = subprocess.Popen([sys.executable, "-c", _GUARD], stdin=subprocess.PIPE,
                                      text=True, start_new_session=True)
        self._tell_guard(f"dir {self.folder}")
        self.switch = f"{self.tag}-sw"
        try:
            self._namespace(self.switch)
            sw = ["ip", "-n", self.switch]
            _run(*sw, "link", "add", "br0", "type", "bridge", "stp_state", "0",
                 "forward_delay", "0")
            _run(*sw, "link", "set", "br0", "up")
            self._nft("add table bridge venue")
            self._nft("add chain bridge venue forward "
                      "{ type filter hook forward priority 0; policy accept; }")
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _tell_guard(self, line):
        self.guard.stdin.write(line + "\n")
        self.guard.stdin.flush()

    def _namespace(self, name):
        _run("ip", "netns", "add", name)
        self.namespaces.append(name)
        self._tell_guard(f"ns {name}")
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def _nft(self, rule):
        return _run("ip", "netns", "exec", self.switch, "nft", "--echo", "--handle", rule)

    def add_host(self, name, number):
        """A host on the bridge at 198.18.0.`number`; every host knows every other's MAC."""
        host = Host(self, name, number)
        self._namespace(host.netns)
        _run("ip", "-n", self.switch, "link", "add", host.port, "type", "veth", "peer", "name",
             "eth0", "netns", host.netns)
        host.run("ip", "link", "set", "eth0", "address", host.mac)
        host.run("ip", "addr", "add", f"{host.address}/{PREFIX}", "dev", "eth0")
        host.run("ip", "link", "set", "eth0", "up")
        _run("ip", "-n", self.switch, "link", "set", host.port, "master", "br0", "up")
        for other in self.hosts.values():
            self._neighbour(host, other.address, other.mac)
            self._neighbour(other, host.address, host.mac)
        self.hosts[name] = host
        return host

    def _neighbour(self, host, address, mac):
        host.run("ip", "neigh", "replace", address, "lladdr", mac, "dev", "eth0", "nud",
                 "permanent")

    def move_address(self, host, old, number):
        """Gives `host` the address 198.18.0.`number` in place of `old`, as a roam to another
        access point does: the new address is added, the old one removed (the new one takes its
        place as the primary), and the other hosts know the new one. Returns the new address."""
        address = f"{SUBNET}.{number}"
        host.run("sysctl", "-q", "-w", "net.ipv4.conf.eth0.promote_secondaries=1")
        for other in self.hosts.values():
            if other is not host:
                self._neighbour(other, address, host.mac)
        host.run("ip", "addr", "add", f"{address}/{PREFIX}", "dev", "eth0")
        host.run("ip", "addr", "del", f"{old}/{PREFIX}", "dev", "eth0")
        return address

    def start(self, argv, **kwargs):
        """Starts a process (argv already placed in its namespace) that close() ends by PID."""
        return self.adopt(subprocess.Popen(argv, **kwargs))

    def adopt(self, process):
        """A process started elsewhere in one of the namespaces, for close() to end by PID."""
        self.processes.append(process)
        self._tell_guard(f"pid {process.pid} {_start_time(process.pid)}")
        return process

    def shape(self, host, delay_ms=0, loss_percent=0.0):
        """Puts an emulated wire between `host` and the bridge: `delay_ms` added each way and
        `loss_percent` of the frames lost each way."""
        assert host.wire is None, f"{host.name} has its wire already"
        name = host.name
        bridge, inner, outer = f"b-{name}", f"a-{name}", f"t-{name}"
        sw = ["ip", "-n", self.switch]
        _run(*sw, "link", "add", bridge, "type", "bridge", "stp_state", "0", "forward_delay", "0")
        _run(*sw, "link", "set", host.port, "nomaster")
        _run(*sw, "link", "set", host.port, "master", bridge)
        _run(*sw, "link", "set", bridge, "up")
        sock = os.path.join(self.folder, f"vde-{name}")
        log = open(os.path.join(self.folder, f"vde-{name}.log"), "w")
        # Both read commands on stdin and end at its end: the pipe stays open until close().
        in_switch = ["ip", "netns", "exec", self.switch]
        self.start([*in_switch, "vde_switch", "--hub", "--tap", inner, "--sock", sock],
                   stdin=subprocess.PIPE, stdout=log, stderr=log)
        self._wait_link(inner)
        _run(*sw, "link", "set", inner, "master", bridge, "up")
        filters = ["-d", str(delay_ms)] if delay_ms else []
        if loss_percent:
            filters += ["-l", str(loss_percent)]
        self.start([*in_switch, "wirefilter", "-v", f"{sock}:tap://{outer}", *filters],
                   stdin=subprocess.PIPE, stdout=log, stderr=log)
        self._wait_link(outer)
        _run(*sw, "link", "set", outer, "master", "br0", "up")
        host.port = outer
        host.wire = (delay_ms, loss_percent)

    def _wait_link(self, name, limit_s=10):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if subprocess.run(["ip", "-n", self.switch, "link", "show", name],
                              capture_output=True).returncode == 0:
                return
            time.sleep(0.02)
        raise RuntimeError(f"{name} did not appear in the switch")

    # The access point's rules; each returns the handles that `allow` takes out again.

    def isolate(self, first, second):
        """Client isolation: no frame from one host's port to the other's."""
        return [self._rule(f'iifname "{a.port}" oifname "{b.port}" drop')
                for a, b in ((first, second), (second, first))]

    def drop_address(self, address):
        """Silently drops every packet from or to `address` (a host's link gone)."""
        return [self._rule(f"ip saddr {address} drop"), self._rule(f"ip daddr {address} drop")]

    def drop_host(self, host):
        """Silently drops every frame from or to `host`'s port (its Wi-Fi gone)."""
        return [self._rule(f'iifname "{host.port}" drop'),
                self._rule(f'oifname "{host.port}" drop')]

    def drop_flow(self, address, port, peer, peer_port):
        """Silently drops one TCP flow, both ways; the hosts' other flows pass."""
        return [self._rule(f"ip saddr {address} tcp sport {port} ip daddr {peer} "
                           f"tcp dport {peer_port} drop"),
                self._rule(f"ip saddr {peer} tcp sport {peer_port} ip daddr {address} "
                           f"tcp dport {port} drop")]

    def allow(self, handles):
        for handle in handles:
            self._nft(f"delete rule bridge venue forward handle {handle}")

    def _rule(self, text):
        echoed = self._nft(f"add rule bridge venue forward {text}")
        return int(echoed.rsplit("# handle ", 1)[1].split()[0])

    def round_trip_ms(self, source, target, count=5, port=9):
        """The median time of a TCP handshake from `source` to `target` (one round trip), in ms;
        the listener is made here for the measurement."""
        with target.inside():
            listener = socket.create_server((target.address, port), backlog=count)
        times = []
        try:
            for _ in range(count):
                with source.inside():
                    began = time.monotonic()
                    client = socket.create_connection((target.address, port), timeout=5)
                times.append((time.monotonic() - began) * 1000)
                client.close()
                listener.accept()[0].close()
        finally:
            listener.close()
        return statistics.median(times)

    def close(self):
        """Ends the processes started here (SIGTERM, SIGKILL after 5 s) and whatever else runs in
        the namespaces, then deletes them. Once is enough: a second call does nothing."""
        if self.guard is None:
            return
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdin:
                process.stdin.close()
        for name in self.namespaces:
            found = subprocess.run(["ip", "netns", "pids", name], capture_output=True,
                                   text=True).stdout.split()
            for pid in found:
                with contextlib.suppress(OSError):
                    os.kill(int(pid), signal.SIGKILL)
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.namespaces = []
        self._tell_guard("closed")
        self.guard.stdin.close()
        self.guard.wait(timeout=10)
        self.guard = None
        shutil.rmtree(self.folder, ignore_errors=True)
