// Byte builders for change records, written after JUCE's OutputStream,
// var::writeToStream and ValueTree::writeToStream, so tests can state records
// byte by byte.
"use strict";

const path = require("node:path");

const publicDir = path.join(__dirname, "..", "..", "resources", "public");
const Codec = require(path.join(publicDir, "valuetree-codec.js"));
const Bridge = require(path.join(publicDir, "page-bridge.js"));

function compressedInt(value) {
    let un = Math.abs(value) >>> 0;
    const bytes = [];
    while (un > 0) {
        bytes.push(un & 0xff);
        un = Math.floor(un / 256);
    }
    return [bytes.length | (value < 0 ? 0x80 : 0), ...bytes];
}

function text(s) {
    return [...Buffer.from(s, "utf8"), 0];
}

function int32(v) {
    const b = Buffer.alloc(4);
    b.writeInt32LE(v);
    return [...b];
}

function float64(v) {
    const b = Buffer.alloc(8);
    b.writeDoubleLE(v);
    return [...b];
}

const v = {
    void: () => compressedInt(0),
    undefined: () => [...compressedInt(1), 9],
    int: (n) => [...compressedInt(5), 1, ...int32(n)],
    int64: (n) => {
        const b = Buffer.alloc(8);
        b.writeBigInt64LE(BigInt(n));
        return [...compressedInt(9), 6, ...b];
    },
    double: (n) => [...compressedInt(9), 4, ...float64(n)],
    bool: (b) => [...compressedInt(1), b ? 2 : 3],
    string: (s) => {
        const body = text(s);
        return [...compressedInt(body.length + 1), 5, ...body];
    },
    binary: (bytes) => [...compressedInt(bytes.length + 1), 8, ...bytes],
    array: (items) => {
        const body = [...compressedInt(items.length), ...items.flat()];
        return [...compressedInt(body.length + 1), 7, ...body];
    }
};

// tree("TYPE", [["name", v.int(1)], ...], [childTree, ...])
function tree(type, props = [], children = []) {
    const out = [...text(type), ...compressedInt(props.length)];
    for (const [name, value] of props)
        out.push(...text(name), ...value);
    out.push(...compressedInt(children.length));
    for (const child of children)
        out.push(...child);
    return out;
}

function location(pathIndices) {
    return [...compressedInt(pathIndices.length), ...pathIndices.flatMap(compressedInt)];
}

const record = {
    fullSync: (treeBytes) => [2, ...treeBytes],
    propertyChanged: (p, name, value) => [1, ...location(p), ...text(name), ...value],
    propertyRemoved: (p, name) => [6, ...location(p), ...text(name)],
    childAdded: (p, index, treeBytes) => [3, ...location(p), ...compressedInt(index), ...treeBytes],
    childRemoved: (p, index) => [4, ...location(p), ...compressedInt(index)],
    childMoved: (p, from, to) => [5, ...location(p), ...compressedInt(from), ...compressedInt(to)]
};

function b64(bytes) {
    return Buffer.from(bytes).toString("base64");
}

module.exports = { publicDir, Codec, Bridge, compressedInt, text, v, tree, record, b64 };
