// The browser build against the native executable on the same recordings:
// every command line, every file's report and JSON record as the page gets
// them, the closing summary, and every optimized copy must match byte for
// byte.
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

// What optimize -n prints of one file up to the preview line, and its
// failure line: what the page's plan reports.
function optimizeLines(file) {
  const r = runNative(["optimize", "-n", file]);
  const out = r.out.split("\n");
  const lines = out.slice(0, out.indexOf("")).filter((l) => l !== "  Preview only - nothing was written");
  const failure = r.err.split("\n")[0];
  return lines.map((l) => l + "\n").join("") + (failure ? failure + "\n" : "");
}

async function main() {
  const fds = [];
  let bytesRead = 0;
  const core = await require(path.resolve(coreJs))({
    tavrelRead(handle, address, count, offset) {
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
