"""The idle footprint: the application showing its bootstrap page (fresh data folder, no sidecar) beside a
bare GTK window with one web view showing the same page, each started in turn under one private X display.
Sums the proportional set size (PSS) over each program's process tree, WebKit's web and network processes
included, and reports the medians over the rounds.

    python3 bench/footprint/run.py [build-dir]      (default build/default; ROUNDS, SETTLE_SECONDS)
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(root, "tests", "support"))
from desktop import Desktop  # noqa: E402

TARGET_MIB = 8.0
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "default"))
rounds = int(os.environ.get("ROUNDS", "3"))
settle = float(os.environ.get("SETTLE_SECONDS", "12"))
page = os.path.join(root, "bootstrap", "index.html")


def kind_of(pid, root_pid):
    if pid == root_pid:
        return "ui"
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return "other"
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    return "other"


def children_of():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents.setdefault(ppid, []).append(int(entry))
    return parents


def tree(root_pid):
    parents = children_of()
    pids, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(parents.get(pid, []))
    return pids


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def footprint(root_pid):
    """PSS in MiB by kind of process, and the total."""
    by_kind = {"ui": 0.0, "web": 0.0, "network": 0.0, "other": 0.0}
    for pid in tree(root_pid):
        by_kind[kind_of(pid, root_pid)] += pss_kib(pid) / 1024.0
    by_kind["total"] = sum(by_kind.values())
    return by_kind


def stop_tree(process):
    pids = tree(process.pid)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for pid in pids[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def measure(desktop, argv):
    """Starts `argv` with fresh data and cache folders, waits until its web and network processes run and the
    tree has settled, and reads its footprint (the median of three readings a second apart)."""
    folders = tempfile.mkdtemp(prefix="zorla-footprint-")
    env = desktop.env(XDG_DATA_HOME=os.path.join(folders, "data"), XDG_CACHE_HOME=os.path.join(folders, "cache"),
                      XDG_CONFIG_HOME=os.path.join(folders, "config"))
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            kinds = {kind_of(pid, process.pid) for pid in tree(process.pid)}
            if {"web", "network"} <= kinds:
                break
            if process.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with {process.returncode}")
            time.sleep(0.2)
        else:
            raise RuntimeError(f"{argv[0]} started no web and network process")
        time.sleep(settle)
        readings = []
        for _ in range(3):
            readings.append(footprint(process.pid))
            time.sleep(1)
        readings.sort(key=lambda r: r["total"])
        return readings[1]
    finally:
        stop_tree(process)
        shutil.rmtree(folders, ignore_errors=True)


def main():
    subprocess.run(["cmake", "--build", build, "--target", "zorla-desktop", "bare_window"], check=True,
                   stdout=subprocess.DEVNULL)
    subjects = {
        "application": [os.path.join(build, "bin", "zorla-desktop")],
        "bare window": [os.path.join(build, "bin", "bare_window"), page, "900", "700"],
    }
    samples = {name: [] for name in subjects}
    with Desktop() as desktop:
        for n in range(1, rounds + 1):
            for name, argv in subjects.items():
                sample = measure(desktop, argv)
                samples[name].append(sample)
                print(f"round {n}: {name:12} total {sample['total']:6.1f} MiB  ui {sample['ui']:6.1f}  "
                      f"web {sample['web']:6.1f}  network {sample['network']:5.1f}  other {sample['other']:4.1f}",
                      flush=True)

    def med(name, kind):
        return statistics.median(s[kind] for s in samples[name])

    print(f"\nPSS, medians of {rounds} rounds (MiB)")
    print(f"{'':14}{'total':>8}{'ui':>8}{'web':>8}{'network':>9}")
    for name in subjects:
        print(f"{name:14}" + "".join(f"{med(name, k):{w}.1f}" for k, w in
                                      (("total", 8), ("ui", 8), ("web", 8), ("network", 9))))
    extra = med("application", "total") - med("bare window", "total")
    print(f"{'difference':14}" + "".join(f"{med('application', k) - med('bare window', k):{w}.1f}" for k, w in
                                          (("total", 8), ("ui", 8), ("web", 8), ("network", 9))))
    met = extra <= TARGET_MIB
    print(f"\nover the bare window  {extra:.1f} MiB (target <= {TARGET_MIB:.0f} MiB): {'met' if met else 'missed'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
