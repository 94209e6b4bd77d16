"""The mail window with a real account, on a virtual display.

Run inside a private session bus with an unlocked keyring and an X server (see CMakeLists.txt).
The account is added the way the top-level README says (the engine alone on the desktop program's
store, POST /accounts), against a Dovecot account of the test's own; then the desktop program's
test build opens it. Checked with the pointer and keyboard of the display (xdotool) and its
photographs (ImageMagick): the account's mail is in the window; in dark mode a picture of
saturated colours keeps them; a menu opened from the keyboard sits below the focused row, not at
the pointer; a quick click on a drag area leaves the window where it was, a held drag moves it; a
mail whose named elements hide the parts of its parsed document shows its text.
"""
import argparse
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from display_session import Window, add_account_by_recipe, check, click_at, failures, message, wait_for, xdo  # noqa: E402
from mail_account import MailAccount  # noqa: E402

COLOURS = [(246, 0, 9), (4, 0, 251), (0, 200, 30), (250, 220, 0)]
BLOCK = 40


def colour_blocks_bmp():
    """Uncompressed BMP, the colours side by side as BLOCK-pixel squares."""
    width, height = BLOCK * len(COLOURS), BLOCK
    row = (width * 3 + 3) // 4 * 4
    pixels = bytearray(row * height)
    for y in range(height):
        for x in range(width):
            r, g, b = COLOURS[x // BLOCK]
            pixels[y * row + x * 3:y * row + x * 3 + 3] = bytes((b, g, r))
    head = b"BM" + (54 + len(pixels)).to_bytes(4, "little") + b"\0\0\0\0" + (54).to_bytes(4, "little")
    info = ((40).to_bytes(4, "little") + width.to_bytes(4, "little") + height.to_bytes(4, "little") +
            (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + b"\0" * 4 +
            len(pixels).to_bytes(4, "little") + b"\0" * 16)
    return head + info + bytes(pixels)


def pixel(shot, x, y):
    text = subprocess.run(["convert", shot, "-crop", f"1x1+{x}+{y}", "+repage", "txt:-"],
                          capture_output=True, text=True).stdout
    found = re.search(r"#([0-9A-Fa-f]{6})\b", text.split("\n", 1)[-1])
    value = int(found.group(1), 16) if found else 0
    return (value >> 16) & 255, (value >> 8) & 255, value & 255


def mapped_popups():
    """Mapped top-level windows that can be seen, with their geometry. A menu's toolkit also maps an
    input-only window off the screen for its grab, a moment before the menu itself."""
    run = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True)
    found = []
    for line in run.stdout.splitlines():
        line = line.strip()
        if not line.startswith("0x"):
            continue
        wid = line.split()[0]
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" not in info or "Class: InputOnly" in info:
            continue
        field = lambda name: int(info.split(name)[1].split()[0])
        found.append((wid, field("Absolute upper-left X:"), field("Absolute upper-left Y:"),
                      field("Width:"), field("Height:")))
    return found


def dark_picture(window, artefacts):
    toggle = wait_for(lambda: window.layout().get("darkToggle"), 10)
    if check(toggle is not None, "the rail offers dark mode"):
        click_at(window, (toggle[0] + toggle[2]) // 2, (toggle[1] + toggle[3]) // 2)
    check(bool(wait_for(lambda: window.layout().get("theme") == "dark", 10)), "the window is dark")
    row = wait_for(lambda: window.row("Holiday photos"), 10)
    if not check(row is not None, "the conversation with the picture is listed"):
        return
    click_at(window, row[0] + 60, (row[1] + row[3]) // 2)
    picture = wait_for(lambda: window.layout().get("picture"), 15)
    if not check(picture is not None, "the picture is shown"):
        return
    wait_for(lambda: window.layout().get("pictureLayer"), 5)
    shot = os.path.join(artefacts, "dark-mail-picture.png")
    ox, oy = window.origin()
    blocks = [(ox + picture[0] + BLOCK * i + BLOCK // 2, oy + picture[1] + BLOCK // 2) for i in range(len(COLOURS))]
    beside = (ox + picture[2] + BLOCK // 2, oy + picture[1] + BLOCK // 2)
    reads = []

    def painted():
        # The copies over the inverted mail reach the screen a while after the page has them; the
        # photograph counts once every block differs from the mail beside the picture and two
        # photographs in a row agree, whatever colours they show.
        subprocess.run(["import", "-window", "root", shot], check=False)
        ground = pixel(shot, *beside)
        reads.append([pixel(shot, x, y) for x, y in blocks])
        return len(reads) > 1 and reads[-1] == reads[-2] and ground not in reads[-1]

    wait_for(painted, 20, 0.2)
    for colour, got in zip(COLOURS, reads[-1]):
        check(all(abs(a - b) <= 8 for a, b in zip(got, colour)),
              f"in dark mode the picture keeps {colour} within 8 levels (got {got})")


# Named elements become properties of the parsed mail's document that hide its body and root.
CLOBBERING = [
    ("Named body and root", '<img name="body"><img name="documentElement"><p>Text under named pictures</p>',
     "Text under named pictures"),
    ("Named body and view", '<img name="body"><form name="defaultView"></form><p>Text beside a named form</p>',
     "Text beside a named form"),
]


def named_elements(window):
    for subject, _, text in CLOBBERING:
        row = wait_for(lambda: window.row(subject), 10)
        if not check(row is not None, f"the mail {subject!r} is listed"):
            continue
        click_at(window, row[0] + 60, (row[1] + row[3]) // 2)
        shown = wait_for(lambda: text in (window.layout().get("mailText") or ""), 15, 0.2)
        check(bool(shown), f"the mail {subject!r} shows its text (shows {window.layout().get('mailText')!r})")


def keyboard_menu(window, artefacts):
    row = wait_for(lambda: window.row("Plain note"), 10)
    if not check(row is not None, "the plain conversation is listed"):
        return
    click_at(window, row[0] + 60, (row[1] + row[3]) // 2)
    focused = wait_for(lambda: window.layout().get("focus") == row and row, 5)
    check(bool(focused), "its row has the focus")
    # The pointer rests far from the row, where a menu at the pointer would open.
    ox, oy = window.origin()
    xdo("mousemove", ox + 1100, oy + 650)
    before = {p[0] for p in mapped_popups()}
    xdo("key", "shift+F10")
    menu = wait_for(lambda: [p for p in mapped_popups() if p[0] not in before], 10)
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "keyboard-menu.png")], check=False)
    if not check(bool(menu), "Shift+F10 opens the row's menu"):
        return
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "keyboard-menu.png")], check=False)
    _, x, y, _, _ = menu[0]
    want = (ox + row[0] + 8, oy + row[3])
    check(abs(x - want[0]) <= 3 and abs(y - want[1]) <= 3,
          f"the menu opens 8 px right of the row's left edge at its bottom: at {(x, y)}, wanted {want}")
    xdo("key", "Escape")
    wait_for(lambda: not [p for p in mapped_popups() if p[0] not in before], 5)


def window_drag(window):
    toolbar = wait_for(lambda: window.layout().get("toolbar"), 10)
    if not check(toolbar is not None, "the reader's toolbar is shown"):
        return
    # Empty toolbar space between the buttons and the star.
    x, y = (toolbar[0] + toolbar[2]) // 2, (toolbar[1] + toolbar[3]) // 2
    start = window.origin()
    xdo("mousemove", start[0] + x, start[1] + y)
    time.sleep(0.3)
    xdo("click", 1)
    time.sleep(0.5)
    xdo("mousemove", start[0] + x + 150, start[1] + y + 90)
    time.sleep(0.8)
    after_click = window.origin()
    check(after_click == start, f"a quick click on a drag area leaves the window in place ({start} → {after_click})")
    # Whatever happened, a click ends it before the real drag.
    xdo("click", 1)
    time.sleep(0.3)
    start = window.origin()
    xdo("mousemove", start[0] + x, start[1] + y)
    time.sleep(0.3)
    xdo("mousedown", 1)
    time.sleep(0.6)
    for step in range(1, 9):
        xdo("mousemove", start[0] + x + 15 * step, start[1] + y + 10 * step)
        time.sleep(0.05)
    time.sleep(0.3)
    xdo("mouseup", 1)
    time.sleep(0.5)
    moved = window.origin()
    check(abs(moved[0] - start[0] - 120) <= 10 and abs(moved[1] - start[1] - 80) <= 10,
          f"a held drag moves the window with the pointer ({start} → {moved})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artefacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="velmora-mail-window-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(scratch, "data"))
    for key in [k for k in env if k.startswith("VELMORA_")]:
        del env[key]
    # Nothing here turns the web view's accelerated compositing off: on this display without a
    # graphics processor the program itself draws without it, and only then does the page reach
    # the X server's own picture of the window, which is what the photographs read.
    account = MailAccount()
    picture = base64.b64encode(colour_blocks_bmp()).decode()
    account.deliver("1.photos", message("Holiday photos", "text/html",
                                        f'<p>The beach</p><img alt="" src="data:image/bmp;base64,{picture}">', 5))
    account.deliver("2.note", message("Plain note", "text/plain", "Just a line of text.", 1))
    for n, (subject, html, _) in enumerate(CLOBBERING):
        account.deliver(f"{3 + n}.named", message(subject, "text/html", html, 10 + n))
    window = None
    try:
        account.start()
        if add_account_by_recipe(args.engine, env, account, threads=2 + len(CLOBBERING)):
            window = Window(args.program, env)
            shown = wait_for(lambda: "Holiday photos" in (window.last("mail-changed") or ""), 60, 0.2)
            check(bool(shown), "the account added by the recipe appears in the mail window")
            if shown:
                dark_picture(window, args.artefacts)
                keyboard_menu(window, args.artefacts)
                named_elements(window)
                window_drag(window)
    finally:
        if window:
            window.stop()
        account.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        if window:
            print("page output:\n  " + "\n  ".join([l for l in window.out if not l.startswith("PROBE layout")][-30:]))
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
