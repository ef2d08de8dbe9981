// A rescue's walk in the page, in headless Chromium, against the native
// executable's, side by side: each round runs both, in alternating order.
// The page's time runs from the click on "Save rescued copy" to the end of
// the plan (the worker choosing the reference among the dropped
// recordings, walking the whole media through FileReaderSync, building and
// verifying the index, planning the copy; the save dialog is then
// declined); the native time is `tavrel rescue -n` on the same file beside
// the same reference, from start to exit.  A third time bounds the page's
// from below: the worker reading the whole file in the blocks the core
// reads it in (16 MiB, platform/web_ahead.h), and nothing else.  Then
// where the page's time goes: one more rescue with the core's reads
// counted and timed.
//
// usage: node bench/web_rescue.js PAGE_HTML NATIVE_TAVREL FOLDER [ROUNDS]
// (bench/web_rescue builds both and writes the recordings: FOLDER holds
// CUT.MP4, cut short, and its reference)
"use strict";

const childProcess = require("child_process");
const fs = require("fs");
const path = require("path");
const puppeteer = require(path.join(__dirname, "..", "tests", "web", "node_modules", "puppeteer-core"));
const {withPage, dropFolder, sideBySide, readsDuring} = require(path.join(__dirname, "..", "tests", "web", "harness.js"));

const [pageFile, native, folder, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 5);
const cut = path.join(path.resolve(folder), "CUT.MP4");

function nativeSeconds() {
  const t0 = process.hrtime.bigint();
  const r = childProcess.spawnSync(native, ["rescue", "-n", cut], {stdio: "ignore"});
  if (r.status !== 0) throw new Error("native rescue failed");
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

// From the click to the plan: the chooser's change makes the page plan the
// copy again on every click.
async function pageSeconds(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const card = document.querySelector("#files li.cut-short");
    const status = card.querySelector(".save-status");
    card.querySelector("select").dispatchEvent(new Event("change"));
    const seen = new MutationObserver(() => {
      if (status.textContent === "Not saved.") {
        seen.disconnect();
        resolve((performance.now() - t0) / 1000);
      }
    });
    seen.observe(status, {childList: true, characterData: true, subtree: true});
    const t0 = performance.now();
    card.querySelector("button").click();
  }));
}

// Seconds the worker takes to read the whole file in pieces of window
// bytes, copied into the core's memory as its reads are.
async function readSeconds(worker, window) {
  return worker.evaluate((window) => {
    const file = files.find((f) => f.name === "CUT.MP4");
    const at = core._malloc(window);
    const t0 = performance.now();
    for (let off = 0; off < file.size; off += window) {
      const bytes = reader.readAsArrayBuffer(file.slice(off, off + window));
      core.HEAPU8.set(new Uint8Array(bytes), at);
    }
    core._free(at);
    return (performance.now() - t0) / 1000;
  }, window);
}

async function main() {
  await withPage(puppeteer, pageFile, async (page) => {
    await page.evaluate(() => {
      window.showSaveFilePicker = async () => {
        throw new DOMException("declined", "AbortError");
      };
    });
    await dropFolder(page, path.resolve(folder));
    await page.waitForSelector("#files li.cut-short button", {timeout: 60000});
    const worker = page.workers()[0];
    // One untimed round each: the first walk compiles its code paths, the
    // first native one warms the cache.
    await pageSeconds(page);
    nativeSeconds();
    const size = fs.statSync(cut).size;
    const mb = (bytes) => (bytes / 1e6).toFixed(1);
    console.log(`rescue of a recording of ${mb(size)} MB:`);
    const m = await sideBySide(rounds, () => pageSeconds(page), nativeSeconds,
                               () => readSeconds(worker, 16 << 20), "worker's read of the file", 3);
    console.log(`  the page walks ${mb(size / m.page)} MB/s, the native ${mb(size / m.native)} MB/s`);
    for (const window of [1 << 20, 4 << 20, 16 << 20, 32 << 20]) {
      const s = await readSeconds(worker, window);
      console.log(`  the worker reads the file in ${window >> 20} MiB pieces in ${s.toFixed(3)} s ` +
                  `(${mb(size / s)} MB/s)`);
    }
    await readsDuring(worker, () => pageSeconds(page), "one more rescue in the page");
  });
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
