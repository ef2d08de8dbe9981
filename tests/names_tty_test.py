#!/usr/bin/env python3
"""Names that hold escape sequences, at a real terminal (a pseudo-terminal).

usage: names_tty_test.py TAVREL TAVREL_SAMPLE

A recording whose name would retitle and repaint the terminal goes through
check, a preview, a copy into an output folder and a failing run.  At a
terminal no byte of its escapes may arrive (each character shows as "?") and
the screen must read as the redirected run does with the name so shown;
redirected, the name's bytes stay exactly as they are.
"""

import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from progress_tty_test import COLUMNS, plain_lines, render  # noqa: E402

import fcntl  # noqa: E402
import struct  # noqa: E402
import termios  # noqa: E402

# OSC retitle ended by BEL, a colour, a C1 control sequence introducer, a
# right-to-left override and a byte that is not UTF-8.
# The copy's name holds the same stem.
EVIL = b"a\x1b]0;pwned\x07\x1b[31mred\xc2\x9b2J \xe2\x80\xaeb\xff"
SHOWN = b"a?]0;pwned??[31mred?2J ?b?"
FORBIDDEN = [b"\x1b", b"\x07", b"\xc2\x9b", b"\xe2\x80\xae", b"\xff"]

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run_plain(argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout


def run_tty(argv):
    """argv with all three streams on a pseudo-terminal; the bytes it got."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, COLUMNS, 0, 0))
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    raw = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            proc.kill()
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the child's side closed
            break
        if not chunk:
            break
        raw += chunk
    os.close(master)
    return proc.wait(), raw


def main():
    tavrel, sample = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="names-tty-", dir=os.getcwd())
    try:
        card, out = os.path.join(work, "card"), os.path.join(work, "out")
        os.mkdir(card)
        os.mkdir(out)
        subprocess.run([sample, card, "--one", "--seconds", "10"], check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(os.path.join(card, "REC_0001.MP4").encode(),
                  os.path.join(card.encode(), EVIL + b".MP4"))
        missing = os.path.join(card.encode(), EVIL + b".mp4")
        cases = [
            ("check", ["check", card]),
            ("preview", ["optimize", "-n", card]),
            ("copy to a folder", ["optimize", "--full", "--copy", "--out", out, card]),
            ("missing file", ["check", missing]),
        ]
        for name, args in cases:
            argv = [tavrel] + args
            rc, plain = run_plain(argv)
            check(EVIL in plain, name + ": redirected, the name's bytes as they are")
            tty_rc, raw = run_tty(argv)
            check(tty_rc == rc, name + ": same exit status at a terminal")
            check(SHOWN in raw, name + ": the name shown with ? at the terminal")
            check(not any(b in raw for b in FORBIDDEN),
                  name + ": no escape reaches the terminal")
            want = plain_lines(plain.replace(EVIL, SHOWN).decode())
            screen = render(raw.decode())
            check(screen == want, name + ": the screen reads as the redirected run")
            if screen != want:
                print("\n".join(["--- at the terminal"] + screen + ["--- redirected"] + want))
        # The command to paste, as the terminal showed it, names the file.
        _, raw = run_tty([tavrel, "check", card])
        hint = raw.split(b"To apply:  tavrel optimize ", 1)[-1].split(b"\r\n", 1)[0]
        pasted = subprocess.run(["bash", "-c", b"printf %s " + hint], stdout=subprocess.PIPE)
        check(pasted.stdout == os.path.join(card.encode(), EVIL + b".MP4"),
              "the hint at the terminal names the file exactly")
        check(os.listdir(out.encode()) == [EVIL + b".optimized.MP4"],
              "the copy keeps the name's bytes")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
