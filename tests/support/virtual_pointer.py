"""A pointer of our own on a wlroots compositor: a Wayland client that speaks the wire protocol itself and
drives a zwlr_virtual_pointer_v1, so that clicks reach panels and windows as a mouse's would.

Only what a pointer needs: the registry, one sync, the manager's create request, and absolute motion,
buttons and frames."""
import os
import socket
import struct
import time

BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}  # BTN_LEFT, BTN_MIDDLE, BTN_RIGHT

_DISPLAY = 1
_REGISTRY = 2
_CALLBACK = 3
_MANAGER = 4
_POINTER = 5


def _string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


class VirtualPointer:
    """A virtual pointer on the compositor at `runtime_dir`/`display`, over the layout `width` × `height`."""

    def __init__(self, runtime_dir, display, width, height):
        self.width, self.height = width, height
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(os.path.join(runtime_dir, display))
        self._buffer = b""
        self._send(_DISPLAY, 1, struct.pack("<I", _REGISTRY))  # get_registry
        self._send(_DISPLAY, 0, struct.pack("<I", _CALLBACK))  # sync
        manager = None
        for sender, opcode, body in self._events_until_sync():
            if sender == _REGISTRY and opcode == 0:  # global
                name, length = struct.unpack_from("<II", body)
                interface = body[8:8 + length - 1].decode()
                version = struct.unpack_from("<I", body, 8 + length + (-length % 4))[0]
                if interface == "zwlr_virtual_pointer_manager_v1":
                    manager = (name, min(version, 1))
        if manager is None:
            raise RuntimeError("the compositor offers no zwlr_virtual_pointer_manager_v1")
        name, version = manager
        self._send(_REGISTRY, 0, struct.pack("<I", name) + _string("zwlr_virtual_pointer_manager_v1") +
                   struct.pack("<II", version, _MANAGER))  # bind
        self._send(_MANAGER, 0, struct.pack("<II", 0, _POINTER))  # create_virtual_pointer on the default seat
        self._roundtrip()

    def close(self):
        self.sock.close()

    def move(self, x, y):
        self._send(_POINTER, 1, struct.pack("<IIIII", self._time(), int(x), int(y), self.width, self.height))
        self._send(_POINTER, 4, b"")  # frame
        self._roundtrip()

    def button(self, button, pressed):
        self._send(_POINTER, 2, struct.pack("<III", self._time(), BUTTONS[button], 1 if pressed else 0))
        self._send(_POINTER, 4, b"")
        self._roundtrip()

    def click(self, x, y, button=1):
        self.move(x, y)
        time.sleep(0.1)  # the surface under the pointer gets its enter first
        self.button(button, True)
        time.sleep(0.05)
        self.button(button, False)

    @staticmethod
    def _time():
        return int(time.monotonic() * 1000) & 0xFFFFFFFF

    def _send(self, sender, opcode, body):
        self.sock.sendall(struct.pack("<II", sender, ((8 + len(body)) << 16) | opcode) + body)

    def _roundtrip(self):
        self._send(_DISPLAY, 0, struct.pack("<I", _CALLBACK))
        for _ in self._events_until_sync():
            pass

    def _events_until_sync(self):
        """The events up to the sync callback's done; a protocol error raises."""
        self.sock.settimeout(10)
        while True:
            while len(self._buffer) < 8:
                self._read()
            sender, word = struct.unpack_from("<II", self._buffer)
            size = word >> 16
            while len(self._buffer) < size:
                self._read()
            body, self._buffer = self._buffer[8:size], self._buffer[size:]
            opcode = word & 0xFFFF
            if sender == _DISPLAY and opcode == 0:
                length = struct.unpack_from("<I", body, 8)[0]
                raise RuntimeError(f"Wayland protocol error: {body[12:12 + length - 1].decode()}")
            if sender == _CALLBACK and opcode == 0:
                return
            yield sender, opcode, body

    def _read(self):
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("the compositor closed the connection")
        self._buffer += data
