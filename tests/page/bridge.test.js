"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const { Bridge, v, tree, record, b64 } = require("./helpers.js");
const { fakeTimers, navigationWindow, webMessageWindow, fakePlugin, presetFile, Codec } = require("./fakes.js");

const flush = () => new Promise((resolve) => setImmediate(resolve));

const STEP = 0.009999999776482582;
const PARAMS = [
    ["dry_gain", 0, 1, 0.5], ["input_gain", -30, 30, 0], ["output_gain", -30, 30, 0],
    ["p1", 0, 1, 0.5], ["p2", 0, 1, 0.5], ["p3", 0, 1, 0.5], ["p4", 0, 1, 0.5], ["wet_gain", 0, 1, 1]
];
const HIDDEN = [
    ["plugin_version", v.string("1.2.1")], ["sdk_version", v.string("0.2.3")], ["model_id", v.int(0)],
    ["preset_id", v.int(0)], ["model_path", v.string("")], ["is_model_loading", v.bool(false)], ["instance_id", v.int(77)]
];

const metadata = () => [
    ...PARAMS.map(([id, min, max]) => ({ id, type: "float", label: "", min, max, step: STEP })),
    ...HIDDEN.map(([id]) => ({ id }))
];

const fullTree = () => tree("HalvoraValueTree", [], [
    ...PARAMS.map(([id, , , value]) => tree("PARAM", [["id", v.string(id)], ["value", v.double(value)]])),
    ...HIDDEN.map(([id, value]) => tree("PARAMX", [["id", v.string(id)], ["value", value]]))
]);

const stateChange = (...records) => ({
    eventType: "valueTreeStateChange",
    data: { treeId: "PARAMETERS", changes: records.map(b64) }
});

// Index of a node in fullTree().
const nodeIndex = (id) => [...PARAMS.map((p) => p[0]), ...HIDDEN.map((h) => h[0])].indexOf(id);

// A controller wired to a fake plug-in through the web-message channel; the
// plug-in's answers come back one timer tick later, as navigations do.
function harness(pluginOptions, controllerOptions = {}) {
    const timers = fakeTimers();
    const plugin = fakePlugin(pluginOptions);
    const changes = [];
    let controller;
    const win = webMessageWindow((message) => {
        const reply = plugin.handle(message);
        if (reply)
            timers.setTimeout(() => controller.receive(reply), 1);
    });
    controller = new Bridge.PageController({ win, timers, onChange: (what) => changes.push(what), ...controllerOptions });
    const settle = async () => { timers.advance(5); await flush(); };
    return { timers, plugin, win, controller, changes, settle };
}

test("with the web-message channel every message is posted at once, as an object", () => {
    const win = webMessageWindow();
    const outbox = new Bridge.Outbox(win, () => assert.fail("nothing is scheduled"));
    outbox.send("Plugin::init");
    outbox.send("Plugin::setParameter", { id: "p1", value: 0.25 });
    assert.deepEqual(win.posted, [
        { eventType: "Plugin::init" },
        { eventType: "Plugin::setParameter", data: { id: "p1", value: 0.25 } }
    ]);
    assert.deepEqual(Object.keys(win.posted[1]), ["eventType", "data"]);
});

test("without it each message is one juce:// navigation in a task of its own", () => {
    const timers = fakeTimers();
    const win = navigationWindow();
    const outbox = new Bridge.Outbox(win, timers.setTimeout);
    const awkward = "a+b c%41 %%2B ü€😀 \"quoted\" \n end&x=1#frag/?";
    const sent = [
        { eventType: "Plugin::init" },
        { eventType: "Plugin::saveFileHandler", data: { filename: awkward, data: "data:x;base64,+/+/==" } },
        { eventType: "Plugin::model_path", data: { path: awkward, uid: "u1" } }
    ];
    for (const m of sent)
        outbox.send(m.eventType, m.data);

    assert.equal(win.navigations.length, 0, "nothing is sent inside the caller's task");
    for (let i = 1; i <= sent.length; ++i) {
        assert.ok(timers.runNext());
        assert.equal(win.navigations.length, i, "one navigation per task");
    }
    assert.equal(timers.pending(), 0);

    for (const url of win.navigations) {
        assert.match(url, /^juce:\/\/[A-Za-z0-9%\-_.!~*'()]*$/, "only unreserved characters and escapes");
        assert.ok(!url.includes("+"), "a plus sign would arrive as a space");
    }
    assert.deepEqual(win.messages(), sent, "JUCE's un-escaping gives back the exact JSON");
});

test("queued slider moves of one parameter collapse into the newest value", () => {
    const timers = fakeTimers();
    const win = navigationWindow();
    const outbox = new Bridge.Outbox(win, timers.setTimeout);
    for (const value of [0.1, 0.2, 0.3])
        outbox.send("Plugin::setParameter", { id: "p1", value }, "p1");
    outbox.send("Plugin::setParameter", { id: "p2", value: 0.9 }, "p2");
    outbox.send("Plugin::setParameter", { id: "p1", value: 0.4 }, "p1");
    timers.runDue();
    assert.deepEqual(win.messages().map((m) => m.data), [{ id: "p1", value: 0.4 }, { id: "p2", value: 0.9 }]);

    // Once sent, a later move is a new message.
    outbox.send("Plugin::setParameter", { id: "p1", value: 0.5 }, "p1");
    timers.runDue();
    assert.equal(win.messages().length, 3);
});

test("answers find their request by uid, in any order, once", async () => {
    const timers = fakeTimers();
    const win = webMessageWindow();
    const requests = new Bridge.Requests(new Bridge.Outbox(win, timers.setTimeout), timers);
    const results = [];
    const a = requests.ask("fileListHandler", { directory: "models" }).then((x) => results.push(["a", x]));
    const b = requests.ask("readFileHandler", { directory: "presets", filename: "x.json" }).then((x) => results.push(["b", x]));
    const [uidA, uidB] = win.posted.map((m) => m.data.uid);
    assert.notEqual(uidA, uidB);
    assert.deepEqual(win.posted[0].data, { directory: "models", uid: uidA });

    assert.equal(requests.settle("Plugin::", "stray"), false, "an answer without uid matches nothing");
    assert.equal(requests.settle("Plugin::parameterMetadata", []), false);
    assert.equal(requests.settle("Plugin::" + uidB, "QUJD"), true);
    assert.equal(requests.settle("Plugin::" + uidA, "a.pt,b.pt"), true);
    assert.equal(requests.settle("Plugin::" + uidA, "again"), false, "a second answer is ignored");
    await Promise.all([a, b]);
    assert.deepEqual(results, [["b", "QUJD"], ["a", "a.pt,b.pt"]]);
    assert.equal(requests.pending.size, 0);
    assert.equal(timers.pending(), 0, "the time-outs are cleared");

    // Unanswered requests give up and leave the table.
    const c = requests.ask("model_path", { path: "x" });
    timers.advance(Bridge.REPLY_TIMEOUT_MS);
    await assert.rejects(c);
    assert.equal(requests.pending.size, 0);

    const uids = new Set();
    for (let i = 0; i < 1000; ++i)
        uids.add(requests.nextUid());
    assert.equal(uids.size, 1000);
});

test("receiveMessageFromJuce returns nothing, whatever it is given", () => {
    const target = {};
    const h = harness();
    Bridge.installReceiver(target, h.controller);
    const inputs = [
        stateChange(record.fullSync(fullTree())),
        { eventType: "Plugin::parameterMetadata", data: metadata() },
        { eventType: "is_model_loading", data: true },
        { eventType: "Plugin::unknown-uid", data: "x" },
        { eventType: "valueTreeStateChange", data: { treeId: "PARAMETERS", changes: ["%%%", 5, null] } },
        { eventType: "valueTreeStateChange", data: "no object" },
        JSON.stringify({ eventType: "is_model_loading", data: false }),
        "not json", null, undefined, 42, [], {}, { eventType: 7 }
    ];
    for (const input of inputs)
        assert.equal(target.receiveMessageFromJuce(input), undefined);

    const throwing = {};
    Bridge.installReceiver(throwing, { receive() { throw new Error("boom"); } });
    const originalError = console.error;
    console.error = () => {};
    try {
        assert.equal(throwing.receiveMessageFromJuce({ eventType: "x" }), undefined);
    } finally {
        console.error = originalError;
    }
    assert.equal(h.controller.loading, false, "the text form of the message was read too");
    assert.equal(h.controller.recordErrors, 3);
});

test("start asks for the state; init is repeated only while no metadata comes", () => {
    const h = harness({ silent: ["init"] });
    const inits = () => h.plugin.requests.filter((m) => m.eventType === "Plugin::init").length;
    h.controller.start();
    assert.deepEqual(h.plugin.requests, [{ eventType: "Plugin::init" }]);

    h.timers.advance(2000);
    assert.equal(inits(), 2);
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    h.timers.advance(20000);
    assert.equal(inits(), 2);

    // A plug-in that never answers "init" is asked three more times, then
    // the folders are listed all the same.
    const mute = harness({ silent: ["init"] });
    mute.controller.start();
    mute.timers.advance(20000);
    assert.equal(mute.plugin.requests.filter((m) => m.eventType === "Plugin::init").length, 4);
    assert.ok(mute.plugin.requests.some((m) => m.eventType === "Plugin::fileListHandler"));
});

test("the folders are listed after the metadata, one request after the other's answer", async () => {
    const h = harness({ files: { "models/amp.pt": Buffer.from("x"), "presets/a.json": Buffer.from("{}") } });
    const lists = () => h.plugin.requests.filter((m) => m.eventType === "Plugin::fileListHandler").map((m) => m.data.directory);
    h.controller.start();
    assert.deepEqual(lists(), []);
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    assert.deepEqual(lists(), ["models"]);
    await h.settle();
    assert.deepEqual(lists(), ["models", "presets"]);
    await h.settle();
    assert.deepEqual(h.controller.models, ["amp.pt"]);
    assert.deepEqual(h.controller.presets, ["a.json"]);
    // A second "init" answer (after a state restore) lists nothing again.
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    assert.equal(lists().length, 2);
});

test("metadata and mirror give the controls, their ranges and values", () => {
    const h = harness();
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: [...metadata(), { id: "extra", type: "int", label: "st", min: -5, max: 5, step: 1 }] });
    const controls = h.controller.controls();
    assert.deepEqual(controls.map((c) => c.id),
        ["p1", "p2", "p3", "p4", "wet_gain", "dry_gain", "output_gain", "input_gain", "extra"]);
    assert.deepEqual(controls.find((c) => c.id === "output_gain"), {
        id: "output_gain", type: "float", label: "", min: -30, max: 30, step: STEP,
        name: "Output gain", group: "Gain", unit: "dB"
    });
    assert.equal(controls.at(-1).unit, "st");
    assert.ok(Number.isNaN(h.controller.parameterValue("p1")), "no value before the full copy");

    h.controller.receive(stateChange(
        record.fullSync(fullTree()),
        record.propertyChanged([nodeIndex("p1")], "value", v.double(0.25)),
        // A restored state holds values as text.
        record.propertyChanged([nodeIndex("input_gain")], "value", v.string("-6.5"))));
    assert.equal(h.controller.parameterValue("p1"), 0.25);
    assert.equal(h.controller.parameterValue("input_gain"), -6.5);
    assert.deepEqual(h.controller.versions(), { plugin: "1.2.1", sdk: "0.2.3" });
    assert.ok(h.changes.includes("metadata") && h.changes.includes("state"));

    // Another tree id keeps its own mirror.
    h.controller.receive({ eventType: "valueTreeStateChange", data: { treeId: "OTHER", changes: [b64(record.fullSync(tree("X")))] } });
    assert.deepEqual(h.controller.mirrorJSON("OTHER"), { type: "X", properties: {}, children: [] });
    assert.equal(h.controller.mirrorJSON().type, "HalvoraValueTree");
});

test("setParameter sends finite numbers only and needs no answer", () => {
    const h = harness();
    h.controller.setParameter("p1", 0.25);
    h.controller.setParameter("output_gain", "-3.5");
    h.controller.setParameter("p2", NaN);
    h.controller.setParameter("p2", "abc");
    h.controller.setParameter("p2", Infinity);
    assert.deepEqual(h.win.posted, [
        { eventType: "Plugin::setParameter", data: { id: "p1", value: 0.25 } },
        { eventType: "Plugin::setParameter", data: { id: "output_gain", value: -3.5 } }
    ]);
    assert.equal(h.controller.requests.pending.size, 0);
});

test("the loading indicator follows whichever report of the flag arrives last", () => {
    const h = harness();
    const loadingAt = nodeIndex("is_model_loading");
    const c = h.controller;
    c.receive(stateChange(record.fullSync(fullTree())));
    assert.equal(c.loading, false);

    c.receive({ eventType: "is_model_loading", data: true });
    assert.equal(c.loading, true);
    // A batch that does not touch the flag leaves the indicator alone.
    c.receive(stateChange(record.propertyChanged([0], "value", v.double(0.1))));
    assert.equal(c.loading, true);
    // The stream's records of the same load: true, then false.
    c.receive(stateChange(record.propertyChanged([loadingAt], "value", v.bool(true))));
    assert.equal(c.loading, true);
    c.receive(stateChange(record.propertyChanged([loadingAt], "value", v.bool(false))));
    assert.equal(c.loading, false);
    // A load shorter than one stream period: both records in one batch.
    c.receive({ eventType: "is_model_loading", data: true });
    c.receive(stateChange(record.propertyChanged([loadingAt], "value", v.bool(true)),
        record.propertyChanged([loadingAt], "value", v.bool(false))));
    assert.equal(c.loading, false);
    // The event for the end of a later load, before the stream's record.
    c.receive({ eventType: "is_model_loading", data: true });
    c.receive({ eventType: "is_model_loading", data: false });
    assert.equal(c.loading, false);
    c.receive({ eventType: "is_model_loading", data: "true" });
    assert.equal(c.loading, false, "only booleans count as events");
    // A restored state stores the flag as text.
    c.receive(stateChange(record.propertyChanged([loadingAt], "value", v.string("1"))));
    assert.equal(c.loading, true);
});

test("the model chooser lists the models folder and selects by name", async () => {
    const h = harness({ files: { "models/amp.pt": Buffer.from("x"), "models/sub dir,odd.pt": Buffer.from("y"), "presets/a.json": Buffer.from("{}") } });
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    await h.settle();
    await h.settle();
    assert.deepEqual(h.controller.models, ["amp.pt", "sub dir", "odd.pt"], "names are split at every comma, as the answer joins them");
    assert.deepEqual(h.controller.presets, ["a.json"]);

    const answer = h.controller.selectModel("amp.pt");
    await h.settle();
    assert.equal(await answer, "set model_path parameter");
    const request = h.plugin.requests.find((m) => m.eventType === "Plugin::model_path");
    assert.deepEqual(Object.keys(request.data), ["path", "uid"]);
    assert.equal(request.data.path, "amp.pt");
    assert.match(h.controller.status, /selected/);

    h.controller.receive(stateChange(record.fullSync(fullTree()),
        record.propertyChanged([nodeIndex("model_path")], "value", v.string("amp.pt"))));
    assert.equal(h.controller.modelPath(), "amp.pt");
});

test("models in folders inside models are chosen by their path there", async () => {
    const files = {
        "models/top.pt": Buffer.from("a"), "models/amps/clean.pt": Buffer.from("b"),
        "models/amps/deep/fuzz.pt": Buffer.from("c"), "models/amps/top.pt": Buffer.from("d"),
        "models/other/x.pt": Buffer.from("e")
    };
    const saved = new Map();
    const storage = { getItem: (k) => (saved.has(k) ? saved.get(k) : null), setItem: (k, v) => saved.set(k, String(v)) };
    const h = harness({ files, missingFolders: ["models/nope"] }, { storage });
    const listed = (plugin) => plugin.requests.filter((m) => m.eventType === "Plugin::fileListHandler").map((m) => m.data.directory);
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    await h.settle();
    await h.settle();
    // Before any folder is known, the plug-in's bare names are all the page has.
    assert.deepEqual(h.controller.models, ["top.pt", "clean.pt", "fuzz.pt", "top.pt", "x.pt"]);

    const open = async (folder) => { const opened = h.controller.openModelFolder(folder); await h.settle(); return opened; };
    assert.equal(await open("amps"), true);
    assert.deepEqual(h.controller.models, ["top.pt", "x.pt", "amps/clean.pt", "amps/fuzz.pt", "amps/top.pt"]);
    assert.equal(await open("amps/deep/"), true);
    assert.deepEqual(h.controller.models, ["top.pt", "x.pt", "amps/clean.pt", "amps/top.pt", "amps/deep/fuzz.pt"]);

    // Names that leave "models" or name no folder are never asked for.
    const before = listed(h.plugin).length;
    for (const bad of ["", "  ", "..", "a/../b", "/etc", "a//b", "./a", "amps/.."])
        assert.equal(await open(bad), false, JSON.stringify(bad));
    assert.equal(listed(h.plugin).length, before);
    assert.equal(await open("nope"), false);
    assert.match(h.controller.status, /no folder nope/);
    assert.deepEqual(JSON.parse(saved.get("halvora.modelFolders")), ["amps", "amps/deep"]);

    const answer = h.controller.selectModel("amps/deep/fuzz.pt");
    await h.settle();
    assert.equal(await answer, "set model_path parameter");
    assert.equal(h.plugin.requests.filter((m) => m.eventType === "Plugin::model_path").at(-1).data.path, "amps/deep/fuzz.pt");

    // The next page remembers the folders and lists them after "models", one by one.
    const next = harness({ files }, { storage });
    next.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    for (let i = 0; i < 5; ++i)
        await next.settle();
    assert.deepEqual(listed(next.plugin), ["models", "models/amps", "models/amps/deep", "presets"]);
    assert.deepEqual(next.controller.models, h.controller.models);
});

test("a model path in a folder the page has not listed brings that folder in", async () => {
    const h = harness({ files: { "models/top.pt": Buffer.from("a"), "models/other/x.pt": Buffer.from("e") } });
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    await h.settle();
    await h.settle();
    h.controller.receive(stateChange(record.fullSync(fullTree()),
        record.propertyChanged([nodeIndex("model_path")], "value", v.string("other/x.pt"))));
    await h.settle();
    assert.deepEqual(h.controller.models, ["top.pt", "other/x.pt"]);
    // Other changes of the state ask for it no more.
    h.controller.receive(stateChange(record.propertyChanged([nodeIndex("model_path")], "value", v.string("other/x.pt"))));
    await h.settle();
    assert.equal(h.plugin.requests.filter((m) => m.data && m.data.directory === "models/other").length, 1);
});

test("a missing models folder shows as such", async () => {
    const h = harness({ missingFolders: ["models"] });
    const listed = h.controller.refreshModels();
    await h.settle();
    assert.deepEqual(await listed, []);
    assert.match(h.controller.modelListError, /missing/);
});

test("a preset saved by the page is read back and applied through setParameter", async () => {
    const h = harness();
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    h.controller.receive(stateChange(record.fullSync(fullTree()),
        record.propertyChanged([nodeIndex("p3")], "value", v.double(0.75)),
        record.propertyChanged([nodeIndex("output_gain")], "value", v.double(-12))));

    const saved = h.controller.savePreset("My preset-1");
    await h.settle();
    assert.equal(await saved, "success");
    const save = h.plugin.requests.find((m) => m.eventType === "Plugin::saveFileHandler");
    assert.deepEqual(Object.keys(save.data), ["directory", "filename", "data", "uid"]);
    assert.equal(save.data.directory, "presets");
    assert.equal(save.data.filename, "My preset-1.json");
    assert.match(save.data.data, /^data:application\/json;base64,[A-Za-z0-9+/]+=*$/);
    const stored = JSON.parse(h.plugin.files.get("presets/My preset-1.json").toString("utf8"));
    assert.equal(stored.parameters.p3, 0.75);
    assert.equal(stored.parameters.output_gain, -12);
    assert.equal(Object.keys(stored.parameters).length, 8);
    await h.settle();
    assert.deepEqual(h.controller.presets, ["My preset-1.json"], "the list is refreshed after saving");

    h.win.posted.length = 0;
    const loaded = h.controller.loadPreset("My preset-1.json");
    await h.settle();
    assert.deepEqual((await loaded).parameters, stored.parameters);
    const sets = h.win.posted.filter((m) => m.eventType === "Plugin::setParameter").map((m) => m.data);
    assert.equal(sets.length, 8);
    assert.deepEqual(sets.find((s) => s.id === "p3"), { id: "p3", value: 0.75 });
});

test("presets that cannot be read or understood apply nothing; values are clamped", async () => {
    const files = {
        "presets/bad.json": Buffer.from("not json"),
        "presets/array.json": presetFile([1, 2]),
        "presets/wild.json": presetFile({ parameters: { p1: 7, input_gain: -100, p2: "0.3", p3: "x", model_path: 1, unknown: 1 } })
    };
    const h = harness({ files });
    h.controller.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    for (const name of ["missing.json", "bad.json", "array.json", "../models/amp.pt", "a/b"]) {
        const result = h.controller.loadPreset(name);
        await h.settle();
        assert.equal(await result, null, name);
    }
    assert.equal(h.win.posted.filter((m) => m.eventType === "Plugin::setParameter").length, 0);
    assert.equal(h.plugin.requests.filter((m) => m.eventType === "Plugin::readFileHandler").length, 3,
        "names that are not preset names are not even asked for");

    const wild = h.controller.loadPreset("wild");
    await h.settle();
    await wild;
    assert.deepEqual(h.win.posted.filter((m) => m.eventType === "Plugin::setParameter").map((m) => m.data), [
        { id: "p1", value: 1 }, { id: "p2", value: 0.3 }, { id: "input_gain", value: -30 }
    ]);

    assert.equal(await h.controller.savePreset("../escape"), "failed");
    assert.equal(h.plugin.requests.filter((m) => m.eventType === "Plugin::saveFileHandler").length, 0);
});

test("preset names are kept to plain file names", () => {
    const table = [
        ["Warm", "Warm.json"], ["Warm.json", "Warm.json"], [" spaced out ", "spaced out.json"], ["a_b-c 1", "a_b-c 1.json"],
        ["", null], ["..", null], ["a/b", null], ["a\\b", null], [".hidden", null], ["x".repeat(65), null], ["é", null]
    ];
    for (const [name, want] of table)
        assert.equal(Bridge.safePresetFileName(name), want, name);
});

test("test events report the mirror and the page state, and drive the page", async () => {
    const h = harness({ files: { "models/amp.pt": Buffer.from("x") } });
    const c = h.controller;
    c.receive({ eventType: "Test::dumpMirror" });
    assert.deepEqual(h.win.posted.at(-1), { eventType: "Test::mirror", data: null });

    c.receive({ eventType: "Plugin::parameterMetadata", data: metadata() });
    c.receive(stateChange(record.fullSync(fullTree())));
    c.receive({ eventType: "Test::dumpMirror" });
    const dumped = h.win.posted.at(-1);
    assert.equal(dumped.eventType, "Test::mirror");
    assert.equal(JSON.stringify(dumped.data), JSON.stringify(Codec.treeToJSON(Codec.readTree(new Codec.ByteReader(Uint8Array.from(fullTree()))))));

    c.receive({ eventType: "Test::pageState" });
    const state = h.win.posted.at(-1).data;
    assert.equal(state.metadataReceived, true);
    assert.equal(state.parameters.wet_gain, 1);
    assert.deepEqual(state.versions, { plugin: "1.2.1", sdk: "0.2.3" });

    c.receive({ eventType: "Test::selectModel", data: { name: "amp.pt" } });
    await h.settle();
    await h.settle();
    assert.deepEqual(h.win.posted.at(-1), { eventType: "Test::done", data: { action: "selectModel", answer: "set model_path parameter" } });

    c.receive({ eventType: "Test::savePreset", data: { name: "t1" } });
    await h.settle();
    await h.settle();
    assert.deepEqual(h.win.posted.filter((m) => m.eventType === "Test::done").at(-1).data, { action: "savePreset", answer: "success" });
    c.receive({ eventType: "Test::loadPreset", data: { name: "t1" } });
    await h.settle();
    await h.settle();
    const done = h.win.posted.filter((m) => m.eventType === "Test::done").at(-1).data;
    assert.equal(done.action, "loadPreset");
    assert.equal(done.answer.parameters.wet_gain, 1);
});
