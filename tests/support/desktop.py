"""A private X display and session bus for tests: Xvfb, dbus, optionally a window manager and a tray host."""
import ctypes
import os
import shutil
import subprocess
import tempfile
import time


def start_logged(argv, processes, command=None, **popen_args):
    """Starts `command` (by default `argv`) with its standard error kept for `errors_of`, and adds it to
    `processes`; `argv[0]` must be installed."""
    if shutil.which(argv[0]) is None:
        raise RuntimeError(f"{argv[0]} is not installed")
    errors = tempfile.TemporaryFile()
    process = subprocess.Popen(command or argv, stdout=subprocess.DEVNULL, stderr=errors, **popen_args)
    process.stderr_file = errors
    processes.append(process)
    return process


def errors_of(process):
    """What a process started by `start_logged` wrote to its standard error."""
    process.stderr_file.seek(0)
    return process.stderr_file.read().decode(errors="replace")


class Desktop:
    """Starts a session bus and Xvfb (and, when asked, openbox and trayer); stops them on exit.

    The bus is private, so no panel of the machine's own session shows up in a test, and a test that wants a
    StatusNotifier watcher registers one itself. So is the session's runtime folder: the accessibility bus that
    the session bus starts on demand puts its socket there, and without one every test session's bus would share
    one socket path under the home folder, each taking it over from the others and removing it when it ends.
    """

    def __init__(self, window_manager=False, tray=False, size="1280x1024x24"):
        self.window_manager = window_manager
        self.tray = tray
        self.size = size
        self.processes = []
        self.display = None
        self.bus_address = None
        self.tray_process = None
        self.runtime_dir = None

    def __enter__(self):
        self.runtime_dir = tempfile.mkdtemp(prefix="runtime-")  # private to its user (0700), as XDG wants it
        self._start_bus()
        self._start_xvfb()
        if self.window_manager:
            self._start_window_manager()
        if self.tray:
            self.start_tray()
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process is self._bus:
                process.stdin.close()  # its command ends, and dbus-run-session stops the bus
                process.stdout.close()
                try:
                    process.wait(5)
                    continue
                except subprocess.TimeoutExpired:
                    pass
            _stop(process)
            if getattr(process, "stderr_file", None):
                process.stderr_file.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)
        return False

    def start_tray(self):
        """trayer, an XEmbed tray manager."""
        self.tray_process = self._start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                         "--width", "64", "--heighttype", "pixel", "--height", "24",
                                         "--SetDockType", "true"])
        # An icon made before the manager owns the tray selection finds no tray.
        deadline = time.time() + 60
        while not self.tray_selection_owned():
            if time.time() > deadline or self.tray_process.poll() is not None:
                raise RuntimeError(f"the tray manager did not take the tray: {self.errors(self.tray_process)}")
            time.sleep(0.1)

    def tray_selection_owned(self):
        """Whether some client owns the XEmbed tray selection of screen 0."""
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XGetSelectionOwner.restype = ctypes.c_ulong
        xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            return False
        try:
            return xlib.XGetSelectionOwner(display, xlib.XInternAtom(display, b"_NET_SYSTEM_TRAY_S0", 0)) != 0
        finally:
            xlib.XCloseDisplay(display)

    def stop_tray(self):
        """Ends the tray manager, as when a panel goes away."""
        _stop(self.tray_process)
        self.tray_process = None

    def env(self, **extra):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env["NO_AT_BRIDGE"] = "1"
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env.update(extra)
        return env

    kind = "x11"

    def command(self, argv):
        """`argv` as the desktop's programs run: as the test's own user here."""
        return list(argv)

    def own(self, path):
        """Hands `path` to the desktop's user: the test's own here."""
        return path

    def reachable(self, binary):
        return binary

    def active_window(self):
        return self.xdotool("getactivewindow", check=False)

    def window_class(self, window):
        """The window's WM_CLASS as (instance, class)."""
        out = self._xprop("-id", window, "WM_CLASS")
        if "=" not in out:
            return None
        return tuple(part.strip().strip('"') for part in out.split("=", 1)[1].split(","))

    def xdotool(self, *args, check=True):
        for _ in range(20):
            result = subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True)
            # A search walks the window tree, and a window that goes away meanwhile (a menu, a tooltip) ends
            # the walk with BadWindow: that says nothing of the windows searched for, so search again.
            if args[0] != "search" or "BadWindow" not in result.stderr:
                break
        if check and result.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(args)} failed: {result.stderr}")
        return result.stdout.strip()

    def find_windows(self, name):
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{name}$", check=False)
        return [line for line in out.splitlines() if line]

    def wait_for_window(self, name, timeout=120, visible=True):
        """The first visible window named `name`; with a window manager, once the manager has taken it on."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.find_windows(name)
            if bool(found) == visible and (not found or not self.window_manager or self.managed(found[0])):
                return found[0] if found else None
            time.sleep(0.2)
        raise TimeoutError(f"window {name!r} {'did not appear' if visible else 'stayed visible'}")

    def managed(self, window):
        """Whether the window manager has taken the window on (it sets the window's WM_STATE)."""
        return "window state:" in self._xprop("-id", window, "WM_STATE")

    def activate(self, window):
        """Gives `window` the focus, so that keys reach it; checked, so that no key goes to another window."""
        self.xdotool("windowactivate", "--sync", window)
        active = self.xdotool("getactivewindow")
        if active != window:
            raise RuntimeError(f"window {window} could not be activated; {active} is active")

    def close_window(self, window):
        """Closes `window` as a user does: Alt+F4, which the window manager applies to the focused window."""
        self.activate(window)
        self.xdotool("key", "alt+F4")

    def kill_display(self):
        """Ends the X server at once, as a crash of the display would."""
        self._xvfb.kill()
        self._xvfb.wait()

    def popup_menus(self, classname):
        """The mapped popup-menu windows of the program whose windows have `classname`."""
        out = self.xdotool("search", "--onlyvisible", "--classname", f"^{classname}$", check=False)
        found = []
        for window in out.split():
            kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=self.env(),
                                  capture_output=True, text=True).stdout
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind:
                found.append(window)
        return found

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True)

    def _start(self, argv):
        return start_logged(argv, self.processes, env=self.env())

    errors = staticmethod(errors_of)

    def _xprop(self, *args):
        return subprocess.run(["xprop", *args], env=self.env(), capture_output=True, text=True).stdout

    def _start_bus(self):
        """A private session bus: dbus-run-session runs a command that reports the address, then waits on its
        standard input, so closing that input stops the bus."""
        if shutil.which("dbus-run-session") is None:
            raise RuntimeError("dbus-run-session is not installed")
        self._bus = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat'],
                                     env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime_dir),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.processes.append(self._bus)
        self.bus_address = self._bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError("the session bus did not start")

    def _start_window_manager(self, tries=3, timeout=30):
        """Openbox, once it has announced itself on the root window: a window mapped before that is one that it
        may never manage, and a request such as maximising or closing it would go nowhere. Now and then openbox
        ends at its start with status 1 and no word; it is started again then."""
        for _ in range(tries):
            process = self._start(["openbox", "--sm-disable"])
            deadline = time.time() + timeout
            while time.time() < deadline and process.poll() is None:
                if "window id #" in self._xprop("-root", "_NET_SUPPORTING_WM_CHECK"):
                    return
                time.sleep(0.1)
            if process.poll() is None:
                raise TimeoutError("the window manager did not take over the screen")
            self.processes.remove(process)
        raise RuntimeError(f"the window manager ended at its start with {process.returncode}: "
                           f"{self.errors(process)}")

    def _start_xvfb(self):
        """Xvfb picks a free display number itself and writes it to a pipe: no two tests can race for one."""
        if shutil.which("Xvfb") is None:
            raise RuntimeError("Xvfb is not installed")
        read_end, write_end = os.pipe()
        process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
                                    "-nolisten", "tcp"], pass_fds=(write_end,),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        self._xvfb = process
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"


def _stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
