"""A private network namespace for tests that need host names.

Loopback targets are always reached directly, so cases with proxies, redirects across
hosts or TLS names need host names: a Namespace (unshare --net --mount) has loopback up and
a hosts file of its own bind-mounted over /etc/hosts (and any other file the test gives,
such as a private copy of the system's certificate bundle), and runs the servers, the
proxies and the program inside it. Names resolve without DNS and no packet can leave the
machine. Processes started through it are stopped by their id when it closes.
"""
import shutil
import subprocess
import os

import pytest

from conftest import DRAVO_CMD, Result, clean_env

AVAILABLE = os.geteuid() == 0 and bool(shutil.which("unshare")) and bool(shutil.which("nsenter"))


class Namespace:
    def __init__(self, tmp, hosts, binds=(), net=True):
        """hosts: the text of /etc/hosts inside; binds: (source file, path inside) pairs.
        net=False keeps the machine's network and makes only the files private: the
        Windows build under wine needs that, as its sockets are made by the wine server,
        which runs outside."""
        self.net = net
        hosts_file = tmp / "hosts"
        hosts_file.write_text(hosts)
        mounts = [(str(hosts_file), "/etc/hosts")] + [(str(s), str(d)) for s, d in binds]
        script = "".join('mount --bind "$%d" "$%d" && ' % (2 * i + 1, 2 * i + 2) for i in range(len(mounts)))
        self.proc = subprocess.Popen(
            ["unshare"] + (["--net"] if net else []) + ["--mount", "sh", "-c",
             script + ("ip link set lo up && " if net else "") + "echo ready && exec sleep 100000", "sh"]
            + [p for pair in mounts for p in pair],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            err = self.proc.stderr.read().decode(errors="replace")
            self.proc.kill()
            self.proc.wait()
            pytest.skip("cannot make a network namespace: " + err)
        self.children = []

    def prefix(self, hosts=True):
        """Runs a command inside; hosts=False keeps the machine's own files (its /etc/hosts,
        where none of the test names resolve)."""
        entered = (["-n"] if self.net else []) + (["-m"] if hosts else [])
        return ["nsenter", "-t", str(self.proc.pid)] + entered if entered else []

    def start(self, cmd, hosts=True):
        p = subprocess.Popen(self.prefix(hosts) + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(p)
        return p

    def wait_port(self, host, port):
        probe = ("import socket,sys,time\n"
                 "for _ in range(100):\n"
                 "    try: socket.create_connection((sys.argv[1], int(sys.argv[2])), 0.2).close(); break\n"
                 "    except OSError: time.sleep(0.05)\n"
                 "else: sys.exit(1)\n")
        subprocess.run(self.prefix() + ["/usr/bin/python3", "-c", probe, host, str(port)], check=True)

    def run(self, cmd, env=None, hosts=True, timeout=60):
        proc = subprocess.run(self.prefix(hosts) + [str(a) for a in cmd], env=clean_env(env),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return Result(proc)

    def dravo(self, *args, env=None, hosts=True, timeout=60):
        return self.run(DRAVO_CMD + list(args), env=env, hosts=hosts, timeout=timeout)

    def close(self):
        for p in self.children:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.proc.kill()
        self.proc.wait()
