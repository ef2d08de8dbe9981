// The page in headless Chromium, used as a person uses it: a folder of
// recordings dropped on it, the verdicts read from it, the optimized copy
// saved through the save dialog's path and as a download, each compared
// with the native executable's copy; no request after the page loaded;
// screenshots at 1280 and 400 pixels wide.
//
// usage: node browser.js PAGE_HTML FOLDER EXPECT_JSON NATIVE_COPY OUT_DIR
//
// EXPECT_JSON maps each file name in FOLDER to the verdict the page must
// show it under; the file whose verdict is "can-optimize" is saved, and
// its copy must equal NATIVE_COPY.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");
const {expect, finish, launch, dropFolder} = require("./harness.js");

const [pageFile, folder, expectJson, nativeCopy, outDir] = process.argv.slice(2);
const expected = JSON.parse(expectJson);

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
    (c) => /^(Saved |Your browser is saving |The copy was not saved|Not saved)/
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
      expect(`${c.name}: a save button only where a copy would improve it`,
             c.button === (c.kind === "can-optimize"));
    }
    const told = await page.$eval("#announce", (e) => e.textContent);
    expect("the live region tells every verdict", cards.every((c) => told.includes(c.name + ": " + c.verdict)),
           told);

    // Keyboard: from the top, Tab visits every control in reading order,
    // the pickers first, the save button in its file's place.
    const controls = await page.$$eval("button, summary", (all) => all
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
           order.some((t) => t.startsWith("Save optimized copy")), JSON.stringify(order));

    // Save through the save dialog's path: the dialog itself cannot be
    // answered headless, so it hands over a file of the origin's private
    // file system, written through the same streaming writer.
    const card = cards.findIndex((c) => c.kind === "can-optimize");
    const want = sha256(fs.readFileSync(nativeCopy));
    await page.evaluate(() => {
      window.showSaveFilePicker = async (options) => {
        const root = await navigator.storage.getDirectory();
        return root.getFileHandle(options.suggestedName, {create: true});
      };
    });
    const buttons = await page.$$("#files > li button");
    await buttons[0].click();
    const saved = await waitForSaved(page, card);
    expect("saved through the dialog's path", saved.startsWith("Saved "), saved);
    const got = await page.evaluate(async (name) => {
      const root = await navigator.storage.getDirectory();
      const file = await (await root.getFileHandle(name)).getFile();
      const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
      return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
    }, path.basename(nativeCopy));
    expect("the saved copy equals optimize --copy's byte for byte", got === want, `${got} vs ${want}`);

    // Where the browser has no save dialog: a download.
    const cdp = await browser.target().createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", {behavior: "allow", downloadPath: downloads});
    await page.evaluate(() => {
      window.showSaveFilePicker = undefined;
      for (const s of document.querySelectorAll(".save-status")) s.textContent = "";
    });
    await buttons[0].click();
    const told2 = await waitForSaved(page, card);
    expect("downloaded where there is no save dialog", told2.startsWith("Your browser is saving "), told2);
    const downloaded = path.join(downloads, path.basename(nativeCopy));
    for (let i = 0; i < 100 && !fs.existsSync(downloaded); i++) await new Promise((r) => setTimeout(r, 100));
    expect("the downloaded copy equals optimize --copy's byte for byte",
           fs.existsSync(downloaded) && sha256(fs.readFileSync(downloaded)) === want);

    for (const width of [1280, 400]) {
      await page.setViewport({width, height: 900});
      await page.screenshot({path: path.join(outDir, `web-page-${width}.png`), fullPage: true});
    }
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
