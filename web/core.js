// The core's exported functions (src/web/api.cpp) as JavaScript calls on one
// instance of the module: the page's worker uses it, and so does the test
// that holds this build to the native one under Node.
"use strict";

function tavrelBinding(core) {
  // Runs fn with the arguments as the exported functions take them: numbers
  // as they are, a string as UTF-8, a list of strings as one NUL-separated
  // buffer and its length.
  function withArgs(args, fn) {
    const allocated = [];
    const c = args.map((a) => {
      if (typeof a === "number") return a;
      const list = Array.isArray(a);
      const text = list ? a.map((s) => s + "\0").join("") : a;
      const size = core.lengthBytesUTF8(text) + 1;
      const at = core._malloc(size);
      core.stringToUTF8(text, at, size);
      allocated.push(at);
      return list ? [at, size - 1] : [at];
    }).flat();
    try {
      return fn(...c);
    } finally {
      allocated.forEach((at) => core._free(at));
    }
  }

  // A plan's answer with each piece's literal bytes copied out of the
  // module, whose next plan replaces them.
  function literals(plan) {
    plan.pieces.forEach((piece, i) => {
      const at = core._tavrel_plan_literal(i);
      piece.literal = core.HEAPU8.slice(at, at + piece.literal).buffer;
    });
    return plan;
  }

  // An exported function's JSON answer.
  function ask(name, ...args) {
    return withArgs(args, (...c) => JSON.parse(core.UTF8ToString(core["_" + name](...c))));
  }

  return {
    clearFiles: () => core._tavrel_clear_files(),
    addFile: (path, handle, size, mtimeMs) =>
      withArgs([path], (at) => core._tavrel_add_file(at, handle, size, mtimeMs)),
    collect: (roots) => ask("tavrel_collect", roots),
    check: (path) => ask("tavrel_check", path),
    summary: () => ask("tavrel_check_summary"),
    // check --json's text of one file, or of the set for "".
    json: (path) => ask("tavrel_check_json", path).json,
    run: (args) => ask("tavrel_run", args),
    // The plans, each piece's literal bytes as an ArrayBuffer of their own.
    planOptimize: (path) => literals(ask("tavrel_plan_optimize", path)),
    // reference: the file whose settings are used, or "" for rescue's choice.
    planRescue: (path, reference) => literals(ask("tavrel_plan_rescue", path, reference)),
  };
}

if (typeof module !== "undefined") module.exports = tavrelBinding;
