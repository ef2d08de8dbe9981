// The browser build against the native executable on the same recordings:
// every command line, every file's report and JSON record as the page gets
// them, the closing summary, every optimized copy, and every rescued copy
// with its report and JSON record must match byte for byte.
//
// usage: node same_output.js CORE_JS NATIVE_TAVREL DIR
//
// The core reads the files below DIR through Node's positioned reads, as
// the page's worker reads them through FileReaderSync: both are handed the
// same paths relative to DIR, and the native executable runs in DIR.
"use strict";

const assert = require("assert");
const childProcess = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const tavrelBinding = require("../../web/core.js");
const {expect, finish} = require("./harness.js");

const [coreJs, native, dir] = process.argv.slice(2);

function same(label, web, want) {
  const at = [...web].findIndex((c, i) => c !== want[i]);
  expect(label, web === want,
    `first difference at ${at < 0 ? Math.min(web.length, want.length) : at}:\n` +
    `  web:    ${JSON.stringify(web.slice(Math.max(at, 0), Math.max(at, 0) + 120))}\n` +
    `  native: ${JSON.stringify(want.slice(Math.max(at, 0), Math.max(at, 0) + 120))}`);
}

function runNative(args, cwd = dir) {
  const r = childProcess.spawnSync(native, args, {cwd, encoding: "utf8"});
  return {out: r.stdout, err: r.stderr, status: r.status};
}

// Every file below DIR, by its path relative to DIR.
function filesBelow(root, prefix = "") {
  const out = [];
  for (const e of fs.readdirSync(path.join(root, prefix), {withFileTypes: true})) {
    const rel = prefix ? prefix + "/" + e.name : e.name;
    if (e.isDirectory()) out.push(...filesBelow(root, rel));
    else out.push(rel);
  }
  return out;
}

// The copy a plan describes, from the original's bytes and the plan's.
function assemble(original, plan) {
  const fd = fs.openSync(original, "r");
  const parts = [];
  let at = 0;
  for (const piece of plan.pieces) {
    at += piece.skip;
    const copied = Buffer.alloc(piece.copy);
    assert.strictEqual(fs.readSync(fd, copied, 0, piece.copy, at), piece.copy);
    parts.push(copied, Buffer.from(piece.literal));
    at += piece.copy;
  }
  fs.closeSync(fd);
  return Buffer.concat(parts);
}

// A command's lines of one file up to its closing line (dropped), and its
// failure line: what the page's plan reports.
function planLines(r, closing) {
  const out = r.out.split("\n");
  const lines = out.slice(0, out.indexOf("")).filter((l) => !closing.test(l));
  const failure = r.err.split("\n")[0];
  return lines.map((l) => l + "\n").join("") + (failure ? failure + "\n" : "");
}

// What optimize -n prints of one file: what the page's plan reports.
function optimizeLines(file) {
  return planLines(runNative(["optimize", "-n", file]), /^  Preview only - nothing was written$/);
}

// rescue --copy of one file, run where the files of its folder are copied
// to the same relative path, so that it names them as the page does and
// chooses its reference among the same recordings: what it prints, what
// --json prints (unless json is false), and the copy (null where none).
function nativeRescue(file, reference, json) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tavrel-web-rescue-"));
  const folder = path.dirname(file);
  fs.mkdirSync(path.join(scratch, folder), {recursive: true});
  for (const e of fs.readdirSync(path.join(dir, folder), {withFileTypes: true})) {
    if (e.isFile()) fs.copyFileSync(path.join(dir, folder, e.name), path.join(scratch, folder, e.name));
  }
  if (reference) {
    fs.mkdirSync(path.join(scratch, path.dirname(reference)), {recursive: true});
    fs.copyFileSync(path.join(dir, reference), path.join(scratch, reference));
  }
  const args = ["rescue", "--copy"].concat(reference ? ["--reference", reference] : []);
  const record = json ? runNative(args.concat(["--json", file]), scratch).out : null;
  const copy = path.join(scratch, file.replace(/\.([^./]*)$/, ".rescued.$1"));
  if (fs.existsSync(copy)) fs.rmSync(copy);
  const report = planLines(runNative(args.concat([file]), scratch), /^  Rescued - written to /);
  const bytes = fs.existsSync(copy) ? fs.readFileSync(copy) : null;
  fs.rmSync(scratch, {recursive: true, force: true});
  return {report, json: record, copy: bytes};
}

// Each rescue as a run of rescue --copy reports and writes it; the walk
// tells the page how far through the media it got.
function sameRescue(tavrel, file, reference, walked, json = true) {
  walked.length = 0;
  const label = `${file} rescued` + (reference ? ` with ${reference}` : "");
  const plan = tavrel.planRescue(file, reference);
  const want = nativeRescue(file, reference, json);
  same(`${label}: report`, plan.report, want.report);
  if (json) same(`${label}: JSON record`, plan.json, want.json);
  expect(`${label}: a copy planned where rescue --copy writes one`, (plan.outcome === 1) === (want.copy !== null),
         `outcome ${plan.outcome}`);
  if (plan.outcome !== 1 || !want.copy) return plan;
  expect(`${label}: copy equals rescue --copy's byte for byte`,
         assemble(path.join(dir, file), plan).equals(want.copy));
  expect(`${label}: the walk told its advance`, walked.length > 0 && walked.every(
    ([done, total], i) => done <= total && (i === 0 || done >= walked[i - 1][0])), JSON.stringify(walked));
  return plan;
}

async function main() {
  const fds = [];
  let bytesRead = 0;
  const walked = [];
  const reads = [];  // [handle, count] of every read, for the walks
  const core = await require(path.resolve(coreJs))({
    tavrelProgress: (done, total) => walked.push([done, total]),
    tavrelRead(handle, address, count, offset) {
      reads.push([handle, count]);
      try {
        const got = fs.readSync(fds[handle], core.HEAPU8, address, count, offset);
        bytesRead += got;
        return got;
      } catch (e) {
        return -1;
      }
    },
  });
  const tavrel = tavrelBinding(core);
  const all = filesBelow(dir);
  all.forEach((rel, handle) => {
    const full = path.join(dir, rel);
    fds.push(fs.openSync(full, "r"));
    tavrel.addFile(rel, handle, fs.statSync(full).size, fs.statSync(full).mtimeMs);
  });

  // Whole command lines, as the tests of the Windows build run them.
  const commands = [
    ["check", "-r", "."],
    ["check", "--json", "-r", "."],
    ["check", "sample"],
    ["check", "--sha256", "--json", "sample/REC_0003.MP4", "sample/notes.mp4", "enc/cut.MP4"],
    ["check", "no-such.mp4"],
    ["optimize", "-n", "-r", "."],
    ["rescue", "-n", "--copy", "--json", "-r", "enc", "sample"],
    ["help"],
  ];
  for (const args of commands) {
    const web = tavrel.run(args);
    const want = runNative(args);
    for (const stream of ["out", "err", "status"]) {
      same(`tavrel ${args.join(" ")}: ${stream}`, String(web[stream]), String(want[stream]));
    }
  }

  // The page's calls, in its order: the files a dropped folder gives, each
  // file's report and record, the summary after them; then the copies.
  // The reports in the order of the list, with the summary, must make
  // check's whole output: the same files in the same order, named as one
  // run names them.
  const list = tavrel.collect(["."]);
  let reports = "";
  const verdicts = {};
  for (const file of list.files) {
    bytesRead = 0;
    const r = tavrel.check(file);
    // The head and the index at the end, never the media: the page reads
    // no more of a 4 GB recording than of a short one.
    const json = tavrel.json(file);
    const record = JSON.parse(json);
    const size = fs.statSync(path.join(dir, file)).size;
    const index = record ? size - record[0].MoovOff : 0;
    expect(`${file}: reads its head and index only`, bytesRead <= index + 65536,
           `${bytesRead} bytes of ${size}, index ${index}`);
    verdicts[file] = r.verdict;
    reports += r.report;
    same(`${file}: JSON record`, json, runNative(["check", "--json", file]).out);
  }
  const summary = tavrel.summary();
  same("summary after the reports", reports + summary.summary, runNative(["check", "-r", "."]).out);
  same("JSON of the set", tavrel.json(""), runNative(["check", "--json", "-r", "."]).out);

  // Each copy as a run of optimize on its file reports and writes it.
  for (const file of list.files) {
    const plan = tavrel.planOptimize(file);
    same(`${file}: the copy's report`, plan.report, optimizeLines(file));
    if (plan.outcome !== 1) {
      expect(`${file}: no copy planned (${verdicts[file]})`, verdicts[file] !== "can-optimize");
      continue;
    }
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tavrel-web-copy-"));
    const name = path.basename(file);
    fs.copyFileSync(path.join(dir, file), path.join(scratch, name));
    const made = runNative(["optimize", "--copy", name], scratch);
    const copy = path.join(scratch, plan.name);
    expect(`${file}: native copy written`, made.status === 0 && fs.existsSync(copy), made.err);
    if (fs.existsSync(copy)) {
      expect(`${file}: copy equals optimize --copy's byte for byte`,
             assemble(path.join(dir, file), plan).equals(fs.readFileSync(copy)));
    }
    fs.rmSync(scratch, {recursive: true, force: true});
  }

  // Through rescue --copy, as the page plans it: the copies of the files
  // cut short or with a damaged index, the reasons of the others (no
  // reference fits, not a recording).
  for (const file of list.files) {
    if (["cut-short", "damaged"].includes(verdicts[file]) && !file.startsWith("long/") ||
        file === "sample/notes.mp4") {
      sameRescue(tavrel, file, "", walked);
    }
  }
  // A reference chosen on the page, and a healthy recording from another
  // folder that does not fit.
  sameRescue(tavrel, "enc/cut.MP4", "enc/improvable.MP4", walked);
  sameRescue(tavrel, "enc/damaged.MP4", "sample/REC_0002.MP4", walked);
  // Each read of the page's file is a round trip to the browser: the walk
  // through a longer recording reads it in a few stretches, each bounded,
  // never a little at every sample nor all of it at once.  (Its JSON
  // record is made as the others' are; the native walk is slow under the
  // sanitizers.)
  reads.length = 0;
  sameRescue(tavrel, "long/cut.MP4", "", walked, false);
  const own = reads.filter(([handle]) => handle === all.indexOf("long/cut.MP4")).map(([, count]) => count);
  const size = fs.statSync(path.join(dir, "long/cut.MP4")).size;
  expect("a long walk reads its recording in a few stretches of at most 16 MiB",
         size > 16 << 20 && own.length < 20 && Math.max(...own) <= 16 << 20,
         `${own.length} reads of ${size} bytes, the largest ${Math.max(...own)}`);

  // A file the browser can no longer read (changed or removed since it
  // was dropped): reported as unreadable, as a failed read is natively.
  tavrel.addFile("gone/vanished.mp4", fds.length, 1 << 20, 0);
  const gone = tavrel.check("gone/vanished.mp4");
  same("a file that can no longer be read",
       `${gone.verdict}\n${gone.report}${tavrel.json("gone/vanished.mp4")}`,
       "not-recording\nvanished.mp4\n  SKIPPED - not a Kestrane recording\n\nnull\n");

  const kinds = new Set(Object.values(verdicts));
  for (const kind of ["optimal", "can-optimize", "cut-short", "damaged", "not-recording"]) {
    expect(`a file checked as ${kind}`, kinds.has(kind), JSON.stringify(verdicts));
  }

  finish();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
