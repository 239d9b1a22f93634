// Loads the page's three scripts as classic scripts into a bare context with a
// small stand-in for the DOM, the way the web view loads them, and checks what
// the page shows and sends.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const { publicDir, v, tree, record, b64 } = require("./helpers.js");
const { fakeTimers, navigationWindow } = require("./fakes.js");

const html = fs.readFileSync(path.join(publicDir, "index.html"), "utf8");
const scripts = [...html.matchAll(/<script\s+src="([^"]+)"><\/script>/g)].map((m) => m[1]);

class FakeElement {
    constructor(tag, id) {
        this.tagName = tag.toUpperCase();
        this.id = id || "";
        this.children = [];
        this.listeners = {};
        this.attributes = {};
        this.hidden = false;
        this.disabled = false;
        this.className = "";
        this.value = "";
        this.ownText = "";
        const classes = new Set();
        this.classList = {
            toggle: (c, on) => { if (on === undefined ? !classes.has(c) : on) classes.add(c); else classes.delete(c); },
            contains: (c) => classes.has(c) || this.className.split(" ").includes(c)
        };
    }
    get textContent() { return this.ownText + this.children.map((c) => c.textContent).join(""); }
    set textContent(t) { this.ownText = String(t); this.children = []; }
    appendChild(child) { this.children.push(child); return child; }
    setAttribute(name, value) { this.attributes[name] = String(value); }
    addEventListener(type, fn) { (this.listeners[type] = this.listeners[type] || []).push(fn); }
    fire(type, event = {}) { for (const fn of this.listeners[type] || []) fn(Object.assign({ preventDefault() {} }, event)); }
    all(predicate, out = []) {
        for (const c of this.children) {
            if (predicate(c)) out.push(c);
            c.all(predicate, out);
        }
        return out;
    }
}

function loadPage() {
    const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
    const elements = new Map(ids.map((id) => [id, new FakeElement("div", id)]));
    const timers = fakeTimers();
    const win = navigationWindow();
    const windowListeners = {};
    const document = {
        readyState: "loading",
        body: new FakeElement("body"),
        getElementById: (id) => {
            if (!elements.has(id))
                throw new Error("the page has no element #" + id);
            return elements.get(id);
        },
        createElement: (tag) => new FakeElement(tag)
    };
    const context = {
        document,
        location: win.location,
        console,
        TextEncoder,
        TextDecoder,
        setTimeout: timers.setTimeout,
        clearTimeout: timers.clearTimeout,
        addEventListener: (type, fn) => { (windowListeners[type] = windowListeners[type] || []).push(fn); }
    };
    context.window = context;
    vm.createContext(context);
    for (const src of scripts)
        vm.runInContext(fs.readFileSync(path.join(publicDir, src), "utf8"), context, { filename: src });
    const fireLoad = () => { document.readyState = "complete"; for (const fn of windowListeners.load || []) fn(); };
    return { context, elements, timers, win, fireLoad };
}

const step = 0.009999999776482582;
const meta = [
    { id: "dry_gain", type: "float", label: "", min: 0, max: 1, step },
    { id: "output_gain", type: "float", label: "", min: -30, max: 30, step },
    { id: "p1", type: "float", label: "", min: 0, max: 1, step },
    { id: "model_path" }, { id: "is_model_loading" }, { id: "plugin_version" }, { id: "sdk_version" }
];
const state = tree("HalvoraValueTree", [], [
    tree("PARAM", [["id", v.string("dry_gain")], ["value", v.double(0.5)]]),
    tree("PARAM", [["id", v.string("output_gain")], ["value", v.double(-6)]]),
    tree("PARAM", [["id", v.string("p1")], ["value", v.double(0.25)]]),
    tree("PARAMX", [["id", v.string("model_path")], ["value", v.string("amp.pt")]]),
    tree("PARAMX", [["id", v.string("is_model_loading")], ["value", v.bool(false)]]),
    tree("PARAMX", [["id", v.string("plugin_version")], ["value", v.string("1.2.1")]]),
    tree("PARAMX", [["id", v.string("sdk_version")], ["value", v.string("0.2.3")]])
]);

test("the page loads its scripts by relative paths and reaches for nothing outside", () => {
    assert.deepEqual(scripts, ["valuetree-codec.js", "page-bridge.js", "page-selftest.js", "page-view.js"]);
    for (const file of fs.readdirSync(publicDir)) {
        const text = fs.readFileSync(path.join(publicDir, file), "utf8");
        assert.doesNotMatch(text, /\b(https?:|wss?:)\/\/|@import|url\(|fetch\(|XMLHttpRequest|\bimport\s*\(/, file);
    }
});

test("the page defines its globals, asks for init once loaded, and shows what it receives", async () => {
    const page = loadPage();
    const { context, elements, timers, win } = page;
    assert.equal(typeof context.receiveMessageFromJuce, "function");
    assert.equal(typeof context.halvoraPage.mirrorJSON, "function");

    timers.runDue();
    assert.equal(win.navigations.length, 0, "nothing is sent before the page has loaded");
    page.fireLoad();
    timers.runDue();
    assert.deepEqual(win.messages(), [{ eventType: "Plugin::init" }]);

    assert.equal(context.receiveMessageFromJuce({ eventType: "Plugin::parameterMetadata", data: meta }), undefined);
    timers.runDue();
    const sent = win.messages();
    assert.deepEqual([sent[1].eventType, sent[1].data.directory], ["Plugin::fileListHandler", "models"]);
    assert.equal(context.receiveMessageFromJuce({ eventType: "valueTreeStateChange", data: { treeId: "PARAMETERS", changes: [b64(record.fullSync(state))] } }), undefined);
    context.receiveMessageFromJuce({ eventType: "Plugin::" + sent[1].data.uid, data: "amp.pt,clean.pt" });
    await new Promise(setImmediate);
    timers.runDue();
    assert.deepEqual(win.messages().slice(2).map((m) => m.data.directory), ["presets"], "the second listing follows the first answer");

    const sliders = elements.get("controls").all((e) => e.type === "range");
    assert.deepEqual(sliders.map((s) => [s.min, s.max, s.step, s.value, s.disabled]), [
        ["0", "1", "0.01", "0.25", false], ["0", "1", "0.01", "0.5", false], ["-30", "30", "0.01", "-6", false]
    ]);
    const readouts = elements.get("controls").all((e) => e.tagName === "OUTPUT").map((e) => e.textContent);
    assert.deepEqual(readouts, ["0.25", "0.50", "-6.00 dB"]);
    assert.equal(elements.get("version-plugin").textContent, "1.2.1");
    assert.equal(elements.get("version-sdk").textContent, "0.2.3");
    assert.equal(elements.get("model-current").textContent, "amp.pt");
    assert.equal(elements.get("connection").textContent, "Connected");

    const modelButtons = elements.get("model-list").all((e) => e.tagName === "BUTTON");
    assert.deepEqual(modelButtons.map((b) => [b.textContent, b.className.includes("current")]), [["amp.pt", true], ["clean.pt", false]]);

    // Moving a slider sends its value; choosing a model asks for it.
    sliders[0].value = "0.75";
    sliders[0].fire("input");
    modelButtons[1].fire("click");
    win.navigations.length = 0;
    timers.runDue();
    const [setParameter, modelPath] = win.messages();
    assert.deepEqual(setParameter, { eventType: "Plugin::setParameter", data: { id: "p1", value: 0.75 } });
    assert.equal(modelPath.eventType, "Plugin::model_path");
    assert.equal(modelPath.data.path, "clean.pt");

    // The indicator.
    assert.equal(elements.get("loading").hidden, true);
    context.receiveMessageFromJuce({ eventType: "is_model_loading", data: true });
    assert.equal(elements.get("loading").hidden, false);
    context.receiveMessageFromJuce({ eventType: "valueTreeStateChange", data: { treeId: "PARAMETERS", changes: [b64(record.propertyChanged([4], "value", v.bool(false)))] } });
    assert.equal(elements.get("loading").hidden, true);

    // The mirror through the test hook.
    const mirror = context.halvoraPage.mirrorJSON();
    assert.equal(mirror.children.length, 7);
    assert.equal(JSON.stringify(mirror.children[2]), JSON.stringify({ type: "PARAM", properties: { id: "p1", value: 0.25 }, children: [] }));
});

test("a held slider is not pulled back by echoes until it is released", () => {
    const page = loadPage();
    const { context, elements } = page;
    context.receiveMessageFromJuce({ eventType: "Plugin::parameterMetadata", data: meta });
    context.receiveMessageFromJuce({ eventType: "valueTreeStateChange", data: { treeId: "PARAMETERS", changes: [b64(record.fullSync(state))] } });
    const p1 = elements.get("controls").all((e) => e.type === "range")[0];
    p1.fire("pointerdown");
    p1.value = "0.9";
    p1.fire("input");
    context.receiveMessageFromJuce({ eventType: "valueTreeStateChange", data: { treeId: "PARAMETERS", changes: [b64(record.propertyChanged([2], "value", v.double(0.4)))] } });
    assert.equal(p1.value, "0.9");
    p1.fire("pointerup");
    assert.equal(p1.value, "0.4");
});
