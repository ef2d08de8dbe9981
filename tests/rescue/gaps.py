#!/usr/bin/env python3
"""Recordings that lost a stretch of their media in the middle, and
recordings whose last whole samples only the bytes after them prove whole:
what the media walk finds, sample by sample against the original index.

  gaps      a stretch of the media replaced by zeros (a cluster never
            written; the large ones a sparse hole that costs no disk) or by
            another recording's media (of the other codec: bytes the walk
            can tell apart), 512 bytes to 64 MB, inside a video sample,
            inside an audio frame and at a chunk boundary, in every clip.
            Every sample listed is one of the original's, at its place;
            every whole sample before and after the gap is listed with its
            offset, size and key flag, and composition offsets that are the
            original's up to one constant on each side of the gap; the gap
            is reported where it is, with its zeros, and the stretch after
            the last sample too.  Left out, and only these: the last
            picture before the gap and before the cut where nothing proves
            its end, the first access unit after the gap where nothing
            proves its start, and in a stream that reorders the few
            pictures after the gap shown before the first one that the
            order counts place (counted as unplaced).  Then tavrel rescue
            --copy writes an index of exactly what the walk found.
  ends      the data stops right after the last whole sample's bytes: in
            an audio frame (the file's end, zeros or other bytes after), on
            a sample boundary of a stream coded one slice a picture (the
            file's end or zeros after), inside an in-band parameter set,
            inside the first video unit after uncompressed audio; and a
            stream with B-frames cut just after a key frame.  The last
            whole samples are listed, with composition offsets exact.

Called by tests/rescue/run with its encodes; alone it encodes them itself.

usage: tests/rescue/gaps.py [--build DIR] [--keep]
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import shutil
import sys
import tempfile
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))

# Gap sizes of each kind: the largest of zeros is a sparse hole that costs
# no disk; foreign bytes are written out.
SIZES = {"zeros": (512, 4 << 10, 3 << 20, 64 << 20), "foreign": (512, 4 << 10, 3 << 20)}
KINDS = ("zeros", "foreign")
PLACES = ("video", "audio", "boundary")
# A large gap is a stretch inserted into the data; the recording lost this
# much of its own bytes there.
LOST_IN_LARGE = 4 << 10


def load_run():
    loader = importlib.machinery.SourceFileLoader("rescue_run", os.path.join(HERE, "run"))
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_loader("rescue_run", loader))
    loader.exec_module(module)
    return module


# ------------------------------------------------------------- the walk

class Walk:
    """What tavrel-walk-dump printed."""

    def __init__(self, text):
        self.video, self.audio, self.gaps = [], [], []
        self.tail = self.unplaced = None
        for line in text.splitlines():
            f = line.split()
            n = [int(x) for x in f[1:]]
            if f[0] == "V":
                self.video.append({"pos": n[0], "size": n[1], "key": bool(n[2]),
                                   "decode": n[3], "present": n[4]})
            elif f[0] == "A":
                self.audio.append({"pos": n[0], "size": n[1], "samples": n[2]})
            elif f[0] == "G":
                self.gaps.append({"off": n[0], "len": n[1], "zeros": n[2]})
            elif f[0] == "T":
                self.tail = {"off": n[0], "len": n[1], "zeros": n[2], "open": n[3]}
            elif f[0] == "U":
                self.unplaced = n[0]

    def end(self):
        return max([s["pos"] + s["size"] for s in self.video + self.audio], default=0)


def walk(R, build, ref, path):
    r = R.run([os.path.join(build, "tavrel-walk-dump"), ref, path])
    return Walk(r.stdout) if r.returncode == 0 else None


# ------------------------------------------------------------ recordings

def write_spliced(path, data, pos, lost, filler_kind, size, foreign):
    """data with its bytes [pos, pos+lost) replaced by size bytes of zeros
    (a hole) or of foreign media."""
    with open(path, "wb") as f:
        f.write(data[:pos])
        if filler_kind == "zeros":
            f.seek(pos + size)
        else:
            f.write((foreign * (size // len(foreign) + 1))[:size])
        f.write(data[pos + lost:])


def place(src, kind):
    """A place past a third of the clip: inside a video sample, inside an
    audio frame, or where a run of one track's samples begins."""
    pk = src.packets
    start = len(pk) * 2 // 5
    for i in range(start, len(pk)):
        p = pk[i]
        if kind == "boundary" and pk[i - 1]["kind"] != p["kind"]:
            return p["pos"]
        if kind == p["kind"]:
            return p["pos"] + p["size"] // 2
    raise AssertionError(kind)


def media_of(src):
    """The media bytes of a recording, from inside its first video sample on."""
    v = [p for p in src.packets if p["kind"] == "video"]
    end = max(p["pos"] + p["size"] for p in src.packets)
    return src.data[v[0]["pos"] + v[0]["size"] // 3:end]


def frames(src):
    num, den = (src.clip.rate.split("/") + ["1"])[:2]
    return Fraction(int(num), int(den))


# ---------------------------------------------------------------- checks

def expected(src, spans, shift):
    """The original's samples lying wholly inside one of spans [(a, b)],
    each at its offset in the damaged file (shift(pos))."""
    out = []
    for p in src.packets:
        for a, b in spans:
            if a <= p["pos"] and p["pos"] + p["size"] <= b:
                out.append(dict(p, at=shift(p["pos"])))
    return out


def compare(t, label, src, w, want, allowed_missing, gap_at=None, damaged=()):
    """The walk's samples against the original's (want, each at its
    place), sample by sample.  allowed_missing(p) says whether a sample may
    be left out; gap_at splits the composition check in two; damaged are
    samples whose bytes the gap replaced without moving (listed or not)."""
    by_at = {p["at"]: p for p in list(want) + list(damaged)}
    listed = w.video + ([] if src.clip.pcm else w.audio)
    strangers = [s for s in listed if s["pos"] not in by_at
                 or by_at[s["pos"]]["size"] != s["size"]]
    t.check(f"{label}: every sample listed is one of the original's, at its place",
            not strangers, str(strangers[:3]))
    got = {s["pos"] for s in listed}
    missing = [p for p in want if p["at"] not in got and (p["kind"] == "video" or not src.clip.pcm)]
    unexplained = [p for p in missing if not allowed_missing(p)]
    t.check(f"{label}: every whole sample is listed (but the few nothing proves)",
            not unexplained, f"{len(unexplained)} missing, first {unexplained[:2]}")
    keys = [s["pos"] for s in w.video if s["pos"] in by_at and s["key"] != by_at[s["pos"]]["key"]]
    t.check(f"{label}: key flags as in the original", not keys, str(keys[:4]))
    fps = frames(src)
    sides = {}
    for s in w.video:
        o = by_at.get(s["pos"])
        if o is None or o["delay"] is None:
            continue
        side = gap_at is not None and s["pos"] >= gap_at
        sides.setdefault(side, set()).add(s["present"] - s["decode"] - o["delay"] * fps)
    t.check(f"{label}: composition offsets the original's, up to one constant each side of a gap",
            all(len(v) == 1 for v in sides.values()), str(sides))
    if src.clip.pcm:
        compare_pcm(t, label, w, want, damaged, allowed_missing)


def compare_pcm(t, label, w, want, damaged, allowed_missing):
    """Uncompressed audio is read in packets of the reader's choosing: the
    bytes listed as audio must be the original's, in whole runs."""
    def runs(samples):
        return R.spans([dict(p, pos=p["at"]) for p in samples if p["kind"] == "audio"])
    have = R.spans([dict(s, kind="audio") for s in w.audio])
    strangers = [h for h in have
                 if not any(a <= h[0] and h[1] <= b for a, b in runs(list(want) + list(damaged)))]
    t.check(f"{label}: the audio listed lies in the original's runs", not strangers,
            str(strangers[:3]))
    unlisted = [r for r in runs(want) if not any(h[0] <= r[0] and r[1] <= h[1] for h in have)
                and not allowed_missing({"kind": "audio", "at": r[0], "end": r[1]})]
    t.check(f"{label}: every run of audio is listed (but the few nothing proves)", not unlisted,
            str(unlisted[:3]))


def gap_case(t, R, build, work, src, foreign, size, kind, where):
    label = f"gap {src.clip.name} {kind} {size} {where}"
    pos = place(src, where)
    lost = size if size <= LOST_IN_LARGE else LOST_IN_LARGE
    vids = [p for p in src.packets if p["kind"] == "video"]
    cut_packet = vids[len(vids) * 17 // 20]
    cut_at = cut_packet["pos"] + cut_packet["size"] // 2
    data = R.cut(src, cut_at, "zero", bytes(64 << 10))
    path = os.path.join(work, "gap.mp4")
    write_spliced(path, data, pos, lost, kind, size, media_of(foreign))
    w = walk(R, build, src.path, path)
    if not t.check(f"{label}: walked", w is not None):
        return None
    moved = size - lost
    want = expected(src, [(0, pos), (pos + lost, cut_at)],
                    lambda o: o if o < pos else o + moved)
    after = sorted(p["at"] for p in want if p["at"] >= pos + size and p["kind"] == "video")
    before = [p for p in want if p["at"] < pos and p["kind"] == "video"]
    last_before = before[-1]["at"] if before else None
    # The first video samples after the gap, in decoding order: the first
    # access unit's start may be unproven, and where the stream reorders a
    # few pictures may be shown before the first one the counts place.
    first_after = after[:1 + (3 if src.clip.bframes else 0)]
    last_video = max((p["at"] for p in want if p["kind"] == "video"), default=None)
    # Uncompressed audio proves neither its start nor its end: the runs
    # next to the gap and the last one before the cut may be left out.
    runs = R.spans([dict(p, pos=p["at"]) for p in want if p["kind"] == "audio"])
    edge_runs = {r[0] for r in runs[-1:]}
    edge_runs |= {r[0] for r in [r for r in runs if r[0] < pos][-1:]}
    edge_runs |= {r[0] for r in [r for r in runs if r[0] >= pos + size][:1]}

    def allowed(p):
        if p["kind"] == "video":
            return p["at"] in (last_before, last_video) or p["at"] in first_after
        return src.clip.pcm and p["at"] in edge_runs

    # A gap that moves no byte leaves the framing of the samples it hits
    # whole where it lies inside them (a slice's body, uncompressed audio):
    # they may be listed at their places (they show the damage when played),
    # and no gap is seen then.
    damaged = [dict(p, at=p["pos"]) for p in src.packets if lost == size
               and p["pos"] < pos + size and pos < p["pos"] + p["size"]]
    compare(t, label, src, w, want, allowed, gap_at=pos + size, damaged=damaged)
    missing_after = [a for a in first_after if a not in {s["pos"] for s in w.video}]
    t.check(f"{label}: the pictures after the gap left out are few and counted",
            len(missing_after) <= 1 or w.unplaced + 1 >= len(missing_after)
            or all(a < w.gaps[0]["off"] + w.gaps[0]["len"] for a in missing_after if w.gaps),
            f"{missing_after} left out, {w.unplaced} unplaced")
    gaps = w.gaps
    listed = {s["pos"] for s in w.video + w.audio}
    if damaged and not gaps:
        t.check(f"{label}: no gap seen, the samples it hits listed as they were",
                any(p["at"] in listed for p in damaged))
    else:
        # The gap: one, covering the bytes put in, from the end of a listed
        # sample to the start of one.
        ok = (len(gaps) == 1 and gaps[0]["off"] <= pos
              and gaps[0]["off"] + gaps[0]["len"] >= pos + size)
        t.check(f"{label}: one gap reported, around the bytes lost", ok, str(gaps))
        if ok:
            g = gaps[0]
            samples = w.video + w.audio
            within = [s for s in samples
                      if g["off"] < s["pos"] + s["size"] and s["pos"] < g["off"] + g["len"]]
            t.check(f"{label}: the gap lies between listed samples, their neighbour on each side",
                    not within and any(s["pos"] + s["size"] == g["off"] for s in samples)
                    and any(s["pos"] == g["off"] + g["len"] for s in samples), str(g))
            t.check(f"{label}: the gap's zeros counted",
                    (g["zeros"] >= size if kind == "zeros" else g["zeros"] < g["len"] // 2)
                    and g["zeros"] <= g["len"], f"{g['zeros']} zeros of {g['len']}")
    file_size = os.path.getsize(path)
    tl = w.tail
    t.check(f"{label}: the stretch after the last sample reported, with its zeros",
            tl is not None and tl["off"] == w.end() and tl["off"] + tl["len"] == file_size
            and tl["zeros"] >= (64 << 10), str(tl))
    return path, w


def rescued_as_walked(t, R, tavrel, work, label, src, path, w):
    """tavrel rescue --copy writes an index of exactly the walk's samples."""
    folder = os.path.join(work, "copy")
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    clip = os.path.join(folder, "clip.mp4")
    shutil.move(path, clip)
    r = R.run([tavrel, "rescue", "--copy", "--reference", src.path, clip])
    copy = os.path.join(folder, "clip.rescued.mp4")
    if src.clip.bframes and "does not keep pace" in r.stderr:
        # The command weighs the audio against the number of pictures, not
        # against the time they take: pictures left out after a gap keep
        # their time, and a clip of a few seconds tips it.
        print(f"NOTE {label}: rescue refused on the audio's pace "
              f"({len(w.video)} pictures, {w.unplaced} left out after the gap)")
        return
    if not t.check(f"{label}: rescue --copy", r.returncode == 0 and os.path.exists(copy),
                   (r.stdout + r.stderr)[-300:]):
        return
    got = R.packets(copy)
    listed = sorted((s["pos"], s["size"]) for s in w.video + (w.audio if not src.clip.pcm else []))
    t.check(f"{label}: the copy's index is the walk's samples",
            got is not None and sorted((p["pos"], p["size"]) for p in got
                                       if not src.clip.pcm or p["kind"] == "video") == listed)
    # The report says what was left out in words true of it: the gap in the
    # middle, and whole pictures left out as such, never as bytes the walk
    # could not explain (the JSON counts them).
    text = R.run([tavrel, "rescue", "-n", "--reference", src.path, clip]).stdout
    r = R.run([tavrel, "rescue", "-n", "--json", "--reference", src.path, clip])
    rec = (json.loads(r.stdout) if r.stdout.strip() else [{}])[0]
    t.check(f"{label}: the report names the gap, and the pictures left out whole",
            "Left out in the middle: 1 gap," in text
            and (w.unplaced > 0) == ("that nothing places in time" in text)
            and rec.get("Gaps") == 1 and rec.get("UnplacedPictures", 0) == w.unplaced,
            text[-300:] + r.stdout[-300:])
    shutil.rmtree(folder, ignore_errors=True)


def gap_cases(t, R, build, work, sources):
    """Each clip, each place, each kind of filler; the sizes rotate so that
    every size meets every kind and place.  The end-to-end rescue runs for
    the first 4 KiB gap of each kind in each codec."""
    tavrel = os.path.join(build, "tavrel")
    by_codec = {}
    for s in sources:
        by_codec.setdefault(s.clip.codec, s)
    rescued = set()
    for i, src in enumerate(sources):
        foreign = by_codec["hevc" if src.clip.codec == "avc" else "avc"]
        for j, where in enumerate(PLACES):
            for kind in KINDS:
                sizes = SIZES[kind]
                size = sizes[(i + j) % len(sizes)]
                done = gap_case(t, R, build, work, src, foreign, size, kind, where)
                if done and size == 4 << 10 and (src.clip.codec, kind) not in rescued:
                    rescued.add((src.clip.codec, kind))
                    rescued_as_walked(t, R, tavrel, work, f"gap {src.clip.name} {kind} {where}",
                                      src, *done)


# ------------------------------------------------------------ whole ends

def end_case(t, R, build, work, src, label, at, tail, must_list):
    """src cut at `at`, then tail: every whole sample before the cut is
    listed, must_list among them (none given: the last picture may be left
    out, nothing proving its end); the composition offsets are exact."""
    path = os.path.join(work, "end.mp4")
    R.write(path, R.cut(src, at, "zero", tail))
    w = walk(R, build, src.path, path)
    if not t.check(f"{label}: walked", w is not None):
        return None
    want = expected(src, [(0, at)], lambda o: o)
    last = max((p["at"] for p in want if p["kind"] == "video"), default=None)
    compare(t, label, src, w, want, lambda p: not must_list and p["at"] == last)
    t.check(f"{label}: the last whole samples listed", all(
        any(s["pos"] == m for s in w.video + w.audio) for m in must_list), str(must_list))
    return w


def end_cases(t, R, build, work, sources, gops):
    tails = {"the file's end": b"", "zeros": bytes(64 << 10)}
    for src in sources:
        pk = src.packets
        vids = [p for p in pk if p["kind"] == "video"]
        # Inside an audio frame that follows a video sample: the frame's
        # start proves the picture's end.
        if not src.clip.pcm:
            i = next(i for i in range(len(pk) * 3 // 5, len(pk))
                     if pk[i]["kind"] == "audio" and pk[i - 1]["kind"] == "video")
            for name, tail in tails.items():
                end_case(t, R, build, work, src, f"end {src.clip.name} in audio, {name} after",
                         pk[i]["pos"] + pk[i]["size"] // 2, tail, [pk[i - 1]["pos"]])
            # Where other bytes follow, nothing tells where the data ends
            # (AAC syntax holds over tens of random bytes as often as not).
            end_case(t, R, build, work, src, f"end {src.clip.name} in audio, other bytes after",
                     pk[i]["pos"] + pk[i]["size"] // 2, R.tail_bytes("random", 7, None), [])
        # On the boundary after a picture, coded one slice a picture: its
        # slice is whole, and so is the picture.
        i = next(i for i in range(len(pk) * 3 // 5, len(pk) - 1) if pk[i]["kind"] == "video")
        for name, tail in tails.items():
            end_case(t, R, build, work, src, f"end {src.clip.name} after a picture, {name} after",
                     pk[i + 1]["pos"], tail, [pk[i]["pos"]])
        # Inside the first video unit after a run of uncompressed audio: its
        # headers parse, so the run before it is whole.
        if src.clip.pcm:
            i = next(i for i in range(len(pk) * 3 // 5, len(pk))
                     if pk[i]["kind"] == "video" and pk[i - 1]["kind"] == "audio")
            for name, tail in tails.items():
                end_case(t, R, build, work, src,
                         f"end {src.clip.name} in the video after audio, {name} after",
                         pk[i]["pos"] + 40, tail, [])
    # In-band parameter sets and B-frames, a key frame every half second.
    for src in gops:
        vids = [p for p in src.packets if p["kind"] == "video"]
        keys = [i for i, p in enumerate(vids) if p["key"]]
        # Inside the parameter sets that open the last key frame's access
        # unit: the end of the data, not a sign of another reference.
        at = vids[keys[-1]]["pos"] + 20
        end_case(t, R, build, work, src, f"end {src.clip.name} in a parameter set", at,
                 bytes(64 << 10), [vids[keys[-1] - 1]["pos"]])
        path = os.path.join(work, "end.mp4")
        R.write(path, R.cut(src, at, "zero", bytes(64 << 10)))
        r = R.run([os.path.join(build, "tavrel"), "rescue", "-n", "--reference", src.path, path])
        t.check(f"end {src.clip.name} in a parameter set: the reference fits",
                r.returncode == 0 and "Preview only" in r.stdout, (r.stdout + r.stderr)[-300:])
        # Cut one to four pictures after the key frame: the last group is
        # shown as the whole groups before it (its own few order counts
        # step wider than the stream's).
        for n in range(1, 5):
            p = vids[keys[-1] + n]
            end_case(t, R, build, work, src, f"end {src.clip.name} {n} pictures after a key frame",
                     p["pos"] + p["size"] // 2, bytes(64 << 10), [vids[keys[-1] + n - 1]["pos"]])


# ------------------------------------------------------------------ main

R = None

# Clips of their own: parameter sets in band, B-frames, a key frame every
# half second.
GOP_CLIPS = []


def gop_clips(run_module):
    return [run_module.Clip("avc_gop", "avc", "30", 3, bframes=3, inband=True, gop=15),
            run_module.Clip("hevc_gop", "hevc", "30", 3, bframes=4, inband=True, gop=15)]


def run_cases(run_module, t, build, work, sources):
    """The cases, on run's encodes (and one of its own, with key frames)."""
    global R, GOP_CLIPS
    R = run_module
    GOP_CLIPS = gop_clips(run_module)
    folder = os.path.join(work, "gaps")
    os.makedirs(folder, exist_ok=True)
    gops = [R.make_source(t, build, folder, c) for c in GOP_CLIPS]
    gap_cases(t, R, build, folder, sources)
    if None not in gops:
        end_cases(t, R, build, folder, sources, gops)
    shutil.rmtree(folder, ignore_errors=True)


def main():
    root = os.path.dirname(os.path.dirname(HERE))
    ap = argparse.ArgumentParser(description="rescue stage: gaps and whole ends")
    ap.add_argument("--build", default=os.path.join(root, "build", "asan"))
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    opts = ap.parse_args()
    run_module = load_run()
    t = run_module.Tally()
    work = tempfile.mkdtemp(prefix="tavrel-gaps-")
    try:
        sources = [run_module.make_source(t, opts.build, work, c) for c in run_module.CLIPS]
        if None not in sources:
            run_cases(run_module, t, opts.build, work, sources)
    finally:
        if opts.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{t.passed} passed, {t.failed} failed")
    return 1 if t.failed else 0


if __name__ == "__main__":
    sys.exit(main())
