// The page in headless Chromium, used as a person uses it: a folder of
// recordings dropped on it, the verdicts read from it, the optimized copy
// saved through the save dialog's path and as a download, rescued copies
// saved with the reference chosen automatically and on the page, each
// compared with the native executable's copy; no request after the page
// loaded; screenshots at 1280 and 400 pixels wide.
//
// usage: node browser.js PAGE_HTML FOLDER EXPECT_JSON SAVES_JSON OUT_DIR
//
// EXPECT_JSON maps each file name in FOLDER to the verdict the page must
// show it under.  SAVES_JSON lists the copies to save, in order:
// [{file, copy, reference}], file a name in FOLDER, copy the native copy
// the saved one must equal, reference (optional) the name of the file to
// choose as reference; the first is also saved as a download.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");
const {expect, finish, launch, dropFolder} = require("./harness.js");

const [pageFile, folder, expectJson, savesJson, outDir] = process.argv.slice(2);
const expected = JSON.parse(expectJson);
const saves = JSON.parse(savesJson);

function sha256(bytes) {
  return crypto.createHash("sha256").update(bytes).digest("hex");
}

// Serves the page at / and nothing else; every request is recorded.
function serve(requests) {
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url !== "/") {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {"content-type": "text/html; charset=utf-8"});
    fs.createReadStream(pageFile).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function waitForSaved(page, card) {
  await page.waitForFunction(
    (c) => /^(Saved |Your browser is saving |The copy was not saved|Not saved|FAILED - |SKIPPED - )/
      .test(document.querySelectorAll("#files > li")[c].querySelector(".save-status").textContent),
    {timeout: 30000}, card);
  return page.evaluate(
    (c) => document.querySelectorAll("#files > li")[c].querySelector(".save-status").textContent, card);
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tavrel-web-browser-"));
  const downloads = path.join(scratch, "downloads");
  fs.mkdirSync(downloads);
  const requests = [];
  const server = await serve(requests);
  const url = `http://127.0.0.1:${server.address().port}/`;
  const browser = await launch(puppeteer, path.join(scratch, "profile"));
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    const fetched = [];
    page.on("request", (r) => fetched.push(r.url()));
    await page.setViewport({width: 1280, height: 900});
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById("version").textContent !== "");
    expect("the worker starts and names the build",
           /^tavrel \d/.test(await page.$eval("#version", (e) => e.textContent)));

    // Drop the folder; every file gets its verdict in check's words.
    await dropFolder(page, folder);
    await page.waitForFunction(() => !document.getElementById("summary").hidden, {timeout: 30000});
    const cards = await page.$$eval("#files > li", (lis) => lis.map((li) => ({
      name: li.querySelector("h3").textContent,
      kind: [...li.classList].find((c) => c !== "file"),
      verdict: (li.querySelector(".verdict") || {}).textContent,
      button: Boolean(li.querySelector("button")),
      report: li.querySelector("pre").textContent,
    })));
    const seen = Object.fromEntries(cards.map((c) => [c.name, c.kind]));
    expect("every file of the folder has its verdict", JSON.stringify(seen) === JSON.stringify(expected),
           JSON.stringify(seen));
    for (const c of cards) {
      expect(`${c.name}: verdict line is the report's`, c.verdict && c.report.includes("  " + c.verdict + "\n"),
             c.verdict);
      expect(`${c.name}: a save button only where a copy would improve or rescue it`,
             c.button === ["can-optimize", "cut-short", "damaged"].includes(c.kind));
    }
    const told = await page.$eval("#announce", (e) => e.textContent);
    expect("the live region tells every verdict", cards.every((c) => told.includes(c.name + ": " + c.verdict)),
           told);

    // Each reference chooser has its label and is described by its hint;
    // it offers every healthy recording dropped but the file itself.
    const choosers = await page.$$eval("#files select", (all) => all.map((e) => ({
      label: e.labels.length === 1 ? e.labels[0].textContent : "",
      hint: (document.getElementById(e.getAttribute("aria-describedby")) || {}).textContent,
      options: [...e.options].map((o) => o.value),
    })));
    const healthy = cards.filter((c) => c.kind === "optimal" || c.kind === "can-optimize").length;
    expect("each reference chooser is labelled, described and offers the healthy recordings",
           choosers.length === cards.filter((c) => ["cut-short", "damaged"].includes(c.kind)).length &&
           choosers.every((c) => c.label === "Reference recording" && c.hint && c.options[0] === "" &&
                          c.options.length === healthy + 1), JSON.stringify(choosers));

    // Keyboard: from the top, Tab visits every control in reading order,
    // the pickers first, the choosers and save buttons in their files'
    // places.
    const controls = await page.$$eval("button, summary, select", (all) => all
      .filter((e) => e.offsetParent !== null)
      .map((e) => e.id || e.textContent));
    await page.focus("body");
    const order = [];
    for (let i = 0; i < controls.length; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent));
    }
    expect("Tab visits the pickers, then each file's controls in reading order",
           JSON.stringify(order) === JSON.stringify(controls) && order[0] === "pick-files" &&
           order.some((t) => t.startsWith("Save optimized copy")) &&
           order.some((t) => t.startsWith("Save rescued copy")) && order.some((t) => t.startsWith("reference-")),
           JSON.stringify(order));

    // Save through the save dialog's path: the dialog itself cannot be
    // answered headless, so it hands over a file of the origin's private
    // file system, written through the same streaming writer.
    await page.evaluate(() => {
      window.showSaveFilePicker = async (options) => {
        const root = await navigator.storage.getDirectory();
        return root.getFileHandle(options.suggestedName, {create: true});
      };
    });
    const items = await page.$$("#files > li");
    for (const save of saves) {
      const card = cards.findIndex((c) => c.name === save.file);
      const label = save.file + (save.reference ? ` with ${save.reference}` : "");
      if (save.reference) {
        const chooser = await items[card].$("select");
        await chooser.select(await chooser.evaluate(
          (e, name) => [...e.options].find((o) => o.value.endsWith("/" + name)).value, save.reference));
      }
      await (await items[card].$("button")).click();
      const saved = await waitForSaved(page, card);
      expect(`${label}: saved through the dialog's path`, saved.startsWith("Saved "), saved);
      const got = await page.evaluate(async (name) => {
        const root = await navigator.storage.getDirectory();
        const file = await (await root.getFileHandle(name)).getFile();
        const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
        return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
      }, path.basename(save.copy));
      const want = sha256(fs.readFileSync(save.copy));
      expect(`${label}: the saved copy equals the native copy byte for byte`, got === want, `${got} vs ${want}`);
    }
    // A rescue tells what it found, the reference it chose, and the walk.
    const cut = cards.findIndex((c) => c.kind === "cut-short");
    const rescued = await items[cut].evaluate((li) => ({
      found: li.querySelector(".found").textContent,
      chosen: li.querySelector("select").options[0].text,
    }));
    const told3 = await page.$eval("#announce", (e) => e.textContent);
    expect("a rescue shows what it found and the reference chosen for it",
           rescued.found.startsWith("Cut short: no index. Found ") &&
           /^Chosen automatically: .+\.MP4$/.test(rescued.chosen) &&
           told3.includes(cards[cut].name + ": reading the media to rescue it") &&
           told3.includes(cards[cut].name + ": Cut short: no index. Found "), JSON.stringify(rescued));

    // Where the browser has no save dialog: a download.
    const first = cards.findIndex((c) => c.name === saves[0].file);
    const cdp = await browser.target().createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", {behavior: "allow", downloadPath: downloads});
    await page.evaluate(() => {
      window.showSaveFilePicker = undefined;
      for (const s of document.querySelectorAll(".save-status")) s.textContent = "";
    });
    await (await items[first].$("button")).click();
    const told2 = await waitForSaved(page, first);
    expect("downloaded where there is no save dialog", told2.startsWith("Your browser is saving "), told2);
    // Until the browser has written all of it.
    const downloaded = path.join(downloads, path.basename(saves[0].copy));
    const whole = () => fs.existsSync(downloaded) && fs.statSync(downloaded).size === fs.statSync(saves[0].copy).size;
    for (let i = 0; i < 100 && !whole(); i++) await new Promise((r) => setTimeout(r, 100));
    expect("the downloaded copy equals the native copy byte for byte",
           fs.existsSync(downloaded) && sha256(fs.readFileSync(downloaded)) === sha256(fs.readFileSync(saves[0].copy)));

    for (const width of [1280, 400]) {
      await page.setViewport({width, height: 900});
      await page.screenshot({path: path.join(outDir, `web-page-${width}.png`), fullPage: true});
    }
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    expect("readable at 400 pixels: nothing wider than the window", wide <= 400, `${wide} px`);
    expect("no request but the page itself, no error on the page",
           requests.join(" ") === "/" && fetched.every((u) => u === url || u.startsWith("blob:")) &&
           errors.length === 0, `server: ${requests} page: ${fetched} errors: ${errors}`);

    // Opened from disk, it starts just the same.
    const local = await browser.newPage();
    await local.goto("file://" + path.resolve(pageFile));
    const started = await local.waitForFunction(
      () => document.getElementById("version").textContent !== "", {timeout: 10000}).then(() => true, () => false);
    expect("opens from disk (file://)", started);
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(scratch, {recursive: true, force: true});
  }
  finish();
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
