#!/usr/bin/env python3
"""Fails when an #include crosses a layer of the source tree the wrong way.

Layers, from the bottom:
  src/platform/            operating-system services
  src/platform/framework/  the desktop framework
  src/platform/builtin/    the framework's built-in command sets
  src/types, config        the application's state and configuration
  src/shell                the shell and the sidecar's supervision
  src/commands             the page commands (they use the shell's sidecar conventions)
  src/main.cpp, src/run_app.*   the assembly, on top of all

An operating-system service includes no framework or built-in header, and no
windowing or web-view library; the framework includes no built-in set.
Application code reaches the outside only through platform headers: no GTK,
WebKit, curl, OpenSSL or Asio. Nothing in src/platform includes application
code, the shell includes no command, and only the assembly includes itself.
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)

TOOLKIT = ("gtk/", "gdk/", "gdk-pixbuf/", "webkit2/", "libsoup/", "glib", "gio/", "glib-object.h")
OUTSIDE = TOOLKIT + ("curl/", "openssl/", "asio", "brotli/", "iconv.h")
ASSEMBLY_HEADERS = ("run_app.h",)
APP_HEADERS = ASSEMBLY_HEADERS + ("shell/", "commands/", "types/", "static_config.h", "capabilities.h")
APP_LAYERS = ("state", "shell", "commands")


def layer_of(path):
    parts = path.parts
    if parts[:2] == ("src", "platform"):
        if len(parts) > 3 and parts[2] in ("framework", "builtin"):
            return parts[2]
        return "os"
    if parts[:1] == ("config",) or parts[:2] == ("src", "types"):
        return "state"
    if parts[:2] == ("src", "shell"):
        return "shell"
    if parts[:2] == ("src", "commands"):
        return "commands"
    if len(parts) == 2 and parts[0] == "src":
        return "assembly"
    return None


def violation(layer, bracket, header):
    quoted = bracket == '"'
    if layer == "os":
        if header.startswith(("platform/framework/", "platform/builtin/")):
            return "an operating-system service includes a framework header"
        if header.startswith(TOOLKIT):
            return "an operating-system service includes a windowing library"
    if layer == "framework" and quoted and header.startswith("platform/builtin/"):
        return "the framework includes a built-in command set"
    if layer in ("os", "framework", "builtin") and quoted and header.startswith(APP_HEADERS):
        return "the platform includes application code"
    if layer in APP_LAYERS and bracket == "<" and header.startswith(OUTSIDE):
        return "application code includes an outside library instead of a platform header"
    if layer in APP_LAYERS and quoted and header.startswith(ASSEMBLY_HEADERS):
        return "a subsystem includes the assembly"
    if layer in ("state", "shell") and quoted and header.startswith("commands/"):
        return "the shell includes a page command"
    return None


def check(root):
    """The crossing includes under `root`, and how many files were read."""
    faults = []
    checked = 0
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root)
        layer = layer_of(rel)
        if layer is None:
            continue
        checked += 1
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            reason = violation(layer, match.group(1), match.group(2))
            if reason:
                line = text.count("\n", 0, match.start()) + 1
                faults.append(f"{rel}:{line}: {reason}: {match.group(2)}")
    return faults, checked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True, type=pathlib.Path)
    args = parser.parse_args()
    faults, checked = check(args.source_dir)
    for fault in faults:
        print(fault)
    if checked == 0:
        print("no source files found under " + str(args.source_dir))
        return 1
    print(f"{checked} files checked, {len(faults)} crossing includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
