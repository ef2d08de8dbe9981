// What the web stage's scripts and the page's benchmark share: the tally of
// checks, and headless Chromium with a folder dropped on the page.
"use strict";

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

module.exports = {expect, finish, launch, dropFolder};
