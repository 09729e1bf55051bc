#!/usr/bin/env python3
# Wake-ups of the adapter's threads under a service manager's watchdog:
# listens on a notification socket of its own, runs the demo's simulated hub
# (build/tools/hubsim/hubsim, whose adapter inherits NOTIFY_SOCKET and
# WATCHDOG_USEC), waits for the scripted part to end, then counts over
# WINDOW seconds the WATCHDOG=1 datagrams and each thread's voluntary context
# switches (/proc/PID/task/TID/status). Prints the figures; asserts nothing.
#
#   bench/notify_wakeups.py [WATCHDOG_USEC] [WINDOW] [HUBSIM]   (default 1000000, 10)
#
# Run it once with a short watchdog and once with the unit's (240000000):
# the second shows the idle adapter without rounds in the window.
import os
import signal
import socket
import subprocess
import sys
import time
import uuid

usec = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
window = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
hubsim = sys.argv[3] if len(sys.argv) > 3 else "build/tools/hubsim/hubsim"

name = "@adax-wakeups-" + uuid.uuid4().hex
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind("\0" + name[1:])
env = dict(os.environ, NOTIFY_SOCKET=name, WATCHDOG_USEC=str(usec))
hub = subprocess.Popen([hubsim], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       start_new_session=True)
try:
    for line in hub.stdout:
        if b"live traffic" in line:
            break
    else:
        sys.exit("hubsim ended before its live part")
    sock.settimeout(0.01)
    try:
        while True:
            sock.recv(4096)  # what the start and the script sent
    except socket.timeout:
        pass

    pid = None
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{entry}/environ", "rb") as f:
                mine = name.encode() in f.read()
        except OSError:
            continue
        if comm == "adax" and mine:
            pid = int(entry)
    if pid is None:
        sys.exit("no adapter found")

    def switches():
        out = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                count = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
            out[int(tid)] = (comm, count)
        return out

    before = switches()
    pings = 0
    start = time.monotonic()
    sock.settimeout(0.1)
    while time.monotonic() - start < window:
        try:
            if sock.recv(4096) == b"WATCHDOG=1":
                pings += 1
        except socket.timeout:
            pass
    after = switches()
    elapsed = time.monotonic() - start
    print(f"WATCHDOG_USEC={usec}: {len(before)} threads, {pings} pings in {elapsed:.1f} s "
          f"(one per half period: {elapsed / (usec / 2e6):.1f})")
    for tid in sorted(before):
        if tid in after:
            role = "main" if tid == pid else before[tid][0]
            print(f"  thread {tid} {role:<16} {after[tid][1] - before[tid][1]:5d} wake-ups")
finally:
    os.killpg(hub.pid, signal.SIGTERM)
    hub.wait()
