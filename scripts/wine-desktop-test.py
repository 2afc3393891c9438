#!/usr/bin/env python3
"""Olvex.exe under Wine on a virtual display: start-up, the tray icon and its menu, the second
instance, the busy port, the shell's "TaskbarCreated", resume, the client launcher and the
tunnel. Run by scripts/test-windows.sh, which provides DISPLAY, WINEPREFIX and a running
wineserver. Screenshots are kept in the artefacts folder.

Every check works on what a user would see or get: log lines of the program's own log file in
the Wine prefix, exit codes, screenshots of the screen, curl's download.
"""
import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

PORT = 41080
READY = re.compile(r"трей: окно готово, иконка (\d+)x\1$", re.M)
ENGINE_MISSING = "the engine is not part of this build"


class Failure(Exception):
    pass


class Pending(Exception):
    """A test whose counterpart is not in this build yet."""


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(pred, what, limit=30.0):
    end = time.monotonic() + limit
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.05)


# ---- screen ---------------------------------------------------------------------------------

class Shot:
    """A screenshot as rows of RGB bytes."""

    def __init__(self, path):
        self.path = path
        out = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                             capture_output=True).stdout
        # P6\n<w> <h>\n255\n<data>
        header = out.split(b"\n", 3)
        self.w, self.h = map(int, header[1].split())
        self.data = header[3]

    def px(self, x, y):
        i = (y * self.w + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]


def screenshot(ctx, name):
    path = os.path.join(ctx.artifacts, f"{name}.png")
    subprocess.run(["import", "-window", "root", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Shot(path)


def changed_box(before, after, region=None):
    """Bounding box (x0, y0, x1, y1) of the pixels that differ, inside region; None if none."""
    x0, y0, x1, y1 = region or (0, 0, after.w, after.h)
    box = None
    for y in range(y0, y1):
        row_a = before.data[(y * before.w + x0) * 3:(y * before.w + x1) * 3]
        row_b = after.data[(y * after.w + x0) * 3:(y * after.w + x1) * 3]
        if row_a == row_b:
            continue
        xs = [x0 + i // 3 for i in range(0, len(row_b), 3) if row_a[i:i + 3] != row_b[i:i + 3]]
        bx0, bx1 = min(xs), max(xs) + 1
        box = (bx0, y, bx1, y + 1) if box is None else (
            min(box[0], bx0), box[1], max(box[2], bx1), y + 1)
    return box


def colour_pixels(shot, colours, tolerance=40, region=None):
    """Pixels close to one of the colours, as (x, y) pairs."""
    x0, y0, x1, y1 = region or (0, 0, shot.w, shot.h)
    found = []
    for y in range(y0, y1):
        for x in range(x0, x1):
            r, g, b = shot.px(x, y)
            for cr, cg, cb in colours:
                if abs(r - cr) + abs(g - cg) + abs(b - cb) <= tolerance:
                    found.append((x, y))
                    break
    return found


# The icons' badge colours: slate with a red mark (not connected), teal (connected).
ICON_COLOURS = [(0x5B, 0x64, 0x70), (0xE5, 0x48, 0x4D), (0x0F, 0x8F, 0x7A)]
# The notification area of Wine's explorer sits in the top left corner without a window manager.
TRAY_REGION = (0, 0, 400, 200)


def find_icon(ctx, name):
    """Centre of the tray icon in a new screenshot, or None when it is not there."""
    shot = screenshot(ctx, name)
    pts = colour_pixels(shot, ICON_COLOURS, region=TRAY_REGION)
    if len(pts) < 20:
        return None
    xs = sorted(p[0] for p in pts)
    ys = sorted(p[1] for p in pts)
    return xs[len(xs) // 2], ys[len(ys) // 2]


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def menu_bands(before, after):
    """The menu's rows: (kind, top, bottom, darkest) with kind "text" or "line", top to bottom."""
    box = changed_box(before, after)
    check(box is not None, "no menu appeared")
    x0, y0, x1, y1 = box
    check(x1 - x0 >= 80 and y1 - y0 >= 60, f"menu too small: {box}")
    # The menu's background is its most common colour.
    counts = {}
    for y in range(y0, y1):
        for x in range(x0, x1):
            p = after.px(x, y)
            counts[p] = counts.get(p, 0) + 1
    bg = max(counts, key=counts.get)
    bg_lum = sum(bg) / 3
    # The menu: the columns, then the rows, that are mostly its background. The changed box may
    # hold more (the icon's highlight, the tray window beside the menu).
    cols = [x for x in range(x0, x1)
            if sum(after.px(x, y) == bg for y in range(y0, y1)) > (y1 - y0) // 2]
    x0, x1 = min(cols), max(cols) + 1
    rows = [y for y in range(y0, y1)
            if sum(after.px(x, y) == bg for x in range(x0, x1)) > (x1 - x0) // 2]
    y0, y1 = min(rows), max(rows) + 1
    box = (x0, y0, x1, y1)
    rows = []
    # Leave out the menu's own border.
    for y in range(y0 + 3, y1 - 3):
        ink = [sum(after.px(x, y)) / 3 for x in range(x0 + 3, x1 - 3)
               if sum(after.px(x, y)) / 3 < bg_lum - 50]
        rows.append((y, len(ink), min(ink) if ink else 255))
    bands = []
    for y, n, darkest in rows:
        if n == 0:
            continue
        if bands and bands[-1]["bottom"] == y:
            b = bands[-1]
            b["bottom"] = y + 1
            b["widest"] = max(b["widest"], n)
            b["darkest"] = min(b["darkest"], darkest)
        else:
            bands.append({"top": y, "bottom": y + 1, "widest": n, "darkest": darkest})
    out = []
    width = x1 - x0 - 6
    for b in bands:
        tall = b["bottom"] - b["top"]
        # A separator is a thin line across the menu; text is taller and broken.
        kind = "line" if tall <= 2 and b["widest"] >= width * 0.7 else "text"
        out.append((kind, b["top"], b["bottom"], b["darkest"]))
    return box, out


# ---- the executable file ------------------------------------------------------------------------

class PeFile:
    """Just enough of a PE32+ file: subsystem, imported DLLs and resources."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.b = f.read()
        b = self.b
        pe = struct.unpack_from("<I", b, 0x3C)[0]
        check(b[pe:pe + 4] == b"PE\0\0", "not a PE file")
        self.machine = struct.unpack_from("<H", b, pe + 4)[0]
        nsect, = struct.unpack_from("<H", b, pe + 6)
        opt_size, = struct.unpack_from("<H", b, pe + 20)
        opt = pe + 24
        check(struct.unpack_from("<H", b, opt)[0] == 0x20B, "not a 64-bit program")
        self.subsystem, = struct.unpack_from("<H", b, opt + 68)
        ndirs, = struct.unpack_from("<I", b, opt + 108)
        self.dirs = [struct.unpack_from("<II", b, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsect):
            s = opt + opt_size + 40 * i
            vsize, va, rsize, raw = struct.unpack_from("<IIII", b, s + 8)
            self.sections.append((va, max(vsize, rsize), raw))

    def off(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise Failure(f"address {rva:#x} outside the sections")

    def cstr(self, rva):
        o = self.off(rva)
        return self.b[o:self.b.index(b"\0", o)].decode()

    def imports(self):
        rva = self.dirs[1][0]
        names = []
        while True:
            ilt, _, _, name, iat = struct.unpack_from("<IIIII", self.b, self.off(rva))
            if name == 0:
                return names
            names.append(self.cstr(name))
            rva += 20

    def resources(self):
        """{type: {id: bytes}} for the first language of each resource."""
        base = self.dirs[2][0]
        b = self.b

        def entries(rva):
            o = self.off(rva)
            named, ids = struct.unpack_from("<HH", b, o + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", b, o + 16 + 8 * i)
                yield name, target

        out = {}
        for rtype, t in entries(base):
            for rid, n in entries(base + (t & 0x7FFFFFFF)):
                _, leaf = next(entries(base + (n & 0x7FFFFFFF)))
                data_rva, size = struct.unpack_from("<II", b, self.off(base + leaf))
                o = self.off(data_rva)
                out.setdefault(rtype, {})[rid] = b[o:o + size]
        return out


def ico_images(path):
    with open(path, "rb") as f:
        b = f.read()
    count, = struct.unpack_from("<H", b, 4)
    images = []
    for i in range(count):
        w, h, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", b, 6 + 16 * i)
        images.append((w or 256, b[offset:offset + size]))
    return images


def version_strings(block):
    """The StringFileInfo values of a VERSIONINFO resource."""
    text = block.decode("utf-16-le", errors="replace")
    values = {}
    for key in ("CompanyName", "FileDescription", "FileVersion", "ProductName",
                "ProductVersion"):
        m = re.search(key + "\0+([^\0]*)", text)
        values[key] = m.group(1) if m else None
    return values


def test_executable(ctx):
    pe = PeFile(ctx.exe)
    check(pe.machine == 0x8664, "not an x86-64 program")
    check(pe.subsystem == 2, f"subsystem {pe.subsystem}: not a windowed program")
    # Only system DLLs: each one is in a fresh Windows (here: the prefix's system folder).
    system32 = os.path.join(ctx.prefix, "drive_c", "windows", "system32")
    present = {n.lower() for n in os.listdir(system32)}
    dlls = pe.imports()
    check(dlls, "no imports read")
    foreign = [d for d in dlls if d.lower() not in present or
               re.match(r"lib(stdc\+\+|gcc|winpthread)", d.lower())]
    check(not foreign, f"imports beyond the system: {foreign}")

    res = pe.resources()
    RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
    check(RT_MANIFEST not in res, "the program carries a manifest")
    check(len(res.get(RT_GROUP_ICON, {})) == 1, "not one application icon")
    group = next(iter(res[RT_GROUP_ICON].values()))
    count, = struct.unpack_from("<H", group, 4)
    images = []
    for i in range(count):
        w, h, _, _, _, _, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        images.append((w or 256, res[RT_ICON][icon_id]))
    check(images == ico_images(ctx.connected_ico),
          f"application icon differs from the connected tray icon: {[w for w, _ in images]}")
    check([w for w, _ in images] == [16, 32, 48, 64, 128, 256], "icon sizes")

    values = version_strings(next(iter(res[RT_VERSION].values())))
    check(values == {"CompanyName": "Olvex", "FileDescription": "Olvex", "FileVersion": "1.0.0.0",
                     "ProductName": "Olvex", "ProductVersion": "1.0.0.0"}, f"version block {values}")
    fixed = next(iter(res[RT_VERSION].values()))
    o = fixed.index(struct.pack("<I", 0xFEEF04BD))
    ms, ls, pms, pls = struct.unpack_from("<IIII", fixed, o + 8)
    check((ms, ls, pms, pls) == (1 << 16, 0, 1 << 16, 0), "fixed file and product version 1.0.0.0")


# ---- Wine and the program -------------------------------------------------------------------

class Context:
    def __init__(self, args):
        self.exe = os.path.abspath(args.exe)
        self.helper = os.path.abspath(args.helper)
        self.artifacts = os.path.abspath(args.artifacts)
        self.linux_build = os.path.abspath(args.linux_build)
        self.connected_ico = os.path.abspath(args.connected_ico)
        self.prefix = os.environ["WINEPREFIX"]
        self.root = os.path.join(self.prefix, "drive_c", "olvex-tests")
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        os.makedirs(self.artifacts, exist_ok=True)
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="olvex-wine-test-")

    def stop_all(self):
        """Ends what a test left running (a failed test may leave the program and its box up,
        which would hold the instance mutex and the port for the next test). Ending the helper
        ends the program it runs."""
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.procs = []

    def close(self):
        self.stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Install:
    """A program folder and a data folder of one test inside the prefix."""

    def __init__(self, ctx, name, client=False):
        self.ctx = ctx
        self.name = name
        self.base = os.path.join(ctx.root, name)
        self.app = os.path.join(self.base, "app")
        os.makedirs(self.app)
        shutil.copy(ctx.exe, os.path.join(self.app, "Olvex.exe"))
        if client:
            self.add_client()
        self.win_base = "C:\\olvex-tests\\" + name
        self.exe = self.win_base + "\\app\\Olvex.exe"
        self.log = os.path.join(self.base, "data", "Olvex", "olvex.log")
        self.client_log = os.path.join(self.app, "AyuGram.log")
        # Handed to the program through the helper: Wine sets LOCALAPPDATA itself.
        self.env = {"LOCALAPPDATA": self.win_base + "\\data",
                    "MASQUE_BOOTSTRAP_URL": "http://127.0.0.1:9",
                    "MASQUE_BOOTSTRAP_TOKEN": "t" * 48}
        # The system's language (Wine takes it from LANG when a program starts).
        self.lang = os.environ.get("LANG", "C.UTF-8")
        self.runs = 0

    def add_client(self):
        shutil.copy(self.ctx.helper, os.path.join(self.app, "AyuGram.exe"))

    def start(self, *args):
        self.runs += 1
        out = open(os.path.join(self.ctx.artifacts, f"{self.name}-{self.runs}.wine.log"), "wb")
        env = [f"{k}={v}" for k, v in self.env.items()]
        p = subprocess.Popen(["wine", self.ctx.helper, "run", *env, "--", self.exe, *args],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=dict(os.environ, LANG=self.lang, LC_ALL=self.lang))
        out.close()
        self.ctx.procs.append(p)
        return p

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, limit=30.0):
        return wait_until(lambda: text in self.log_text(), f"log line {text!r} in {self.name}",
                          limit)

    def client_starts(self):
        try:
            with open(self.client_log, encoding="utf-8-sig") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def keep_log(self):
        if os.path.exists(self.log):
            shutil.copy(self.log, os.path.join(self.ctx.artifacts, f"{self.name}.olvex.log"))


def tray_post(ctx, *args):
    out = open(os.path.join(ctx.artifacts, "tray_post.log"), "ab")
    r = subprocess.run(["wine", ctx.helper, *args], stdin=subprocess.DEVNULL, stdout=out,
                       stderr=subprocess.STDOUT, timeout=120)
    out.close()
    return r.returncode


def wait_exit(p, limit=30.0):
    try:
        return p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end")


def press_in(box, key):
    """Clicks into a box's top left corner (its icon, not a button) to give it the keyboard,
    then presses a key."""
    x0, y0, _, _ = box
    xdotool("mousemove", x0 + 12, y0 + 12, "click", "1")
    time.sleep(0.3)  # the click is an X event Wine handles on its own time
    xdotool("key", key)


# Message boxes show in the middle of the screen, below the tray and its menu.
BOX_REGION = (0, 150, 1280, 800)


def wait_for_box(ctx, before, name):
    """Waits until something new of message-box size shows, and returns its box."""
    def grown():
        box = changed_box(before, screenshot(ctx, name), BOX_REGION)
        return box if box and box[2] - box[0] >= 120 and box[3] - box[1] >= 60 else None
    return wait_until(grown, f"a message box ({name})", 20)


def open_menu(ctx, icon, name):
    before = screenshot(ctx, f"{name}-before")
    xdotool("mousemove", icon[0], icon[1], "click", "3")
    wait_until(lambda: changed_box(before, screenshot(ctx, name)), "the menu", 20)
    time.sleep(0.3)  # let it finish drawing
    return menu_bands(before, screenshot(ctx, name))


# ---- the tests --------------------------------------------------------------------------------

def test_tray(ctx):
    inst = Install(ctx, "tray")
    baseline = find_icon(ctx, "tray-0-baseline")
    check(baseline is None, f"icon colours on the screen before the start: {baseline}")
    p = inst.start("--no-client")
    inst.wait_log("Olvex 1.0.0 запускается (autostart=false, no_client=true); папка данных: "
                  "C:\\olvex-tests\\tray\\data\\Olvex")
    m = wait_until(lambda: READY.search(inst.log_text()), "the tray's ready line")
    check(int(m.group(1)) >= 16, f"small icon size {m.group(1)}")

    icon = wait_until(lambda: find_icon(ctx, "tray-1-icon"), "the tray icon on the screen")

    # A restarted shell loses the icon; its "TaskbarCreated" brings it back.
    check(tray_post(ctx, "delete-icon") == 0, "delete-icon")
    wait_until(lambda: find_icon(ctx, "tray-2-icon-removed") is None, "the icon to go")
    check(tray_post(ctx, "taskbar-created") == 0, "taskbar-created")
    icon = wait_until(lambda: find_icon(ctx, "tray-3-icon-back"), "the icon to come back")

    # The menu: status line (grayed), separator, two items, separator, two items.
    box, bands = open_menu(ctx, icon, "tray-4-menu")
    kinds = [k for k, *_ in bands]
    check(kinds == ["text", "line", "text", "text", "line", "text", "text"],
          f"menu rows {bands} in {box}")
    texts = [b for b in bands if b[0] == "text"]
    check(texts[0][3] > 90, f"status line not grayed: {texts[0]}")
    check(all(t[3] < 60 for t in texts[1:]), f"items not all enabled: {texts}")
    open_client_y = (texts[1][1] + texts[1][2]) // 2
    exit_y = (texts[4][1] + texts[4][2]) // 2
    menu_x = (box[0] + box[2]) // 2

    # "Открыть Olvex" without the client: the ERROR line, then the tray's error box.
    before = screenshot(ctx, "tray-5-before-click")
    xdotool("mousemove", menu_x, open_client_y, "click", "1")
    inst.wait_log("ERROR не удалось запустить C:\\olvex-tests\\tray\\app\\AyuGram.exe: "
                  "program not found")
    err_box = wait_for_box(ctx, before, "tray-6-launch-error")
    press_in(err_box, "Return")
    wait_until(lambda: not changed_box(before, screenshot(ctx, "tray-7-box-closed"), err_box),
               "the error box to close")
    check(p.poll() is None, "the program ended after a failed launch")

    # With the client in place, "Открыть Olvex" starts it in the program folder, no arguments.
    inst.add_client()
    open_menu(ctx, icon, "tray-8-menu")
    xdotool("mousemove", menu_x, open_client_y, "click", "1")
    wait_until(lambda: inst.client_starts(), "the client to start")
    check(inst.client_starts() == ["C:\\olvex-tests\\tray\\app 0"], inst.client_starts())

    # A second instance starts the client and ends with 0; with --autostart it only ends.
    check(wait_exit(inst.start()) == 0, "second instance exit code")
    wait_until(lambda: len(inst.client_starts()) == 2, "the second instance's client")
    check(wait_exit(inst.start("--autostart")) == 0, "second instance with --autostart")
    time.sleep(1)  # room for a wrong client start to show
    check(len(inst.client_starts()) == 2, "--autostart second instance started the client")
    # The first instance keeps logging its retries; a second one would log its own start.
    check(inst.log_text().count("запускается") == 1, "a second instance wrote to the log")

    # Resume restarts the connection once; without an engine there is nothing to restart, and
    # the program keeps going.
    check(tray_post(ctx, "resume") == 0, "resume")
    time.sleep(0.5)
    check(p.poll() is None, "the program ended after resume")

    # "Выход": the line, and exit code 0.
    open_menu(ctx, icon, "tray-9-menu")
    xdotool("mousemove", menu_x, exit_y, "click", "1")
    inst.wait_log("INFO завершение: команда «Выход» из трея")
    check(wait_exit(p) == 0, f"exit code {p.returncode}")
    inst.keep_log()


def hold_port():
    """A Linux listener on the proxy port. The port may still be winding down after the previous
    test's program, so binding is retried for a while."""
    def bind():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", PORT))
        except OSError:
            s.close()
            return None
        s.listen()
        return s
    return wait_until(bind, f"127.0.0.1:{PORT} to be free", 15)


def test_busy_port(ctx):
    inst = Install(ctx, "busy-port")
    holder = hold_port()
    try:
        before = screenshot(ctx, "busy-0-before")
        p = inst.start("--no-client")
        inst.wait_log("ERROR порт 127.0.0.1:41080 занят")
        box = wait_for_box(ctx, before, "busy-1-retry-cancel")
    finally:
        holder.close()
    # Retry (the default button) once the port is free: start-up goes on.
    press_in(box, "Return")
    wait_until(lambda: READY.search(inst.log_text()), "start-up after Retry")
    check(inst.log_text().count("занят") == 1, "asked more than once")
    check(tray_post(ctx, "close") == 0, "close")
    check(wait_exit(p) == 0, f"exit code after close {p.returncode}")

    # Cancel: the fatal box names the port, exit code 1.
    holder = hold_port()
    try:
        before = screenshot(ctx, "busy-2-before")
        p = inst.start("--no-client")
        box = wait_for_box(ctx, before, "busy-3-retry-cancel")
        press_in(box, "Escape")
        # The fatal box replaces the question; it is smaller (one line of text).
        def fatal_box():
            b = changed_box(before, screenshot(ctx, "busy-4-fatal"), BOX_REGION)
            return b if b and b != box and b[2] - b[0] >= 120 else None
        fatal = wait_until(fatal_box, "the fatal error box", 20)
        press_in(fatal, "Return")
        check(wait_exit(p) == 1, f"exit code after Cancel {p.returncode}")
    finally:
        holder.close()
    inst.keep_log()


def start_tunnel_peers(ctx, *node_args, listen=("--h3-listen", "--h2-listen")):
    """A web server, a masque-node with `node_args` and a control plane whose bootstrap names
    that node, all Linux processes on loopback. Returns (web address, payload, bootstrap URL,
    token). The node's HTTP/3 and HTTP/2 listeners share one port number."""
    node_bin = os.path.join(ctx.linux_build, "tools", "masque-node", "masque-node")
    cp_bin = os.path.join(ctx.linux_build, "tools", "control-plane", "control-plane")
    if not (os.path.exists(node_bin) and os.path.exists(cp_bin)):
        raise Pending("masque-node and control-plane are not built on Linux")
    tmp = tempfile.mkdtemp(dir=ctx.tmp)

    def listening(what, path, proc):
        def addr():
            if proc.poll() is not None:
                raise Failure(f"{what} ended: see {path}")
            with open(path) as f:
                for line in f:
                    if line.startswith(f"listening {what} "):
                        return line.split()[2]
            return None
        return wait_until(addr, f"{what} to listen")

    def spawn(name, *cmd):
        out = open(os.path.join(tmp, f"{name}.out"), "w")
        err = open(os.path.join(ctx.artifacts, f"{name}.err"), "w")
        p = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        ctx.procs.append(p)
        return p, os.path.join(tmp, f"{name}.out")

    ssl = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-days", "1", "-subj", "/CN=test-ca", "-keyout", f"{tmp}/ca.key", "-out", f"{tmp}/ca.pem")
    ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=test-node", "-keyout", f"{tmp}/node.key", "-out", f"{tmp}/node.csr")
    with open(f"{tmp}/node.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    ssl("x509", "-req", "-in", f"{tmp}/node.csr", "-CA", f"{tmp}/ca.pem", "-CAkey",
        f"{tmp}/ca.key", "-CAcreateserial", "-days", "1", "-extfile", f"{tmp}/node.ext",
        "-out", f"{tmp}/node.pem")

    # What curl downloads: a file served on loopback, reached only through the tunnel's route.
    payload = os.urandom(256 * 1024)
    web = os.path.join(tmp, "web")
    os.makedirs(web)
    with open(os.path.join(web, "payload.bin"), "wb") as f:
        f.write(payload)
    srv, srv_out = spawn("http-server", sys.executable, "-u", "-c",
                         "import http.server, functools, sys\n"
                         "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                         "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
                         "print('listening http', '127.0.0.1:%d' % s.server_address[1], flush=True)\n"
                         "s.serve_forever()\n", web)
    web_addr = listening("http", srv_out, srv)
    listeners = [a for flag in listen for a in (flag, "127.0.0.1:0")]
    node, node_out = spawn("masque-node", node_bin, *listeners, "--cert", f"{tmp}/node.pem",
                           "--key", f"{tmp}/node.key", "--user", "wine", "--password",
                           "wine-secret", "--padding", "1300",
                           # The health probe's destination is the web server here.
                           "--map", f"149.154.167.41:443={web_addr}", *node_args)
    node_addr = listening("h3" if "--h3-listen" in listen else "h2", node_out, node)
    with open(f"{tmp}/ca.pem") as f:
        ca = f.read()
    with open(f"{tmp}/bootstrap.json", "w") as f:
        json.dump({"nodes": [{"name": "wine-1", "addr": node_addr, "ca_pem": ca}],
                   "key": {"name": "wine", "secret": "wine-secret"},
                   "route": {"nets": ["127.0.0.0/8"], "domain_suffixes": []}}, f)
    token = "0123456789abcdef" * 3
    cp, cp_out = spawn("control-plane", cp_bin, "--listen", "127.0.0.1:0", "--token", token,
                       "--bootstrap", f"{tmp}/bootstrap.json")
    cp_addr = listening("http", cp_out, cp)
    return web_addr, payload, f"http://{cp_addr}", token


def start_connected(ctx, name, url, token):
    """Olvex.exe against the control plane at `url`, once its tunnel is up."""
    inst = Install(ctx, name)
    inst.env.update(MASQUE_BOOTSTRAP_URL=url, MASQUE_BOOTSTRAP_TOKEN=token)
    p = inst.start("--no-client")

    def outcome():
        log = inst.log_text()
        if "туннель поднят: " in log:
            return "up"
        if ENGINE_MISSING in log:
            return "missing"
        return None
    if wait_until(outcome, "the tunnel or the engine's absence", 60) == "missing":
        raise Pending("the desktop program has no engine yet")
    return inst, p


def check_download(ctx, web_addr, payload):
    """curl, as the messenger, downloads the payload through 127.0.0.1:41080."""
    got = os.path.join(ctx.tmp, "got.bin")
    r = subprocess.run(["curl", "-sS", "--max-time", "60", "--socks5-hostname",
                        f"127.0.0.1:{PORT}", "-o", got, f"http://{web_addr}/payload.bin"],
                       capture_output=True, text=True)
    check(r.returncode == 0, f"curl: {r.returncode} {r.stderr}")
    with open(got, "rb") as f:
        check(f.read() == payload, "downloaded bytes differ")


def stop_program(ctx, inst, p):
    """Closes the program's tray window (once it has one) and waits for the program to end."""
    if p.poll() is None:
        try:
            wait_until(lambda: READY.search(inst.log_text()), "the tray's ready line")
            tray_post(ctx, "close")
            wait_exit(p)
        finally:
            inst.keep_log()
    else:
        inst.keep_log()


def test_tunnel(ctx):
    web_addr, payload, url, token = start_tunnel_peers(ctx)
    inst, p = start_connected(ctx, "tunnel", url, token)
    try:
        # The start-up self-check is the first to use the tunnel.
        inst.wait_log("INFO node wine-1: transport h3 (QUIC)")
        check_download(ctx, web_addr, payload)

        # Resume gives exactly one reconnect.
        before = inst.log_text().count("переподключение (перезапуск)")
        check(tray_post(ctx, "resume") == 0, "resume")
        wait_until(lambda: inst.log_text().count("переподключение (перезапуск)") > before,
                   "the reconnect after resume")
        time.sleep(1)
        check(inst.log_text().count("переподключение (перезапуск)") == before + 1,
              "more than one reconnect")
    finally:
        stop_program(ctx, inst, p)


def test_tunnel_h3_only(ctx):
    """A node that serves HTTP/3 alone: the program reaches it over QUIC."""
    web_addr, payload, url, token = start_tunnel_peers(ctx, listen=("--h3-listen",))
    inst, p = start_connected(ctx, "tunnel-h3", url, token)
    try:
        inst.wait_log("INFO node wine-1: transport h3 (QUIC)")
        check_download(ctx, web_addr, payload)
        check("transport h2" not in inst.log_text(), "fell back to HTTP/2")
    finally:
        stop_program(ctx, inst, p)


def test_tunnel_h2_fallback(ctx):
    """The node's UDP side swallows everything: after 4 s the program falls back to HTTP/2."""
    web_addr, payload, url, token = start_tunnel_peers(ctx, "--h3-blackhole")
    inst, p = start_connected(ctx, "tunnel-h2", url, token)
    try:
        inst.wait_log("WARN h3 connect timed out on wine-1, falling back to h2")
        inst.wait_log("INFO node wine-1: transport h2 (TCP)")
        check_download(ctx, web_addr, payload)
    finally:
        stop_program(ctx, inst, p)


def test_russian_error_texts(ctx):
    """On a Russian system the system's error texts reach the UTF-8 log in Russian."""
    inst = Install(ctx, "russian")
    inst.lang = "ru_RU.UTF-8"
    p = inst.start("--no-client")
    try:
        # The control plane's port refuses the connection.
        inst.wait_log("не удалось подключиться: bootstrap fetch failed: http://127.0.0.1:9: ")
        with open(inst.log, "rb") as f:
            raw = f.read()
        raw.decode("utf-8")  # raises on anything that is not UTF-8
        check("Соединение отвергнуто (os error 10061)" in inst.log_text(),
              "no Russian text for a refused connection")
    finally:
        stop_program(ctx, inst, p)


TESTS = [test_executable, test_tray, test_busy_port, test_tunnel, test_tunnel_h3_only,
         test_tunnel_h2_fallback, test_russian_error_texts]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--helper", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--linux-build", required=True)
    ap.add_argument("--connected-ico", required=True)
    ap.add_argument("tests", nargs="*")
    args = ap.parse_args()
    ctx = Context(args)
    passed = failed = skipped = 0
    try:
        for t in TESTS:
            if args.tests and t.__name__ not in args.tests:
                continue
            start = time.monotonic()
            try:
                t(ctx)
                passed += 1
                verdict = "ok"
            except Pending as e:
                skipped += 1
                verdict = f"pending ({e})"
            except Exception as e:  # noqa: BLE001 - every failure is reported the same way
                failed += 1
                verdict = f"FAILED: {e}"
                traceback.print_exc()
            finally:
                ctx.stop_all()
            print(f"{t.__name__}: {verdict} ({time.monotonic() - start:.1f} s)", flush=True)
    finally:
        ctx.close()
    print(f"wine: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
