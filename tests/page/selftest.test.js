"use strict";

// The page's file-driven self-test, against a fake plug-in with an in-memory
// data folder.

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const { publicDir, Bridge, v, tree, record, b64 } = require("./helpers.js");
const { fakeTimers, webMessageWindow, fakePlugin } = require("./fakes.js");
const { SelfTest } = require(path.join(publicDir, "page-selftest.js"));

const flush = async () => { for (let i = 0; i < 5; ++i) await new Promise(setImmediate); };

const meta = [
    { id: "p3", type: "float", label: "", min: 0, max: 1, step: 0.01 },
    { id: "model_path" }, { id: "is_model_loading" }
];
const state = tree("HalvoraValueTree", [], [
    tree("PARAM", [["id", v.string("p3")], ["value", v.double(0.5)]]),
    tree("PARAMX", [["id", v.string("model_path")], ["value", v.string("")]]),
    tree("PARAMX", [["id", v.string("is_model_loading")], ["value", v.bool(false)]])
]);
const stateChange = (bytes) => ({ eventType: "valueTreeStateChange", data: { treeId: "PARAMETERS", changes: [b64(bytes)] } });

const scriptFile = (steps) => Buffer.from(JSON.stringify({ steps }), "utf8");

// A controller and its self-test wired to the fake plug-in as the view wires
// them; the plug-in's answers come back one timer tick later.
function harness(files, viewport) {
    const timers = fakeTimers();
    const plugin = fakePlugin({ files });
    let controller, selfTest;
    const win = webMessageWindow((message) => {
        const reply = plugin.handle(message);
        if (reply)
            timers.setTimeout(() => controller.receive(reply), 1);
    });
    controller = new Bridge.PageController({ win, timers, onChange: (what) => selfTest.observe(what) });
    selfTest = new SelfTest({ controller, timers, viewport });
    const run = async (ms) => {
        for (let t = 0; t < ms; t += 10) {
            timers.advance(10);
            await flush();
        }
    };
    const written = (name) => {
        const bytes = plugin.files.get("e2e/" + name);
        return bytes === undefined ? undefined : JSON.parse(bytes.toString("utf8"));
    };
    const connect = async () => {
        controller.receive({ eventType: "Plugin::parameterMetadata", data: meta });
        controller.receive(stateChange(record.fullSync(state)));
        await run(100);
    };
    return { timers, plugin, controller, selfTest, run, written, connect };
}

const sentOfKind = (plugin, name) => plugin.requests.filter((m) => m.eventType === "Plugin::" + name);

test("without a script the page asks once for it after its own listings, and does nothing more", async () => {
    const h = harness({ "models/a.pt": Buffer.alloc(1) });
    await h.connect();
    const kinds = h.plugin.requests.map((m) => m.eventType + (m.data && m.data.directory !== undefined ? " " + m.data.directory : ""));
    assert.deepEqual(kinds, ["Plugin::fileListHandler models", "Plugin::fileListHandler presets", "Plugin::readFileHandler e2e"]);
    assert.equal(sentOfKind(h.plugin, "readFileHandler")[0].data.filename, "script.json");

    // Later metadata (a second "init") does not start it again.
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: meta });
    await h.run(1000);
    assert.equal(sentOfKind(h.plugin, "readFileHandler").length, 1);
    assert.equal(sentOfKind(h.plugin, "saveFileHandler").length, 0);
});

test("unreadable scripts are ignored", async () => {
    for (const content of [Buffer.from("not json"), Buffer.from("{\"steps\": 3}"), Buffer.from("[]")]) {
        const h = harness({ "e2e/script.json": content });
        await h.connect();
        await h.run(200);
        assert.equal(sentOfKind(h.plugin, "saveFileHandler").length, 0, content.toString());
    }
});

test("a script runs its steps in order and writes what the page saw", async () => {
    const h = harness({
        "models/demo.pt": Buffer.alloc(4),
        "e2e/script.json": scriptFile([
            { do: "waitSynced" },
            { do: "dumpMirror", file: "mirror.json" },
            { do: "waitValue", id: "p3", value: 0.73, tolerance: 1e-6, file: "param.json" },
            { do: "selectModel", name: "demo.pt", file: "select.json" },
            { do: "waitLoaded", name: "demo.pt", file: "loading.json" },
            { do: "savePreset", name: "e2e preset", file: "preset.json" },
            { do: "mark", file: "opened.json" }
        ])
    });
    await h.connect();

    const mirror = h.written("mirror.json");
    assert.equal(mirror.ok, true);
    assert.deepEqual(mirror.mirror, h.controller.mirrorJSON());
    assert.deepEqual(mirror.mirror.children.map((c) => [c.type, c.properties.id]),
                     [["PARAM", "p3"], ["PARAMX", "model_path"], ["PARAMX", "is_model_loading"]]);
    assert.equal(h.written("param.json"), undefined, "the step waits for the host's change");

    h.controller.receive(stateChange(record.propertyChanged([0], "value", v.double(0.73))));
    await h.run(100);
    assert.deepEqual(h.written("param.json"), { step: 2, do: "waitValue", ok: true, id: "p3", value: 0.73 });
    assert.deepEqual(h.written("select.json"), { step: 3, do: "selectModel", ok: true, answer: "set model_path parameter" });
    assert.deepEqual(sentOfKind(h.plugin, "model_path").map((m) => m.data.path), ["demo.pt"]);

    // The plug-in's word on the load: both events, then the new path in the stream.
    h.controller.receive({ eventType: "is_model_loading", data: true });
    h.controller.receive({ eventType: "is_model_loading", data: false });
    await h.run(100);
    assert.equal(h.written("loading.json"), undefined, "the path has not arrived yet");
    h.controller.receive(stateChange(record.propertyChanged([1], "value", v.string("demo.pt"))));
    await h.run(100);
    assert.deepEqual(h.written("loading.json"),
                     { step: 4, do: "waitLoaded", ok: true, seen: [false, true, false], modelPath: "demo.pt" });

    const preset = h.written("preset.json");
    assert.equal(preset.ok, true);
    assert.equal(preset.filename, "e2e preset.json");
    assert.equal(preset.answer, "success");
    const onDisk = h.plugin.files.get("presets/e2e preset.json");
    assert.equal(onDisk.toString("base64"), preset.sentBase64);
    assert.equal(preset.readBase64, preset.sentBase64);
    assert.equal(JSON.parse(onDisk.toString("utf8")).model_path, "demo.pt");

    assert.equal(h.written("opened.json").ok, true);
    assert.deepEqual(h.written("done.json"), { ok: true, steps: 7, failed: -1 });
});

test("a failing step ends the script and says why; result names that leave the folder are not written", async () => {
    const h = harness({
        "e2e/script.json": scriptFile([
            { do: "mark", file: "../outside.json" },
            { do: "mark", file: ".hidden" },
            { do: "waitValue", id: "p3", value: 0.9, timeoutMs: 300, file: "param.json" },
            { do: "mark", file: "after.json" }
        ])
    });
    await h.connect();
    await h.run(500);
    const saved = sentOfKind(h.plugin, "saveFileHandler").map((m) => m.data.directory + "/" + m.data.filename);
    assert.deepEqual(saved, ["e2e/param.json", "e2e/done.json"]);
    assert.deepEqual(h.written("param.json"),
                     { step: 2, do: "waitValue", ok: false, id: "p3", value: 0.5, error: "the value did not arrive" });
    assert.deepEqual(h.written("done.json"), { ok: false, steps: 3, failed: 2, error: "the value did not arrive" });
});

test("steps that cannot succeed report it", async () => {
    const h = harness({
        "e2e/script.json": scriptFile([{ do: "savePreset", name: "../bad", file: "preset.json" }, { do: "mark" }])
    });
    await h.connect();
    await h.run(200);
    assert.equal(h.written("preset.json").ok, false);
    assert.equal(h.written("done.json").failed, 0);

    const g = harness({ "e2e/script.json": scriptFile([{ do: "launch" }]) });
    await g.connect();
    await g.run(200);
    assert.deepEqual(g.written("done.json"), { ok: false, steps: 1, failed: 0, error: "unknown step" });
});

test("waitResize reports the page's size once it has changed and held", async () => {
    const size = { width: 690, height: 750 };
    const h = harness({
        "e2e/script.json": scriptFile([
            { do: "waitResize", file: "first.json" },
            { do: "waitResize", timeoutMs: 500, file: "second.json" }
        ])
    }, () => ({ width: size.width, height: size.height }));
    await h.connect();
    await h.run(300);
    assert.equal(h.written("first.json"), undefined, "no resize yet");

    // A drag passes through sizes; the step reports where it settles.
    for (const [w, h2] of [[600, 652], [552, 600], [506, 550]]) {
        size.width = w;
        size.height = h2;
        await h.run(60);
    }
    assert.equal(h.written("first.json"), undefined, "still settling");
    await h.run(400);
    assert.deepEqual(h.written("first.json"),
                     { step: 0, do: "waitResize", ok: true, before: { width: 690, height: 750 }, width: 506, height: 550 });

    // No further change: the step gives up.
    await h.run(800);
    const second = h.written("second.json");
    assert.equal(second.ok, false);
    assert.equal(h.written("done.json").ok, false);
});
