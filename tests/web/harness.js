// What the web stage's scripts and the page's benchmarks share: the tally
// of checks, headless Chromium with a folder dropped on the page, and the
// page timed against the native executable.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");

let passed = 0;
let failed = 0;

function expect(label, ok, detail) {
  if (ok) {
    passed++;
    console.log("PASS " + label);
  } else {
    failed++;
    console.log("FAIL " + label + (detail ? ": " + detail : ""));
  }
}

// The closing line and the exit status.
function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

// Debian's Chromium, headless, in a fresh profile.  The machine has no
// network: nothing may try to reach one.
function launch(puppeteer, profile) {
  return puppeteer.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    userDataDir: profile,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// The page opened from disk in a fresh headless Chromium, its worker
// started, for fn(page); all of it closed after.
async function withPage(puppeteer, pageFile, fn) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tavrel-bench-web-"));
  const browser = await launch(puppeteer, profile);
  try {
    const page = await browser.newPage();
    await page.goto("file://" + path.resolve(pageFile));
    await page.waitForFunction(() => document.getElementById("version").textContent !== "");
    return await fn(page);
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
}

// Drops the folder at dir on the page's drop zone, as a person drags it
// from a file manager.
async function dropFolder(page, dir) {
  const cdp = await page.createCDPSession();
  const box = await (await page.$("#drop")).boundingBox();
  const at = {x: box.x + box.width / 2, y: box.y + box.height / 2};
  const data = {items: [], files: [dir], dragOperationsMask: 1};
  for (const type of ["dragEnter", "dragOver", "drop"]) {
    await cdp.send("Input.dispatchDragEvent", Object.assign({type, data}, at));
  }
  await cdp.detach();
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  const median = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, min: v[0], max: v[n - 1]};
}

// The page (pageSeconds) against the native executable (nativeSeconds),
// side by side: each round runs both, in alternating order, then the
// browser's own part of the work (lowerSeconds, named lower), which bounds
// the page's time from below.  Prints each round, the medians with their
// ranges, and the ratio of the medians, with the range of the per-round
// ratios, against the goal; returns the medians.
async function sideBySide(rounds, pageSeconds, nativeSeconds, lowerSeconds, lower, goal) {
  const web = [];
  const nat = [];
  const low = [];
  const ratios = [];
  for (let i = 0; i < rounds; i++) {
    let w;
    let n;
    if (i % 2 === 0) {
      w = await pageSeconds();
      n = await nativeSeconds();
    } else {
      n = await nativeSeconds();
      w = await pageSeconds();
    }
    const b = await lowerSeconds();
    web.push(w);
    nat.push(n);
    low.push(b);
    ratios.push(w / n);
    console.log(`round ${i + 1}: page ${w.toFixed(3)} s, native ${n.toFixed(3)} s, ` +
                `${lower} ${b.toFixed(3)} s, ratio ${(w / n).toFixed(2)}`);
  }
  const s = stats(web);
  const t = stats(nat);
  const r = stats(ratios);
  const b = stats(low);
  const f = (x) => x.toFixed(3);
  console.log(`median of ${rounds} rounds (range):`);
  console.log(`  page   ${f(s.median)} s (${f(s.min)}-${f(s.max)})`);
  console.log(`  native ${f(t.median)} s (${f(t.min)}-${f(t.max)})`);
  console.log(`  ${lower} ${f(b.median)} s (${f(b.min)}-${f(b.max)})`);
  console.log(`  ratio page / native ${(s.median / t.median).toFixed(2)} ` +
              `(${r.min.toFixed(2)}-${r.max.toFixed(2)}), goal <= ${goal}`);
  console.log(`  ratio page / ${lower} ${(s.median / b.median).toFixed(2)}`);
  return {page: s.median, native: t.median, lower: b.median};
}

// Where the page's time goes: runs seconds() (the page at work, which
// says how long it took) with the core's reads in the worker counted and
// timed, and prints what share of the time they took.
async function readsDuring(worker, seconds, what) {
  await worker.evaluate(() => {
    const inner = core.tavrelRead;
    self.readStats = {calls: 0, bytes: 0, ms: 0, inner};
    core.tavrelRead = (handle, address, count, offset) => {
      const t0 = performance.now();
      const got = inner(handle, address, count, offset);
      readStats.ms += performance.now() - t0;
      readStats.calls++;
      readStats.bytes += got;
      return got;
    };
  });
  const total = await seconds();
  const r = await worker.evaluate(() => {
    core.tavrelRead = readStats.inner;
    return readStats;
  });
  console.log(`${what}: ${total.toFixed(3)} s, of which ${(r.ms / 1000).toFixed(3)} s in ${r.calls} ` +
              `reads of ${(r.bytes / 1e6).toFixed(1)} MB (${(r.bytes / r.calls / 1024).toFixed(0)} KiB each)`);
}

module.exports = {expect, finish, launch, withPage, dropFolder, sideBySide, readsDuring};
