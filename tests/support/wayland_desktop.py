"""A private Wayland desktop for tests: sway headless, a session bus, a panel that hosts StatusNotifier items
(swaybar or waybar), grim for screenshots and a virtual pointer for real clicks.

Sway refuses to run as root, so when the tests run as root the compositor, the panel and the application run
as an unprivileged user made for the tests, with a runtime folder of their own; the test itself stays root
and reaches their sockets and processes from outside."""
import grp
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import time

from desktop import _stop, errors_of, start_logged
from virtual_pointer import VirtualPointer

TEST_USER = "zorla-test"
WIDTH, HEIGHT = 1280, 800
BAR_HEIGHT = 24

SWAY_CONFIG = """xwayland disable
output HEADLESS-1 mode {width}x{height} position 0 0
focus_follows_mouse no
# As GNOME and KDE do, a window that asks to be activated comes to the front.
focus_on_window_activation focus
{bar}
"""
SWAYBAR = """bar {{
  position top
  height {height}
  tray_output *
  status_command true
}}"""
WAYBAR_CONFIG = {"layer": "top", "position": "top", "height": BAR_HEIGHT, "modules-left": [],
                 "modules-center": [], "modules-right": ["tray"], "tray": {"icon-size": 16, "spacing": 4}}
WAYBAR_STYLE = "* { font-family: sans-serif; font-size: 12px; } window#waybar { background: #202020; }\n"
# The session bus lets the test, which may be root, in beside the desktop's own user.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="*"/></policy>
</busconfig>
"""


def ensure_test_user():
    """The unprivileged user that runs the desktop; made on first use when the tests run as root."""
    try:
        return pwd.getpwnam(TEST_USER)
    except KeyError:
        pass
    subprocess.run(["useradd", "--system", "--create-home", "--home-dir", f"/var/lib/{TEST_USER}",
                    "--shell", "/usr/sbin/nologin", TEST_USER], capture_output=True)
    return pwd.getpwnam(TEST_USER)  # made by this call, or by another test at the same moment


class WaylandDesktop:
    """sway headless with `panel` ("swaybar", "waybar" or None) on a private session bus, inside `with`."""

    kind = "wayland"
    window_manager = True

    def __init__(self, panel="swaybar"):
        self.panel = panel
        self.processes = []
        self.panel_process = None
        self.pointer = None
        if os.getuid() == 0:
            user = ensure_test_user()
            self.uid, self.gid = user.pw_uid, user.pw_gid
        else:
            self.uid, self.gid = os.getuid(), os.getgid()

    # --- starting and stopping -----------------------------------------------------

    def __enter__(self):
        try:
            self.dir = tempfile.mkdtemp(prefix="wayland-desktop-")
            os.chmod(self.dir, 0o755)
            self.runtime_dir = self.own(tempfile.mkdtemp(prefix="runtime-"))
            # A home of its own, so that no cache or setting of another run is shared.
            self.home = os.path.join(self.dir, "home")
            os.mkdir(self.home)
            self.own(self.home)
            self.write("sway.conf", SWAY_CONFIG.format(
                width=WIDTH, height=HEIGHT, bar=SWAYBAR.format(height=BAR_HEIGHT) if self.panel == "swaybar" else ""))
            self.write("bus.conf", BUS_CONFIG)
            self._start_bus()
            self._start_sway()
            self.pointer = VirtualPointer(self.runtime_dir, self.wayland_display, WIDTH, HEIGHT)
            if self.panel == "waybar":
                self.start_waybar()
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        if self.pointer is not None:
            self.pointer.close()
        for process in reversed(self.processes):
            _stop(process)
            if process is getattr(self, "_bus", None):
                process.stdin.close()
                process.stdout.close()
            if getattr(process, "stderr_file", None):
                process.stderr_file.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def own(self, path):
        """Hands `path`, and all below it, to the desktop's user."""
        if os.getuid() == 0:
            for root, dirs, files in os.walk(path):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.lchown(name, self.uid, self.gid)
        return path

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def command(self, argv):
        """`argv` run as the desktop's user."""
        if os.getuid() != 0:
            return list(argv)
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--", *argv]

    def reachable(self, binary):
        """`binary` where the desktop's user can run it: in place when it can, else a copy beside its stand-in
        for taskkill and its watcher (a build tree under a private home is out of its reach)."""
        if subprocess.run(self.command(["test", "-x", binary]), cwd="/").returncode == 0:
            return binary
        staged = os.path.join(self.dir, "bin")
        os.makedirs(staged, exist_ok=True)
        for name in (os.path.basename(binary), "taskkill", "zorla-desktop-watcher"):
            source = os.path.join(os.path.dirname(binary), name)
            if os.path.exists(source):
                shutil.copy2(source, os.path.join(staged, name))
                os.chmod(os.path.join(staged, name), 0o755)
        os.chmod(staged, 0o755)
        return os.path.join(staged, os.path.basename(binary))

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime_dir, NO_AT_BRIDGE="1", GDK_BACKEND="wayland",
                   DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        if getattr(self, "wayland_display", None):
            env["WAYLAND_DISPLAY"] = self.wayland_display
        env.update(extra)
        return env

    def popen(self, argv, **kwargs):
        """A process of the desktop's user, its standard error kept for `errors`."""
        return start_logged(argv, self.processes, command=self.command(argv), cwd=self.dir, **kwargs)

    errors = staticmethod(errors_of)

    def _start_bus(self):
        self._bus = subprocess.Popen(
            self.command(["dbus-run-session", f"--config-file={self.dir}/bus.conf", "--", "sh", "-c",
                          'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat']),
            env=dict(os.environ, XDG_RUNTIME_DIR=self.runtime_dir, HOME=self.home), cwd=self.dir,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.processes.append(self._bus)
        self.bus_address = self._bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError("the session bus did not start")

    def _start_sway(self, timeout=30):
        env = self.env(WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                       WLR_HEADLESS_OUTPUTS="1")
        env.pop("GDK_BACKEND")
        self.sway = self.popen(["sway", "-c", os.path.join(self.dir, "sway.conf")], env=env)
        deadline = time.time() + timeout
        while time.time() < deadline and self.sway.poll() is None:
            names = os.listdir(self.runtime_dir)
            displays = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            sockets = [n for n in names if n.startswith("sway-ipc.")]
            if displays and sockets:
                self.wayland_display = displays[0]
                self.swaysock = os.path.join(self.runtime_dir, sockets[0])
                if self.swaymsg("-t", "get_outputs", check=False) is not None:
                    if self.panel != "swaybar" or self._bar_up():
                        return
            time.sleep(0.1)
        raise RuntimeError(f"sway did not start: {self.errors(self.sway)}")

    def _bar_up(self):
        return bool(self.swaybars())

    def swaybars(self):
        """The swaybar processes of this desktop: sway starts them detached, so they are found by their runtime
        folder."""
        needle = f"XDG_RUNTIME_DIR={self.runtime_dir}".encode()
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() != "swaybar":
                        continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read().split(b"\0"):
                        found.append(int(entry))
            except (OSError, ValueError):
                continue
        return found

    def kill_compositor(self):
        """Ends sway at once, as a crash of the compositor would; its clients lose their connection."""
        self.sway.kill()
        self.sway.wait()

    def start_waybar(self):
        config = self.write("waybar.json", json.dumps(WAYBAR_CONFIG))
        style = self.write("waybar.css", WAYBAR_STYLE)
        env = self.env()
        env.pop("GDK_BACKEND")
        self.panel_process = self.popen(["waybar", "-c", config, "-s", style], env=env)

    def stop_panel(self):
        """Ends the panel, as when it crashes."""
        if self.panel == "waybar":
            _stop(self.panel_process)
        else:
            for pid in self.swaybars():
                os.kill(pid, 15)

    # --- what the compositor knows -----------------------------------------------

    def swaymsg(self, *args, check=True):
        result = subprocess.run(["swaymsg", "-s", self.swaysock, "-r", *args], capture_output=True, text=True)
        if result.returncode != 0:
            if check:
                raise RuntimeError(f"swaymsg {' '.join(args)} failed: {result.stdout} {result.stderr}")
            return None
        return json.loads(result.stdout) if result.stdout.strip() else None

    def views(self):
        """Every mapped toplevel of the compositor's tree."""
        found = []

        def walk(node):
            if node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(self.swaymsg("-t", "get_tree"))
        return found

    # A window is named by its client's process id: sway gives a view a new id each time it is mapped.

    def view(self, window):
        return next((v for v in self.views() if v["pid"] == window), None)

    def find_windows(self, name):
        return [v["pid"] for v in self.views() if v.get("name") == name and v.get("visible")]

    def wait_for_window(self, name, timeout=120, visible=True):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.find_windows(name)
            if bool(found) == visible:
                return found[0] if found else None
            time.sleep(0.2)
        raise TimeoutError(f"window {name!r} {'did not appear' if visible else 'stayed visible'}")

    def active_window(self):
        return next((v["pid"] for v in self.views() if v.get("focused")), None)

    def app_id(self, window):
        return (self.view(window) or {}).get("app_id")

    def close_window(self, window):
        """Closes `window` as a user does with the compositor's close binding."""
        self.swaymsg(f"[pid={window}]", "kill")

    def activate(self, window):
        self.swaymsg(f"[pid={window}]", "focus")

    # --- the screen ----------------------------------------------------------------

    def screenshot(self, path=None):
        """The screen as (width, height, RGB bytes); written to `path` as PNG when one is given."""
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime_dir, WAYLAND_DISPLAY=self.wayland_display)
        if path:
            subprocess.run(["grim", path], env=env, check=True)
        raw = subprocess.run(["grim", "-t", "ppm", "-"], env=env, capture_output=True, check=True).stdout
        # P6\n<width> <height>\n255\n<pixels>
        header, rest = raw.split(b"\n", 1)
        size, rest = rest.split(b"\n", 1)
        _, pixels = rest.split(b"\n", 1)
        width, height = map(int, size.split())
        return width, height, pixels

    def tray_icon_point(self, timeout=30):
        """The centre of the tray icon in the panel: the cyan of its drawing, found in a screenshot."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            width, _, pixels = self.screenshot()
            xs, ys = [], []
            for y in range(BAR_HEIGHT):
                for x in range(width - 200, width):
                    r, g, b = pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]
                    if b > 150 and g > 130 and r < 120:
                        xs.append(x)
                        ys.append(y)
            if len(xs) > 10:
                return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2
            time.sleep(0.3)
        raise TimeoutError("no tray icon in the panel")

    def light_box(self, region, shot=None):
        """The bounding box (x, y, width, height) of the light pixels inside `region` (x, y, width, height): a
        menu, drawn light over the dark page and panel; None when there are too few to be one."""
        width, _, pixels = shot or self.screenshot()
        rx, ry, rw, rh = region
        xs, ys = [], []
        for y in range(ry, ry + rh):
            row = pixels[(y * width + rx) * 3:(y * width + rx + rw) * 3]
            for i in range(0, len(row), 3):
                if row[i] > 225 and row[i + 1] > 225 and row[i + 2] > 225:
                    xs.append(rx + i // 3)
                    ys.append(y)
        if len(xs) < 400:
            return None
        return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1

    def cover_window(self):
        """Another program's window, mapped over the others with the focus; ends with the desktop."""
        script = ("import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk; "
                  "w = Gtk.Window(title='cover'); w.connect('destroy', Gtk.main_quit); w.show_all(); Gtk.main()")
        process = self.popen(["/usr/bin/python3", "-c", script], env=self.env())
        self.wait_for_window("cover")
        return process

    def click(self, x, y, button=1):
        self.pointer.click(x, y, button)
