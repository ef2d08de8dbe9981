// The page: collects what the user drops or picks, has the worker check it,
// shows each file's report in check's words, and saves optimized and
// rescued copies.  A copy is a Blob made of slices of the dropped file and
// the few bytes the core made (the new index, a size field), so that no
// recording is ever held in memory;
// it is written through the browser's save dialog where there is one, and
// downloaded elsewhere.  Nothing is ever written to a dropped file.
"use strict";
(() => {
  const $ = (id) => document.getElementById(id);
  const statusLine = $("status");
  const fileList = $("files");
  // Saves write in pieces of this size, so that progress can be shown.
  const kSavePiece = 16 << 20;

  // The next step a verdict offers: its button's words and the plan the
  // worker makes for it (worker.js); a rescue also takes a reference.
  const kRescue = {label: "Save rescued copy", plan: "rescue", reference: true};
  const kSteps = {
    "can-optimize": {label: "Save optimized copy", plan: "optimize"},
    "cut-short": kRescue,
    "damaged": kRescue,
  };
  // The verdicts of recordings whose settings may serve as a reference.
  const kHealthy = new Set(["optimal", "can-optimize"]);

  let worker = null;
  let busy = false;  // the worker is checking a set
  // This set: {files: Map path -> File, cards: Map path -> card, json,
  // healthy: [path] (the recordings that may serve as references)}.
  let current = null;
  const planned = new Map();  // path -> resolve of the plan asked for
  let choosers = 0;  // reference choosers made, for their ids

  // ------------------------------------------------------------ telling

  function announce(text) {
    const region = $("announce");
    const p = document.createElement("p");
    p.textContent = text;
    region.append(p);
    while (region.childElementCount > 20) region.firstElementChild.remove();
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function base(path) {
    return path.slice(path.lastIndexOf("/") + 1);
  }

  function sizeText(bytes) {
    const units = ["bytes", "KB", "MB", "GB", "TB"];
    let i = 0;
    while (bytes >= 1000 && i < units.length - 1) {
      bytes /= 1000;
      i++;
    }
    return (i === 0 ? bytes : bytes.toFixed(1)) + " " + units[i];
  }

  // ------------------------------------------------------------ the worker

  function startWorker() {
    if (worker) worker.terminate();
    for (const resolve of planned.values()) resolve(null);
    planned.clear();
    const source = $("worker-source").textContent;
    worker = new Worker(URL.createObjectURL(new Blob([source], {type: "text/javascript"})));
    worker.onmessage = (e) => received(e.data);
    worker.onerror = (e) => stopped(e.message || "it could not start");
  }

  function stopped(why) {
    statusLine.textContent = "The checker stopped: " + why + ". Reload the page to start again.";
    announce(statusLine.textContent);
  }

  function received(m) {
    if (m.type === "ready") $("version").textContent = m.version;
    // What is left of a set the user has replaced is dropped.
    if (m.set !== undefined && (!current || m.set !== current.set)) return;
    if (m.type === "failed") {
      busy = false;
      stopped(m.error);
    }
    if (m.type === "list") listed(m.files, m.error);
    if (m.type === "checked") checked(m);
    if (m.type === "summary") summed(m.summary);
    if (m.type === "json") {
      current.json = m.json;
      $("save-report").hidden = !m.json || m.json === "null\n";
    }
    if (m.type === "progress" && planned.has(m.path)) walked(current.cards.get(m.path), m.done, m.total);
    if (m.type === "plan" && planned.has(m.path)) {
      planned.get(m.path)(m);
      planned.delete(m.path);
    }
  }

  function askPlan(card) {
    return new Promise((resolve) => {
      planned.set(card.path, resolve);
      const reference = card.reference ? card.reference.value : "";
      worker.postMessage({type: "plan", kind: card.step.plan, path: card.path, reference});
    });
  }

  // ------------------------------------------------------------ collecting

  function fileOf(entry) {
    return new Promise((resolve, reject) => entry.file(resolve, reject));
  }

  // Every file below a dropped entry, with its path from the drop.
  async function walk(entry, path, items) {
    if (entry.isFile) {
      items.push({path, file: await fileOf(entry)});
      return;
    }
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) return;
      for (const e of batch) await walk(e, path + "/" + e.name, items);
    }
  }

  // Every file below a handle of the File System Access API.
  async function walkHandle(handle, path, items) {
    if (handle.kind === "file") {
      items.push({path, file: await handle.getFile()});
      return;
    }
    for await (const [name, child] of handle.entries()) {
      await walkHandle(child, path + "/" + name, items);
    }
  }

  async function dropped(transfer) {
    // What was dropped must be taken while the drop event lasts.  Where the
    // browser has them, handles of the File System Access API: Chrome
    // cannot read a dropped folder's entries on a page opened from disk.
    const kept = [...transfer.items].filter((i) => i.kind === "file");
    const handles = kept.filter((i) => i.getAsFileSystemHandle).map((i) => i.getAsFileSystemHandle());
    const entries = kept.filter((i) => !i.getAsFileSystemHandle && i.webkitGetAsEntry)
      .map((i) => i.webkitGetAsEntry()).filter((e) => e);
    const flat = [...transfer.files];
    const items = [];
    const roots = [];
    for (const handle of (await Promise.all(handles)).filter((h) => h)) {
      roots.push(handle.name);
      await walkHandle(handle, handle.name, items);
    }
    for (const entry of entries) {
      roots.push(entry.name);
      await walk(entry, entry.name, items);
    }
    if (roots.length === 0) {
      picked(flat);
      return;
    }
    check(items, roots);
  }

  function picked(files) {
    const items = files.map((file) => ({path: file.webkitRelativePath || file.name, file}));
    check(items, [...new Set(items.map((i) => i.path.split("/")[0]))]);
  }

  // ------------------------------------------------------------ checking

  function check(items, roots) {
    const files = new Map();
    const twice = [];
    for (const item of items) {
      if (files.has(item.path)) twice.push(item.path);
      else files.set(item.path, item.file);
    }
    if (current) current.urls.forEach((url) => URL.revokeObjectURL(url));
    current = {set: (current ? current.set : 0) + 1, files, cards: new Map(), json: "", urls: [],
               healthy: []};
    fileList.textContent = "";
    $("summary").hidden = true;
    $("save-report").hidden = true;
    $("results").hidden = false;
    statusLine.textContent = "Checking\u2026";
    if (twice.length > 0) {
      announce("Left out, as the same name was dropped twice: " + twice.join(", "));
    }
    // A set still being checked, or a copy still being planned, is given up
    // for the new one.
    if (busy || planned.size > 0) startWorker();
    busy = true;
    worker.postMessage({
      type: "check",
      set: current.set,
      items: [...files].map(([path, file]) => ({path, file})),
      roots: [...new Set(roots)],
    });
  }

  function listed(paths, error) {
    current.total = paths.length;
    current.done = 0;
    if (paths.length === 0) {
      busy = false;
      statusLine.textContent = error;
      announce(error);
      return;
    }
    for (const path of paths) {
      const card = {path, file: current.files.get(path)};
      card.li = element("li", "file");
      card.li.append(element("h3", "", base(path)));
      if (path.includes("/")) {
        card.li.append(element("p", "folder", "in " + path.slice(0, path.lastIndexOf("/"))));
      }
      card.body = element("div");
      card.body.append(element("p", "", "Checking\u2026"));
      card.li.append(card.body);
      current.cards.set(path, card);
      fileList.append(card.li);
    }
    statusLine.textContent = `Checking ${paths.length} ${paths.length === 1 ? "file" : "files"}\u2026`;
  }

  // The report's lines, in check's words: the name, then the media line
  // and the verdict, the improvements ("    - "), and the command a
  // terminal would run next, which the page's button stands in for.
  function checked(m) {
    const card = current.cards.get(m.path);
    card.li.classList.add(m.verdict);
    const lines = m.report.split("\n").slice(1).filter((l) => l !== "");
    const body = element("div");
    let improvements = null;
    let verdict = "";
    for (const line of lines) {
      if (line.startsWith("    - ")) {
        if (!improvements) improvements = body.appendChild(element("ul", "improvements"));
        improvements.append(element("li", "", line.slice(6)));
      } else if (/^  To [a-z]+: /.test(line)) {
        if (!kSteps[m.verdict]) body.append(element("p", "command", line.trim()));
      } else {
        const isVerdict = /^  [A-Z][A-Z ]+ - /.test(line);
        if (isVerdict && !verdict) verdict = line.trim();
        body.append(element("p", isVerdict ? "verdict" : "media", line.trim()));
      }
    }
    if (kSteps[m.verdict]) body.append(saveControls(card, kSteps[m.verdict]));
    if (kHealthy.has(m.verdict)) {
      current.healthy.push(m.path);
      for (const other of current.cards.values()) offerReference(other, m.path);
    }
    const details = element("details");
    details.append(element("summary", "", "Report as tavrel check prints it"));
    card.report = element("pre", "", m.report);
    details.append(card.report);
    body.append(details);
    card.body.replaceWith(body);
    card.body = body;
    current.done++;
    statusLine.textContent = `Checked ${current.done} of ${current.total}`;
    announce(base(m.path) + ": " + verdict);
  }

  function summed(summary) {
    busy = false;
    if (current.total === 0) return;  // the reason is shown already
    // The summary counts the files that were read, as check's does.
    statusLine.textContent = summary ? "" : `Checked ${current.total} ${current.total === 1 ? "file" : "files"}.`;
    if (summary) {
      $("summary").textContent = summary;
      $("summary").hidden = false;
      announce(summary.split("\n")[1]);
    }
  }

  // ------------------------------------------------------------ saving

  function saveControls(card, step) {
    card.step = step;
    const box = element("div", "save");
    if (step.reference) box.append(referenceControl(card));
    card.button = element("button", "", step.label);
    card.button.type = "button";
    card.button.append(element("span", "visually-hidden", " of " + base(card.path)));
    card.button.addEventListener("click", () => save(card));
    card.progress = element("progress");
    card.progress.max = 1;
    card.progress.value = 0;
    card.progress.hidden = true;
    card.status = element("p", "save-status");
    box.append(card.button, card.progress, card.status);
    return box;
  }

  // The recording whose settings a rescue uses: rescue's own choice among
  // the recordings of the file's folder, or any healthy recording dropped.
  function referenceControl(card) {
    const id = "reference-" + ++choosers;
    const box = element("div", "reference");
    const label = element("label", "", "Reference recording");
    label.htmlFor = id;
    card.reference = element("select");
    card.reference.id = id;
    card.reference.append(new Option("Chosen automatically", ""));
    const hint = element("p", "hint", "A healthy recording made by the same recorder with the same " +
      "settings. Chosen automatically, it is the one in the same folder that fits best.");
    hint.id = id + "-hint";
    card.reference.setAttribute("aria-describedby", hint.id);
    card.reference.addEventListener("change", () => {
      // Another reference makes another copy: it is planned again.
      card.plan = null;
      card.blob = null;
      card.button.disabled = false;
      tell(card, "");
    });
    current.healthy.forEach((path) => offerReference(card, path));
    box.append(label, card.reference, hint);
    return box;
  }

  function offerReference(card, path) {
    if (card.reference && path !== card.path) card.reference.append(new Option(path, path));
  }

  // How far the walk through the media has got; a screen reader hears it
  // at every quarter.
  function walked(card, done, total) {
    const part = total > 0 ? done / total : 1;
    card.progress.hidden = false;
    card.progress.value = part;
    tell(card, `Reading the media: ${sizeText(done)} of ${sizeText(total)} (${Math.floor(part * 100)}%)`);
    const quarter = Math.floor(part * 4);
    if (quarter > (card.quarter || 0) && quarter < 4) {
      card.quarter = quarter;
      announce(`${base(card.path)}: media read ${quarter * 25}%`);
    }
  }

  // What the rescue found, in rescue's words, above its controls.
  function found(card, plan) {
    if (card.reference.value === "") {
      card.reference.options[0].text = "Chosen automatically: " + plan.reference;
    }
    const lines = plan.report.split("\n").slice(1).filter((l) => l !== "").map((l) => l.trim());
    const box = element("div", "found");
    lines.forEach((l) => box.append(element("p", "media", l)));
    if (card.found) card.found.replaceWith(box);
    else card.button.parentElement.before(box);
    card.found = box;
    announce(base(card.path) + ": " + lines.join(" "));
  }

  function tell(card, text, failed) {
    card.status.textContent = text;
    card.status.classList.toggle("failed", Boolean(failed));
  }

  // The copy: the pieces of the dropped file and the core's bytes, in order.
  function assemble(file, pieces) {
    const parts = [];
    let at = 0;
    for (const piece of pieces) {
      at += piece.skip;
      if (piece.copy > 0) parts.push(file.slice(at, at + piece.copy));
      at += piece.copy;
      if (piece.literal.byteLength > 0) parts.push(new Uint8Array(piece.literal));
    }
    return new Blob(parts, {type: "video/mp4"});
  }

  async function save(card) {
    card.button.disabled = true;
    try {
      if (!card.plan) {
        tell(card, "Preparing the copy\u2026");
        if (card.step.reference) {
          card.quarter = 0;
          card.progress.setAttribute("aria-label", "Reading the media of " + base(card.path));
          announce(`${base(card.path)}: reading the media to rescue it`);
        }
        // The copy is planned with the reference chosen now.
        if (card.reference) card.reference.disabled = true;
        const plan = await askPlan(card);
        if (card.reference) card.reference.disabled = false;
        card.progress.hidden = true;
        if (!plan) return;  // a new set replaced this one
        card.report.textContent += "\n" + plan.report;
        if (plan.outcome !== 1) {
          // Nothing to do after all, or verification did not pass: say it
          // in the command's words; the button stays off until another
          // reference is chosen.
          let why = plan.report.trim().split("\n").pop().trim();
          if (card.step.reference && plan.outcome === 0 && card.reference.options.length > 1) {
            why += " Choose another reference recording to try again.";
          }
          tell(card, why, plan.outcome === 0);
          announce(base(card.path) + ": " + why);
          return;
        }
        if (card.step.reference) found(card, plan);
        card.plan = plan;
        card.blob = assemble(card.file, plan.pieces);
      }
      if (window.showSaveFilePicker) {
        await saveThroughDialog(card);
      } else {
        download(card.blob, card.plan.name);
        const text = `Your browser is saving ${card.plan.name} (${sizeText(card.blob.size)}) ` +
          "to its downloads folder. The original is unchanged.";
        tell(card, text);
        announce(text);
      }
      card.button.disabled = false;
    } catch (e) {
      const text = "The copy was not saved: " + ((e && e.message) || e);
      tell(card, text, true);
      announce(base(card.path) + ": " + text);
      card.button.disabled = false;
    }
  }

  async function saveThroughDialog(card) {
    let handle;
    try {
      handle = await window.showSaveFilePicker({suggestedName: card.plan.name});
    } catch (e) {
      if (e.name === "AbortError") {
        tell(card, "Not saved.");
        return;
      }
      // Preparing took longer than the click's permission to open a dialog
      // lasts: the next click opens it at once.
      if (e.name === "SecurityError" || e.name === "NotAllowedError") {
        tell(card, "The copy is ready: press the button again to choose where to save it.");
        return;
      }
      throw e;
    }
    const blob = card.blob;
    const writable = await handle.createWritable();
    card.progress.setAttribute("aria-label", "Saving the copy of " + base(card.path));
    card.progress.value = 0;
    card.progress.hidden = false;
    announce("Saving " + handle.name);
    try {
      for (let at = 0; at < blob.size; at += kSavePiece) {
        const end = Math.min(at + kSavePiece, blob.size);
        await writable.write(blob.slice(at, end));
        card.progress.value = end / blob.size;
        tell(card, `Saving ${handle.name}: ${sizeText(end)} of ${sizeText(blob.size)}`);
      }
      await writable.close();
    } catch (e) {
      await writable.abort().catch(() => {});
      throw e;
    } finally {
      card.progress.hidden = true;
    }
    const text = `Saved ${handle.name} (${sizeText(blob.size)}). The original is unchanged.`;
    tell(card, text);
    announce(text);
  }

  function download(blob, name) {
    const url = URL.createObjectURL(blob);
    // Kept until the next set: a browser may read it after the click.
    current.urls.push(url);
    const a = element("a");
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
  }

  // ------------------------------------------------------------ wiring

  $("pick-files").addEventListener("click", () => $("files-input").click());
  $("pick-folder").addEventListener("click", () => $("folder-input").click());
  for (const id of ["files-input", "folder-input"]) {
    $(id).addEventListener("change", (e) => {
      if (e.target.files.length > 0) picked([...e.target.files]);
      e.target.value = "";
    });
  }
  $("save-report").addEventListener("click", () => {
    download(new Blob([current.json], {type: "application/json"}), "tavrel-check.json");
  });

  const zone = $("drop");
  document.addEventListener("dragover", (e) => {
    e.preventDefault();
    e.dataTransfer.dropEffect = "copy";
    zone.classList.add("over");
  });
  document.addEventListener("dragleave", (e) => {
    if (!e.relatedTarget) zone.classList.remove("over");
  });
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    zone.classList.remove("over");
    dropped(e.dataTransfer).catch((err) => {
      statusLine.textContent = "The dropped files could not be read: " + ((err && err.message) || err);
      announce(statusLine.textContent);
    });
  });

  startWorker();
})();
