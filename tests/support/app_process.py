"""Drives the real binary under a test desktop: its data folder, its standard error, its window and tray."""
import contextlib
import os
import shutil
import subprocess
import tempfile
import time

TRAY_NAME = "Zorla Desktop \u2014 Agent running in background"
IDENTIFIER = "com.dravoken.zorla-desktop"  # the windows' app_id and WM_CLASS


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return False


def descendants(pid):
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(") ", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[1]) == parent:
                found.append(int(entry))
                frontier.append(int(entry))
    return found


def marked_processes(mark):
    """Live processes whose environment holds ZORLA_TEST_MARK=`mark`, read from the process table."""
    needle = f"ZORLA_TEST_MARK={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or not process_alive(int(entry)):
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return found


class App:
    """The binary under a desktop, with a data folder of its own. Every process it starts carries `mark` in
    its environment, so that what is left of them can be counted from the process table."""

    def __init__(self, desktop, binary, sidecar=None, data_home=None, args=(), stderr=None, **env_extra):
        """`stderr`: a file descriptor for the binary's standard error in place of the file that `lines` reads."""
        self.desktop = desktop
        self.data_home = data_home or tempfile.mkdtemp()
        self.folder = os.path.join(self.data_home, "com.dravoken.zorla-desktop")
        self.request_log = os.path.join(self.data_home, "sidecar-requests.log")
        os.makedirs(self.folder, exist_ok=True)
        if sidecar:
            shutil.copy(sidecar, os.path.join(self.folder, "litert-sidecar.exe"))
        desktop.own(self.data_home)
        self.stderr_path = tempfile.mktemp(prefix="stderr-", dir=self.data_home)
        self.stderr = open(self.stderr_path, "w")
        if stderr is not None:
            self.stderr.close()
            self.stderr = stderr
        self.mark = f"{os.getpid()}-{time.monotonic_ns()}"
        env = desktop.env(XDG_DATA_HOME=self.data_home, SIDECAR_REQUEST_LOG=self.request_log,
                          ZORLA_TEST_MARK=self.mark, **env_extra)
        self.process = subprocess.Popen(desktop.command([desktop.reachable(binary), *args]), env=env,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.window = desktop.wait_for_window("Zorla Desktop")

    def lines(self):
        with open(self.stderr_path) as f:
            return f.read().splitlines()

    def wait_for_line(self, text, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            matching = [l for l in self.lines() if text in l]
            if matching:
                return matching[0]
            time.sleep(0.2)
        raise TimeoutError(f"no line with {text!r} in {self.lines()}")

    def sidecar_pid(self, timeout=120):
        line = self.wait_for_line("Sidecar started (PID ", timeout)
        return int(line.rsplit("PID ", 1)[1].rstrip(")"))

    def close(self):
        self.desktop.close_window(self.window)

    def left(self, timeout=60):
        """The processes of this run still alive after waiting up to `timeout` seconds for them to end."""
        deadline = time.time() + timeout
        while time.time() < deadline and marked_processes(self.mark):
            time.sleep(0.1)
        return marked_processes(self.mark)

    def visible(self):
        return bool(self.desktop.find_windows("Zorla Desktop"))

    def wait_visible(self, expected, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.visible() == expected:
                return True
            time.sleep(0.1)
        return False

    def focused(self):
        return self.desktop.active_window() == self.window

    def wait_shown_and_focused(self, timeout=60):
        return wait_until(lambda: self.visible() and self.focused(), timeout)

    def wm_state(self):
        """The window's ICCCM state: "Normal", "Iconic", or None once it is withdrawn (hidden)."""
        out = subprocess.run(["xprop", "-id", self.window, "WM_STATE"], env=self.desktop.env(),
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "window state:" in line:
                state = line.split(":", 1)[1].strip()
                return None if state == "Withdrawn" else state
        return None

    def menu_open(self):
        """Whether a popup menu is mapped on the X server."""
        return bool(self.desktop.popup_menus(IDENTIFIER))

    def wait_menu(self, expected, timeout=60):
        return wait_until(lambda: self.menu_open() == expected, timeout)

    def wait_tray_icon(self, timeout=60):
        """Waits until the tray manager shows the XEmbed icon."""
        if not wait_until(lambda: self.desktop.find_windows(TRAY_NAME), timeout):
            raise AssertionError("the tray icon was not embedded")

    def tray_point(self):
        self.wait_tray_icon()
        tray = self.desktop.xdotool("search", "--name", TRAY_NAME).split()[0]
        shell = dict(l.split("=") for l in self.desktop.xdotool("getwindowgeometry", "--shell", tray).splitlines())
        return int(shell["X"]) + int(shell["WIDTH"]) // 2, int(shell["Y"]) + int(shell["HEIGHT"]) // 2

    def tray_click(self, button):
        x, y = self.tray_point()
        self.desktop.xdotool("mousemove", str(x), str(y))
        self.desktop.xdotool("click", str(button))
        time.sleep(0.7)

    def close_menu(self):
        """Waits for the tray menu to open, then closes it with Escape."""
        if not self.wait_menu(True):
            raise AssertionError("no menu opened")
        # An Escape that comes before the menu has taken the keyboard is lost: press it again now and then.
        deadline = time.time() + 60
        while time.time() < deadline:
            self.desktop.xdotool("key", "Escape")
            if self.wait_menu(False, timeout=5):
                return
        raise AssertionError("the menu did not close")

    def choose_from_menu(self, downs):
        self.tray_click(3)
        if not self.wait_menu(True):
            raise AssertionError("the tray menu did not open")
        for _ in range(downs):
            self.desktop.xdotool("key", "Down")
        self.desktop.xdotool("key", "Return")

    def finish(self):
        """Ends the application and whatever it left behind."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        if hasattr(self.stderr, "close"):
            self.stderr.close()
        kill_all(marked_processes(self.mark))
        return self.process.returncode


@contextlib.contextmanager
def covering_window(desktop):
    """Another program's window over the application's, holding the focus; yields its window id."""
    cover = subprocess.Popen(["xmessage", "-geometry", "1000x800+0+0", "cover"], env=desktop.env())
    try:
        window = desktop.wait_for_window("xmessage")
        desktop.xdotool("windowactivate", "--sync", window, check=False)
        yield window
    finally:
        cover.kill()
        cover.wait()


def logged(log_path, line):
    """Whether the file at `log_path` exists and holds `line` as one of its lines."""
    if not os.path.exists(log_path):
        return False
    with open(log_path) as f:
        return line in f.read().splitlines()


def wait_until(condition, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline and not condition():
        time.sleep(0.2)
    return condition()


def survivors(pids, timeout=60):
    """The processes of `pids` still alive after waiting up to `timeout` seconds for them to end."""
    deadline = time.time() + timeout
    while time.time() < deadline and any(process_alive(p) for p in pids):
        time.sleep(0.1)
    return [p for p in pids if process_alive(p)]


def kill_all(pids):
    for pid in pids:
        if process_alive(pid):
            os.kill(pid, 9)


# Moments of the boot, each named by what the application has just written (None: the window is up), and a
# wait after it.
BOOT_MOMENTS = [
    ("window shown", None, 0),
    ("sidecar being started", "Starting sidecar: ", 0),
    ("sidecar started", "Sidecar started (PID ", 0),
    ("start-up pause", "Sidecar started (PID ", 1.5),
    ("sidecar answered", "Navigated webview to sidecar UI", 0),
]


def reach_moment(app, moment):
    """Waits until the application has reached `moment` of its boot."""
    _, line, after = moment
    if line is not None:
        app.wait_for_line(line)
    time.sleep(after)
