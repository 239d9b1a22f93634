// A self-test that end-to-end tests of the plug-in can drive. A host cannot
// reach into the page, so the page looks, once per load, for the file
// "e2e/script.json" in the data folder; without it (the normal case) nothing
// more happens. With it, the page runs the script's steps in order and writes
// what it saw as JSON files into the same "e2e" folder, through the same
// requests that the page uses for everything else.
//
// Classic script: defines globalThis.HalvoraSelfTest in the page and exports
// the same object under Node.
(function (root, factory) {
    "use strict";
    if (typeof module === "object" && module.exports)
        module.exports = factory(require("./valuetree-codec.js"));
    else
        root.HalvoraSelfTest = factory(root.HalvoraCodec);
}(typeof globalThis !== "undefined" ? globalThis : this, function (Codec) {
    "use strict";

    var FOLDER = "e2e";
    var SCRIPT = "script.json";
    var DONE = "done.json";
    var MAX_STEPS = 64;
    var MAX_WAIT_MS = 60000;
    var POLL_MS = 50;

    function isResultName(name) {
        return typeof name === "string" && /^[A-Za-z0-9_-][A-Za-z0-9_.-]{0,63}$/.test(name);
    }

    function waitMs(step, fallback) {
        var ms = Number(step.timeoutMs);
        return isFinite(ms) && ms > 0 ? Math.min(ms, MAX_WAIT_MS) : fallback;
    }

    // `env`: controller (a PageController), timers ({setTimeout,
    // clearTimeout}) and optionally indicator(), whether the page shows its
    // loading indicator (without it the controller's loading flag counts), and
    // viewport(), the page's size as {width, height} in CSS pixels.
    function SelfTest(env) {
        this.controller = env.controller;
        this.timers = env.timers;
        this.indicator = env.indicator || function () { return env.controller.loading; };
        this.viewport = env.viewport || function () { return null; };
        this.started = false;
        this.loadingSeen = [];
    }

    // Call with every change the controller reports; the first metadata
    // starts the self-test once the page's own start-up requests are done.
    SelfTest.prototype.observe = function (what) {
        if (what === "loading" || what === "state")
            this.noteLoading();
        if (what === "metadata" && !this.started) {
            this.started = true;
            var self = this;
            // The controller starts its folder listings right after reporting the metadata.
            this.timers.setTimeout(function () {
                Promise.resolve(self.controller.foldersReady).then(function () { return self.run(); });
            }, 0);
        }
    };

    // Records each change of the loading indicator.
    SelfTest.prototype.noteLoading = function () {
        var shown = !!this.indicator();
        if (this.loadingSeen.length === 0 || this.loadingSeen[this.loadingSeen.length - 1] !== shown)
            this.loadingSeen.push(shown);
    };

    SelfTest.prototype.ask = function (name, data) {
        return this.controller.requests.ask(name, data);
    };

    SelfTest.prototype.write = function (name, object) {
        var data = "data:application/json;base64," + Codec.bytesToBase64(Codec.utf8ToBytes(JSON.stringify(object)));
        return this.ask("saveFileHandler", { directory: FOLDER, filename: name, data: data });
    };

    // Resolves with the script's steps, or null when there is no usable script.
    SelfTest.prototype.readScript = function () {
        return this.ask("readFileHandler", { directory: FOLDER, filename: SCRIPT }).then(function (answer) {
            if (typeof answer !== "string" || answer === "")
                return null;
            try {
                var script = JSON.parse(Codec.bytesToUtf8(Codec.base64ToBytes(answer)));
                return script && Array.isArray(script.steps) ? script.steps.slice(0, MAX_STEPS) : null;
            } catch (e) {
                return null;
            }
        }, function () { return null; });
    };

    // Resolves true once predicate() holds, false after timeoutMs.
    SelfTest.prototype.waitUntil = function (predicate, timeoutMs) {
        var timers = this.timers;
        var waited = 0;
        return new Promise(function (resolve) {
            (function poll() {
                var ok = false;
                try { ok = !!predicate(); } catch (e) { ok = false; }
                if (ok || waited >= timeoutMs) {
                    resolve(ok);
                    return;
                }
                waited += POLL_MS;
                timers.setTimeout(poll, POLL_MS);
            }());
        });
    };

    SelfTest.prototype.run = function () {
        var self = this;
        this.noteLoading();
        return this.readScript().then(function (steps) {
            if (steps === null)
                return null;
            var results = [];
            var index = 0;
            function next() {
                if (index >= steps.length)
                    return self.write(DONE, { ok: true, steps: results.length, failed: -1 });
                var step = steps[index] && typeof steps[index] === "object" ? steps[index] : {};
                var at = index++;
                return self.runStep(step).then(function (result) {
                    result = Object.assign({ step: at, "do": String(step["do"]) }, result);
                    results.push(result);
                    var written = isResultName(step.file) ? self.write(step.file, result) : Promise.resolve();
                    return written.then(function () {
                        if (result.ok)
                            return next();
                        return self.write(DONE, { ok: false, steps: results.length, failed: at, error: result.error || "" });
                    });
                });
            }
            return next();
        });
    };

    // Resolves with {ok, ...}; never rejects.
    SelfTest.prototype.runStep = function (step) {
        var c = this.controller;
        var self = this;
        var failed = function (err) { return { ok: false, error: String(err && err.message || err) }; };
        var timeout = waitMs(step, 20000);

        switch (step["do"]) {
            // The metadata and a full copy of the state have arrived.
            case "waitSynced":
                return this.waitUntil(function () {
                    var m = c.mirror();
                    return c.metadataReceived && m && m.root && m.root.children.length > 0;
                }, timeout).then(function (ok) { return ok ? { ok: true } : { ok: false, error: "no state from the plug-in" }; });

            case "dumpMirror":
                var tree = c.mirrorJSON();
                return Promise.resolve(tree ? { ok: true, mirror: tree } : { ok: false, error: "no mirror" });

            // The mirror's value of a node reaches `value` (a number, within
            // `tolerance`, or any other JSON value, exactly).
            case "waitValue":
                var want = step.value;
                var tolerance = Number(step.tolerance) >= 0 ? Number(step.tolerance) : 0;
                var matches = function () {
                    var got = c.stateValue(String(step.id));
                    if (typeof want === "number")
                        return typeof got === "number" && Math.abs(got - want) <= tolerance;
                    return got === want;
                };
                return this.waitUntil(matches, timeout).then(function (ok) {
                    var got = c.stateValue(String(step.id));
                    return { ok: ok, id: String(step.id), value: got === undefined ? null : got,
                             error: ok ? undefined : "the value did not arrive" };
                });

            case "selectModel":
                return c.selectModel(String(step.name)).then(function (answer) {
                    return { ok: answer === "set model_path parameter", answer: answer };
                }, failed);

            // The loading indicator has been shown and hidden again since the
            // self-test began, and the mirror holds the path `name` if given.
            case "waitLoaded":
                var seenOnThenOff = function () {
                    var seen = self.loadingSeen;
                    return seen.lastIndexOf(true) >= 0 && seen[seen.length - 1] === false;
                };
                var pathMatches = function () { return step.name === undefined || c.modelPath() === String(step.name); };
                return this.waitUntil(function () { return seenOnThenOff() && pathMatches(); }, timeout).then(function (ok) {
                    return { ok: ok, seen: self.loadingSeen.slice(), modelPath: c.modelPath(),
                             error: ok ? undefined : "the model did not load" };
                });

            // The page's own preset saving, then the file read back.
            case "savePreset":
                var filename = c.presetFileName(String(step.name));
                var sent = c.presetData();
                var sentBase64 = sent.slice(sent.indexOf(",") + 1);
                return c.savePreset(String(step.name)).then(function (answer) {
                    if (!filename)
                        return { ok: false, answer: answer, error: "not a preset name" };
                    return self.ask("readFileHandler", { directory: "presets", filename: filename }).then(function (read) {
                        var same = read === sentBase64;
                        return { ok: answer === "success" && same, answer: answer, filename: filename,
                                 sentBase64: sentBase64, readBase64: read, same: same };
                    });
                }).catch(failed);

            // The page opens a folder inside "models", as the user does.
            case "openModelFolder":
                return c.openModelFolder(String(step.folder)).then(function (opened) {
                    return { ok: opened, models: c.models.slice(), error: opened ? undefined : "the folder did not open" };
                }, failed);

            // The page's size changes from what it was when the step began (as
            // when the window is resized) and then holds for a quarter of a second.
            case "waitResize":
                var size = function () { return self.viewport() || { width: NaN, height: NaN }; };
                var same = function (a, b) { return a.width === b.width && a.height === b.height; };
                var before = size(), last = before, steady = 0;
                return this.waitUntil(function () {
                    var now = size();
                    steady = same(now, last) ? steady + 1 : 0;
                    last = now;
                    return !same(now, before) && steady * POLL_MS >= 250;
                }, timeout).then(function (ok) {
                    return { ok: ok, before: before, width: last.width, height: last.height,
                             error: ok ? undefined : "the page kept its size" };
                });

            // Shows that this page load ran the script.
            case "mark":
                return Promise.resolve({ ok: true });

            default:
                return Promise.resolve({ ok: false, error: "unknown step" });
        }
    };

    return { SelfTest: SelfTest, FOLDER: FOLDER, SCRIPT: SCRIPT, DONE: DONE, isResultName: isResultName };
}));
