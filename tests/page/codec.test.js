"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const { Codec, compressedInt, text, v, tree, record, b64 } = require("./helpers.js");

function mirrorFrom(...records) {
    const m = new Codec.Mirror();
    for (const r of records)
        m.applyBytes(Uint8Array.from(r));
    return m;
}

const pluginLike = () => tree("HalvoraValueTree", [], [
    tree("PARAM", [["id", v.string("p1")], ["value", v.double(0.5)]]),
    tree("PARAM", [["id", v.string("p2")], ["value", v.double(0.5)]]),
    tree("PARAMX", [["id", v.string("model_path")], ["value", v.string("")]]),
    tree("PARAMX", [["id", v.string("is_model_loading")], ["value", v.bool(false)]])
]);

test("Base64 decodes and encodes every length and byte value like the standard codec", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    for (const bytes of [new Uint8Array(0), all.subarray(0, 1), all.subarray(0, 2), all.subarray(0, 3), all, all.subarray(7, 100)]) {
        const standard = Buffer.from(bytes).toString("base64");
        assert.equal(Codec.bytesToBase64(bytes), standard);
        assert.deepEqual(Codec.base64ToBytes(standard), bytes);
        assert.deepEqual(Codec.base64ToBytes(standard.replace(/=+$/, "")), bytes, "padding may be left off");
    }
});

test("Base64 refuses texts that are not Base64", () => {
    for (const bad of ["A", "AB=C", "A===", "ab$d", "YWJj\n", "YQ==YQ==", "Y=Q=", "éé==", 12])
        assert.throws(() => Codec.base64ToBytes(bad), String(bad));
});

test("compressed ints read back as JUCE writes them", () => {
    const cases = [0, 1, 127, 128, 255, 256, 65535, 65536, 16777216, 2147483647, -1, -255, -256, -2147483647];
    for (const n of cases) {
        const r = new Codec.ByteReader(Uint8Array.from(compressedInt(n)));
        assert.equal(r.readCompressedInt(), n, String(n));
        assert.ok(r.isExhausted());
    }
    const table = [
        { bytes: [0x84, 0, 0, 0, 0x80], want: -2147483648, why: "sign bit of the magnitude and of the size byte" },
        { bytes: [0x04, 0xff, 0xff, 0xff, 0xff], want: -1, why: "four magnitude bytes wrap to int32" },
        { bytes: [0x05, 1, 2, 3, 4, 5], want: 0, why: "more than four bytes is refused" },
        { bytes: [0x02, 1], want: 0, why: "truncated" },
        { bytes: [], want: 0, why: "end of data" }
    ];
    for (const { bytes, want, why } of table)
        assert.equal(new Codec.ByteReader(Uint8Array.from(bytes)).readCompressedInt(), want, why);
});

test("var values decode by their type markers", () => {
    const table = [
        { bytes: v.void(), want: null },
        { bytes: v.undefined(), want: undefined },
        { bytes: v.int(-123456789), want: -123456789 },
        { bytes: v.int(2147483647), want: 2147483647 },
        { bytes: v.int64(2 ** 40 + 3), want: 2 ** 40 + 3 },
        { bytes: v.int64(-5), want: -5 },
        { bytes: v.double(0.009999999776482582), want: 0.009999999776482582 },
        { bytes: v.double(-30), want: -30 },
        { bytes: v.bool(true), want: true },
        { bytes: v.bool(false), want: false },
        { bytes: v.string(""), want: "" },
        { bytes: v.string("Ünï €50%41+ 😀"), want: "Ünï €50%41+ 😀" },
        { bytes: v.string("x".repeat(300)), want: "x".repeat(300) },
        { bytes: v.binary([0, 255, 7]), want: Uint8Array.from([0, 255, 7]) },
        { bytes: v.array([v.int(1), v.string("two"), v.void(), v.array([v.bool(true)])]), want: [1, "two", null, [true]] },
        // A text whose stored length runs past its NUL ends at the NUL.
        { bytes: [...compressedInt(5), 5, 0x61, 0, 0x62, 0], want: "a" },
        // An unknown marker skips its bytes and reads as void.
        { bytes: [...compressedInt(4), 42, 1, 2, 3, ...v.int(9)], want: null, then: 9 },
        // A negative size reads as void without touching the marker.
        { bytes: [0x81, 1, ...v.int(4)], want: null, then: undefined },
        // Truncated fixed-size values read as 0, as JUCE's stream readers do.
        { bytes: [...compressedInt(5), 1, 1, 2], want: 0 },
        { bytes: [...compressedInt(9), 4, 1], want: 0 }
    ];
    for (const { bytes, want, then } of table) {
        const r = new Codec.ByteReader(Uint8Array.from(bytes));
        assert.deepEqual(Codec.readVar(r), want, JSON.stringify(bytes));
        if (then !== undefined)
            assert.equal(Codec.readVar(r), then);
    }
});

test("an array with a corrupt item count ends at the end of the data", () => {
    const bytes = [...compressedInt(30), 7, ...compressedInt(2147483647), ...v.int(1)];
    const started = Date.now();
    assert.deepEqual(Codec.readVar(new Codec.ByteReader(Uint8Array.from(bytes))), [1]);
    assert.ok(Date.now() - started < 1000);
});

test("a full copy replaces the mirror; records before the first one change nothing", () => {
    const m = new Codec.Mirror();
    assert.equal(m.applyBytes(Uint8Array.from(record.propertyChanged([0], "value", v.double(1)))), false);
    assert.equal(m.toJSON(), null);

    assert.equal(m.applyBytes(Uint8Array.from(record.fullSync(pluginLike()))), true);
    assert.deepEqual(m.toJSON().children[0], { type: "PARAM", properties: { id: "p1", value: 0.5 }, children: [] });
    assert.equal(m.toJSON().children.length, 4);
    assert.equal(m.valueOf("is_model_loading"), false);

    m.applyBytes(Uint8Array.from(record.fullSync(tree("Other", [["a", v.int(1)]]))));
    assert.deepEqual(m.toJSON(), { type: "Other", properties: { a: 1 }, children: [] });

    // A full copy of an invalid tree (empty type) leaves no tree at all.
    m.applyBytes(Uint8Array.from(record.fullSync(text(""))));
    assert.equal(m.toJSON(), null);
});

test("each kind of record changes the mirror as JUCE's replica changes", () => {
    const m = mirrorFrom(record.fullSync(pluginLike()));
    const ids = () => m.toJSON().children.map((c) => c.properties.id);
    const apply = (r) => m.applyBytes(Uint8Array.from(r));

    assert.equal(apply(record.propertyChanged([0], "value", v.double(0.25))), true);
    assert.equal(m.valueOf("p1"), 0.25);

    // A new property goes after the existing ones; a changed one keeps its place.
    apply(record.propertyChanged([1], "extra", v.string("x")));
    apply(record.propertyChanged([1], "id", v.string("p2b")));
    assert.deepEqual(Object.keys(m.toJSON().children[1].properties), ["id", "value", "extra"]);

    assert.equal(apply(record.propertyRemoved([1], "extra")), true);
    assert.equal(apply(record.propertyRemoved([], "HOST_SETSTATE_REQUEST")), true, "a signal names a property the root never holds");
    assert.deepEqual(Object.keys(m.toJSON().children[1].properties), ["id", "value"]);

    assert.equal(apply(record.childRemoved([], 2)), true);
    assert.deepEqual(ids(), ["p1", "p2b", "is_model_loading"]);
    assert.equal(apply(record.childAdded([], 3, tree("PARAMX", [["id", v.string("model_path")], ["value", v.string("a.pt")]]))), true);
    assert.deepEqual(ids(), ["p1", "p2b", "is_model_loading", "model_path"]);
    apply(record.childAdded([], 0, tree("G", [["id", v.string("g")]], [tree("LEAF", [["x", v.int(1)]])])));
    assert.deepEqual(ids(), ["g", "p1", "p2b", "is_model_loading", "model_path"]);
    apply(record.childAdded([], 99, tree("Z", [["id", v.string("z")]])));
    assert.deepEqual(ids().at(-1), "z", "an index past the end appends");

    apply(record.propertyChanged([0, 0], "x", v.int(2)));
    assert.equal(m.toJSON().children[0].children[0].properties.x, 2, "a two-level path reaches the grandchild");

    assert.equal(apply(record.childMoved([], 0, 3)), true);
    assert.deepEqual(ids(), ["p1", "p2b", "is_model_loading", "g", "model_path", "z"]);
    apply(record.childMoved([], 4, 0));
    assert.deepEqual(ids(), ["model_path", "p1", "p2b", "is_model_loading", "g", "z"]);
    assert.equal(apply(record.childMoved([], 2, 2)), true);
    assert.deepEqual(ids(), ["model_path", "p1", "p2b", "is_model_loading", "g", "z"]);
});

test("records that name no node or an index out of range change nothing", () => {
    const before = mirrorFrom(record.fullSync(pluginLike())).toJSON();
    const table = [
        record.propertyChanged([9], "value", v.int(1)),
        record.propertyChanged([0, 0], "value", v.int(1)),
        record.propertyChanged([-1], "value", v.int(1)),
        [1, ...compressedInt(65536), ...text("value"), ...v.int(1)],
        record.childRemoved([], 4),
        record.childRemoved([], -1),
        record.childMoved([], 0, 4),
        record.childMoved([], 4, 0),
        [7, 0],
        [],
        record.childAdded([], 0, text(""))
    ];
    for (const r of table) {
        const m = mirrorFrom(record.fullSync(pluginLike()));
        m.applyBytes(Uint8Array.from(r));
        assert.deepEqual(m.toJSON(), before, JSON.stringify(r));
    }
});

test("a damaged tree keeps what was read before the damage", () => {
    // A property with an empty name is skipped without reading its value, so
    // the bytes after it are read as the next property name, as JUCE does.
    const props = [...text("N"), ...compressedInt(2), ...text(""), ...text("a"), ...v.int(1)];
    const t = new Codec.ByteReader(Uint8Array.from([...props, 0]));
    const node = Codec.readTree(t);
    assert.deepEqual(Codec.treeToJSON(node), { type: "N", properties: { a: 1 }, children: [] });

    // The first invalid child ends the node.
    const bytes = [...text("R"), 0, ...compressedInt(3), ...tree("A"), ...text(""), ...tree("B")];
    assert.deepEqual(Codec.treeToJSON(Codec.readTree(new Codec.ByteReader(Uint8Array.from(bytes)))).children.map((c) => c.type), ["A"]);
});

test("applyBase64 refuses text that is not Base64 and leaves the mirror alone", () => {
    const m = mirrorFrom(record.fullSync(pluginLike()));
    const before = m.toJSON();
    assert.equal(m.applyBase64("not base64!"), false);
    assert.deepEqual(m.toJSON(), before);
    assert.equal(m.applyBase64(b64(record.propertyChanged([0], "value", v.double(0.75)))), true);
    assert.equal(m.valueOf("p1"), 0.75);
});

test("records written by JUCE itself give the trees JUCE's replica holds", () => {
    const fixture = JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures", "sync-records.json"), "utf8"));
    assert.ok(fixture.steps.length > 20);
    const kinds = new Set();
    const m = new Codec.Mirror();
    for (const step of fixture.steps) {
        for (const r of step.records) {
            kinds.add(Codec.base64ToBytes(r)[0]);
            m.applyBase64(r);
        }
        // Compared as text, so property order and key order count too.
        assert.equal(JSON.stringify(m.toJSON()), JSON.stringify(step.tree), step.label);
    }
    assert.deepEqual([...kinds].sort(), [1, 2, 3, 4, 5, 6]);
});
