#!/usr/bin/env python3
"""The progress line at a real terminal (a pseudo-terminal), end to end.

usage: progress_tty_test.py TAVREL TAVREL_SAMPLE

On a recording whose media data is really on disk (no hole), long work at a
terminal must draw progress updates on standard error, and once the
terminal's carriage returns and blanks are rendered the screen must hold
exactly what the same run prints without a terminal.  An interrupt must
leave a clean line behind, and one line saying what was left.

The line only appears after half a second of work, so the recording grows
until this machine takes that long.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

COLUMNS = 100
PROGRESS = re.compile(r"\r[^\r\n]* / [^\r\n]*\d+%")

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def make_recording(sample, work, seconds):
    """A recorder-style file whose media bytes are written, not a hole."""
    subprocess.run([sample, work, "--one", "--seconds", str(seconds), "--mbps", "150"],
                   check=True)
    path = os.path.join(work, "REC_0001.MP4")
    with open(path, "r+b") as f:
        off, size = 0, os.fstat(f.fileno()).st_size
        while off < size:
            f.seek(off)
            head = f.read(16)
            box_len, kind = struct.unpack(">I4s", head[:8])
            header = 8
            if box_len == 1:
                box_len, header = struct.unpack(">Q", head[8:16])[0], 16
            if kind == b"mdat":
                f.seek(off + header)
                left = box_len - header
                block = bytes(range(256)) * 4096
                while left > 0:
                    left -= f.write(block[:min(left, len(block))])
            off += box_len
    return path


def run_plain(argv):
    """Both streams into one pipe: what a terminal would show, in order."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode()


def run_tty(argv, interrupt=False):
    """Runs argv with all three streams on a pseudo-terminal of COLUMNS
    columns.  With interrupt, sends SIGINT once a progress line shows.
    Returns (return code as subprocess gives it, raw terminal bytes as text, interrupted)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, COLUMNS, 0, 0))
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    raw = b""
    sent = False
    while True:
        ready, _, _ = select.select([master], [], [], 30)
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
        if interrupt and not sent and PROGRESS.search(raw.decode(errors="replace")):
            proc.send_signal(signal.SIGINT)
            sent = True
    os.close(master)
    return proc.wait(), raw.decode(errors="replace"), sent


def render(raw):
    """The screen after raw: lines without trailing blanks."""
    rows, row, col = [[]], 0, 0
    i = 0
    while i < len(raw):
        ch = raw[i]
        i += 1
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row += 1
            if row == len(rows):
                rows.append([])
        elif ch == "\x1b" and raw[i:i + 2] == "[K":
            del rows[row][col:]
            i += 2
        else:
            if col == COLUMNS:  # the terminal wraps
                row, col = row + 1, 0
                if row == len(rows):
                    rows.append([])
            line = rows[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = ch
            col += 1
    lines = ["".join(r).rstrip() for r in rows]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def plain_lines(text):
    """text as a terminal of COLUMNS columns shows it: wrapped, and like
    render(), without trailing blanks (a piece cut at the edge may end in one)."""
    lines = []
    for line in text.split("\n"):
        pieces = [line[i:i + COLUMNS] for i in range(0, len(line), COLUMNS)] or [""]
        lines += [p.rstrip() for p in pieces]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def same_screen(tavrel, args):
    """Returns whether progress was drawn; checks the final screen."""
    rc, plain = run_plain([tavrel] + args)
    tty_rc, raw, _ = run_tty([tavrel] + args)
    name = " ".join(args[:2])
    if len(PROGRESS.findall(raw)) < 2:
        return False
    check(tty_rc == rc, name + ": same exit status at a terminal")
    screen, want = render(raw), plain_lines(plain)
    check(screen == want, name + ": screen equals the report without a terminal")
    if screen != want:
        print("\n".join(["--- at the terminal"] + screen + ["--- without"] + want))
    drawn = [s for s in re.split(r"[\r\n]", raw) if PROGRESS.search("\r" + s)]
    widest = max(len(s) for s in drawn)
    check(widest < COLUMNS, name + ": the line fits the terminal (%d columns)" % widest)
    return True


def main():
    tavrel, sample = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="progress-tty-", dir=os.getcwd())
    try:
        for seconds in (120, 240, 480):
            rec = make_recording(sample, work, seconds)
            copy = os.path.join(work, "REC_0001.optimized.MP4")
            shown = same_screen(tavrel, ["check", "--sha256", rec])
            shown = same_screen(tavrel, ["optimize", "--copy", rec]) and shown
            if shown:
                break
            print("no progress in time on %d s of media; trying a longer recording" % seconds)
            shutil.rmtree(work)
            os.mkdir(work)
        else:
            check(False, "progress shown on long work")
            return

        # Several files say which one is being worked on.
        _, raw, _ = run_tty([tavrel, "check", "--sha256", rec, rec])
        check("file 2 of 2" in raw, "check of two files: \"file 2 of 2\" shown")
        _, raw, _ = run_tty([tavrel, "check", rec])
        check(PROGRESS.search(raw) is None, "check without --sha256 draws no progress")

        # An interrupt blanks the line, says what was left, and the copy's
        # clean-up still runs.
        cases = [
            (["check", "--sha256", rec], -signal.SIGINT,
             "Interrupted - REC_0001.MP4 was not checked; nothing was written."),
            (["optimize", "--copy", rec], 130,
             "Interrupted - REC_0001.MP4 was not optimized; nothing was left half-written."),
        ]
        for args, want, said in cases:
            got, raw, sent = run_tty([tavrel] + args, interrupt=True)
            name = " ".join(args[:2]) + " interrupted"
            if not sent:
                print("skip " + name + ": finished before progress showed")
                continue
            check(got == want, name + ": exit status %d (got %d)" % (want, got))
            screen = render(raw)
            check(all(PROGRESS.search("\r" + line) is None for line in screen),
                  name + ": no progress left on screen")
            check(screen[-1:] == [said], name + ": the last line says what was left (%r)"
                  % screen[-1:])
            check(not os.path.exists(copy + ".tmp"), name + ": no temporary copy left")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
