"""A private X display and session bus for tests: Xvfb, dbus, optionally a window manager and a tray host."""
import os
import shutil
import subprocess
import time


class Desktop:
    """Starts a session bus and Xvfb (and, when asked, openbox and trayer); stops them on exit.

    The bus is private, so no panel of the machine's own session shows up in a test, and a test that wants a
    StatusNotifier watcher registers one itself.
    """

    def __init__(self, window_manager=False, tray=False, size="1280x1024x24"):
        self.window_manager = window_manager
        self.tray = tray
        self.size = size
        self.processes = []
        self.display = None
        self.bus_address = None
        self.tray_process = None

    def __enter__(self):
        self._start_bus()
        self._start_xvfb()
        if self.window_manager:
            self._start(["openbox", "--sm-disable"])
            self._wait_for_window_manager()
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
        return False

    def start_tray(self):
        """trayer, an XEmbed tray manager."""
        self.tray_process = self._start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                         "--width", "64", "--heighttype", "pixel", "--height", "24",
                                         "--SetDockType", "true"])
        time.sleep(0.5)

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
        env.update(extra)
        return env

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

    def wait_for_window(self, name, timeout=30, visible=True):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.find_windows(name)
            if bool(found) == visible:
                return found[0] if found else None
            time.sleep(0.2)
        raise TimeoutError(f"window {name!r} {'did not appear' if visible else 'stayed visible'}")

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
        if shutil.which(argv[0]) is None:
            raise RuntimeError(f"{argv[0]} is not installed")
        process = subprocess.Popen(argv, env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def _start_bus(self):
        """A private session bus: dbus-run-session runs a command that reports the address, then waits on its
        standard input, so closing that input stops the bus."""
        if shutil.which("dbus-run-session") is None:
            raise RuntimeError("dbus-run-session is not installed")
        self._bus = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat'],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.processes.append(self._bus)
        self.bus_address = self._bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError("the session bus did not start")

    def _wait_for_window_manager(self, timeout=30):
        """Until the window manager has announced itself on the root window: a window mapped before that is
        one that it may never manage, and a request such as maximising or closing it would go nowhere."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            result = subprocess.run(["xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                                    capture_output=True, text=True)
            if "window id" in result.stdout:
                return
            time.sleep(0.1)
        raise RuntimeError("the window manager did not start")

    def _start_xvfb(self):
        """Xvfb picks a free display number itself and writes it to a pipe: no two tests can race for one."""
        if shutil.which("Xvfb") is None:
            raise RuntimeError("Xvfb is not installed")
        read_end, write_end = os.pipe()
        process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
                                    "-nolisten", "tcp"], pass_fds=(write_end,),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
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
