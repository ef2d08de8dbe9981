#!/usr/bin/env python3
"""Writes the page as one HTML file that needs nothing else.

usage: web/assemble.py CORE_JS OUT_HTML

CORE_JS is the core as Emscripten builds it, its WebAssembly inlined
(tavrel-web.js).  The page's style and script go inline into page.html; the
worker's script (the core, core.js and worker.js) goes into a script element
that the browser does not run, from which page.js makes the worker through a
blob URL: a page opened from disk may not start a worker from a file.
"""
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent


def inline(text, what):
    # Inside a script or style element nothing may end it early or open a
    # comment the HTML parser would act on.
    if re.search(r"</(script|style)|<!--", text, re.IGNORECASE):
        sys.exit(f"assemble: {what} holds text that would end its element early")
    return text


def main():
    core_js, out = sys.argv[1:3]
    page = (HERE / "page.html").read_text(encoding="utf-8")
    worker = "\n".join(
        [pathlib.Path(core_js).read_text(encoding="utf-8"),
         (HERE / "core.js").read_text(encoding="utf-8"),
         (HERE / "worker.js").read_text(encoding="utf-8")])
    parts = {
        "@@STYLE@@": inline((HERE / "page.css").read_text(encoding="utf-8"), "page.css"),
        "@@WORKER@@": inline(worker, "the worker's script"),
        "@@SCRIPT@@": inline((HERE / "page.js").read_text(encoding="utf-8"), "page.js"),
    }
    for mark, text in parts.items():
        if page.count(mark) != 1:
            sys.exit(f"assemble: page.html must hold {mark} once")
        page = page.replace(mark, text)
    pathlib.Path(out).write_text(page, encoding="utf-8")


if __name__ == "__main__":
    main()
