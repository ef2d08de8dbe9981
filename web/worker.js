// The page's worker: the core (tavrelCore and tavrelBinding, the scripts
// before this one in the same blob) on the files the user dropped.  Reads
// are synchronous, as the core expects: FileReaderSync on a slice of the
// File, so that only the bytes asked for are ever read: for a check the head
// and the index at the end; a rescue's walk reads the whole media, a window
// at a time, never a whole recording at once.
//
// Messages in:  {type: "check", set, items: [{path, file}], roots: [path]}
//               {type: "plan", kind: "optimize", path}
//               {type: "plan", kind: "rescue", path, reference}  ("": rescue's choice)
// Messages out: {type: "ready", version}
//               {type: "list", set, files: [path], error}
//               {type: "checked", set, path, verdict, report}
//               {type: "summary", set, summary}
//               {type: "json", set, json}  (check --json's text of the set)
//               {type: "progress", path, done, total}  (a rescue's walk)
//               {type: "plan", path, outcome, report, name,
//                pieces: [{skip, copy, literal: ArrayBuffer}], reference, json}
//               {type: "failed", error}  (the core stopped)
"use strict";

const files = [];  // by handle
const reader = new FileReaderSync();
let core = null;
let tavrel = null;
const waiting = [];
let walking = null;  // the file whose media a rescue walks
let told = 0;  // when the page last heard of the walk

// The walk's advance, a few times a second: each message costs the page a
// redraw.
const kTellEveryMs = 100;
function progress(done, total) {
  const now = performance.now();
  if (now - told < kTellEveryMs && done < total) return;
  told = now;
  postMessage({type: "progress", path: walking, done, total});
}

function read(handle, address, count, offset) {
  try {
    const bytes = reader.readAsArrayBuffer(files[handle].slice(offset, offset + count));
    core.HEAPU8.set(new Uint8Array(bytes), address);
    return bytes.byteLength;
  } catch (e) {
    return -1;  // changed or removed since it was dropped
  }
}

function check(set, items, roots) {
  files.length = 0;
  tavrel.clearFiles();
  items.forEach((item, handle) => {
    files.push(item.file);
    tavrel.addFile(item.path, handle, item.file.size, item.file.lastModified);
  });
  const list = tavrel.collect(roots);
  postMessage({type: "list", set, files: list.files, error: list.error});
  for (const path of list.files) {
    postMessage(Object.assign({type: "checked", set, path}, tavrel.check(path)));
  }
  postMessage(Object.assign({type: "summary", set}, tavrel.summary()));
  // After the verdicts, which a person waits for.
  postMessage({type: "json", set, json: tavrel.json("")});
}

// The copies the page saves, by kind: what the core plans for each.
const planners = {
  optimize: (m) => tavrel.planOptimize(m.path),
  rescue: (m) => tavrel.planRescue(m.path, m.reference || ""),
};

function plan(m) {
  walking = m.path;
  told = 0;
  const p = planners[m.kind](m);
  postMessage(Object.assign({type: "plan", path: m.path}, p), p.pieces.map((piece) => piece.literal));
}

function handle(m) {
  try {
    if (m.type === "check") check(m.set, m.items, m.roots);
    if (m.type === "plan") plan(m);
  } catch (e) {
    postMessage({type: "failed", error: String((e && e.message) || e)});
  }
}

onmessage = (e) => (core ? handle(e.data) : waiting.push(e.data));

tavrelCore({tavrelRead: read, tavrelProgress: progress}).then((m) => {
  core = m;
  tavrel = tavrelBinding(m);
  postMessage({type: "ready", version: tavrel.run(["version"]).out.trim()});
  waiting.splice(0).forEach(handle);
}, (e) => postMessage({type: "failed", error: String((e && e.message) || e)}));
