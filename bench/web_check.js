// check of a folder in the page, in headless Chromium, against the native
// executable's check of the same folder, side by side: each round runs both,
// in alternating order.  The page's time runs from the drop to the last
// verdict and the summary on screen (walking the dropped folder, handing
// the files to the worker, reading each index through FileReaderSync,
// checking it and showing it); the native time is the whole process, from
// start to exit.  A third time bounds the page's from below: the browser's
// own reading of the same index bytes (FileReaderSync in the page's
// worker, as the core reads them), which no core can beat.  Prints each
// round, the medians with their ranges and the ratios of the medians with
// the range of the per-round ratios (harness.js), then where the page's
// time goes: one more check with the core's reads counted and timed.
//
// usage: node bench/web_check.js PAGE_HTML NATIVE_TAVREL FOLDER [ROUNDS]
// (bench/web_check builds both and writes the recordings)
"use strict";

const childProcess = require("child_process");
const fs = require("fs");
const path = require("path");
const puppeteer = require(path.join(__dirname, "..", "tests", "web", "node_modules", "puppeteer-core"));
const {withPage, dropFolder, sideBySide, readsDuring} = require(path.join(__dirname, "..", "tests", "web", "harness.js"));

const [pageFile, native, folder, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 7);

function nativeSeconds() {
  const t0 = process.hrtime.bigint();
  const r = childProcess.spawnSync(native, ["check", folder], {stdio: "ignore"});
  if (r.status !== 0) throw new Error("native check failed");
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

async function pageSeconds(page) {
  const done = page.evaluate(() => new Promise((resolve) => {
    const summary = document.getElementById("summary");
    let t0 = 0;
    document.addEventListener("drop", () => { t0 = performance.now(); }, {capture: true, once: true});
    const seen = new MutationObserver(() => {
      if (t0 && !summary.hidden) {
        seen.disconnect();
        resolve((performance.now() - t0) / 1000);
      }
    });
    seen.observe(summary, {attributes: true});
  }));
  await dropFolder(page, path.resolve(folder));
  return done;
}

// Seconds the page's worker takes to read every index of the folder, as
// the core reads it: one slice from the moov to the end of each file.
async function readSeconds(page, moovOffsets) {
  return page.workers()[0].evaluate((offsets) => {
    const t0 = performance.now();
    for (const f of files) reader.readAsArrayBuffer(f.slice(offsets[f.name], f.size));
    return (performance.now() - t0) / 1000;
  }, moovOffsets);
}

async function main() {
  await withPage(puppeteer, pageFile, async (page) => {
    // One untimed round each: the page's first check compiles its code
    // paths, the first native one warms the cache.
    await pageSeconds(page);
    nativeSeconds();
    const records = JSON.parse(childProcess.execFileSync(native, ["check", "--json", folder]));
    const offsets = Object.fromEntries(records.map((r) => [path.basename(r.Path), r.MoovOff]));
    const count = (await page.$$("#files > li")).length;
    console.log(`check of ${count} recordings:`);
    await sideBySide(rounds, () => pageSeconds(page), nativeSeconds,
                     () => readSeconds(page, offsets), "browser's read of the index bytes", 2);
    await readsDuring(page.workers()[0], () => pageSeconds(page), "one more check in the page");
  });
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
