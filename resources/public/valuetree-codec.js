// Decoding of the plug-in's state-change records and a mirror of its state
// tree. The records are byte streams written by JUCE's ValueTreeSynchroniser;
// this reads them back exactly as juce::ValueTreeSynchroniser::applyChange and
// juce::ValueTree::readFromStream do, corrupt input included, so the mirror
// never drifts from what a JUCE replica would hold.
//
// Classic script: defines globalThis.HalvoraCodec in the page and exports the
// same object under Node.
(function (root, factory) {
    "use strict";
    var api = factory();
    if (typeof module === "object" && module.exports)
        module.exports = api;
    else
        root.HalvoraCodec = api;
}(typeof globalThis !== "undefined" ? globalThis : this, function () {
    "use strict";

    // ---------------------------------------------------------------- Base64

    var BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    var BASE64_VALUES = (function () {
        var table = new Int16Array(128).fill(-1);
        for (var i = 0; i < BASE64_ALPHABET.length; ++i)
            table[BASE64_ALPHABET.charCodeAt(i)] = i;
        return table;
    }());

    // Standard Base64 with "=" padding (padding may be left off). Anything else
    // throws, so a damaged record is refused instead of decoded into garbage.
    function base64ToBytes(text) {
        if (typeof text !== "string")
            throw new TypeError("Base64 text expected");

        var end = text.length;
        var pad = 0;
        while (end > 0 && text.charCodeAt(end - 1) === 61 /* = */ && pad < 2) {
            --end;
            ++pad;
        }
        if (pad > 0 && text.length % 4 !== 0)
            throw new Error("Base64 padding in the wrong place");
        if (end % 4 === 1)
            throw new Error("Base64 text of impossible length");

        var out = new Uint8Array(Math.floor(end * 3 / 4));
        var o = 0, acc = 0, bits = 0;
        for (var i = 0; i < end; ++i) {
            var c = text.charCodeAt(i);
            var v = c < 128 ? BASE64_VALUES[c] : -1;
            if (v < 0)
                throw new Error("Invalid Base64 character at " + i);
            acc = (acc << 6) | v;
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out[o++] = (acc >> bits) & 0xff;
            }
        }
        return out;
    }

    function bytesToBase64(bytes) {
        var out = "";
        var i = 0;
        for (; i + 2 < bytes.length; i += 3) {
            var n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
            out += BASE64_ALPHABET[n >> 18] + BASE64_ALPHABET[(n >> 12) & 63]
                 + BASE64_ALPHABET[(n >> 6) & 63] + BASE64_ALPHABET[n & 63];
        }
        var rest = bytes.length - i;
        if (rest === 1) {
            var a = bytes[i] << 16;
            out += BASE64_ALPHABET[a >> 18] + BASE64_ALPHABET[(a >> 12) & 63] + "==";
        } else if (rest === 2) {
            var b = (bytes[i] << 16) | (bytes[i + 1] << 8);
            out += BASE64_ALPHABET[b >> 18] + BASE64_ALPHABET[(b >> 12) & 63]
                 + BASE64_ALPHABET[(b >> 6) & 63] + "=";
        }
        return out;
    }

    var utf8Decoder = new TextDecoder("utf-8");
    var utf8Encoder = new TextEncoder();

    function utf8ToBytes(text) { return utf8Encoder.encode(text); }
    function bytesToUtf8(bytes) { return utf8Decoder.decode(bytes); }

    // ------------------------------------------------------------ byte reader

    // Mirrors juce::MemoryInputStream: a read past the end delivers what is
    // left, and the fixed-size readers then give 0 as JUCE's do.
    function ByteReader(bytes) {
        this.bytes = bytes;
        this.pos = 0;
    }

    ByteReader.prototype.isExhausted = function () {
        return this.pos >= this.bytes.length;
    };

    ByteReader.prototype.take = function (count) {
        var n = Math.max(0, Math.min(count, this.bytes.length - this.pos));
        var part = this.bytes.subarray(this.pos, this.pos + n);
        this.pos += n;
        return part;
    };

    // A signed byte, 0 at the end (InputStream::readByte).
    ByteReader.prototype.readByte = function () {
        if (this.isExhausted())
            return 0;
        var b = this.bytes[this.pos++];
        return b > 127 ? b - 256 : b;
    };

    ByteReader.prototype.readFixed = function (count) {
        var part = this.take(count);
        return part.length === count ? part : null;
    };

    ByteReader.prototype.readInt32 = function () {
        var p = this.readFixed(4);
        return p ? new DataView(p.buffer, p.byteOffset, 4).getInt32(0, true) : 0;
    };

    // Int64 values become Numbers: exact up to 2^53, which every value the
    // plug-in stores stays within.
    ByteReader.prototype.readInt64 = function () {
        var p = this.readFixed(8);
        return p ? Number(new DataView(p.buffer, p.byteOffset, 8).getBigInt64(0, true)) : 0;
    };

    ByteReader.prototype.readDouble = function () {
        var p = this.readFixed(8);
        return p ? new DataView(p.buffer, p.byteOffset, 8).getFloat64(0, true) : 0;
    };

    // OutputStream::writeCompressedInt: a size byte (count of little-endian
    // magnitude bytes, 0x80 set for negative numbers) and up to four bytes.
    ByteReader.prototype.readCompressedInt = function () {
        var sizeByte = this.readByte() & 0xff;
        if (sizeByte === 0)
            return 0;
        var numBytes = sizeByte & 0x7f;
        if (numBytes > 4)
            return 0;
        var p = this.readFixed(numBytes);
        if (!p)
            return 0;
        var num = 0;
        for (var i = numBytes; --i >= 0;)
            num = (num << 8) | p[i];
        num |= 0;
        return (sizeByte & 0x80) ? (-num | 0) : num;
    };

    // A NUL-terminated UTF-8 text; the end of the data ends it too.
    ByteReader.prototype.readString = function () {
        var start = this.pos;
        var end = this.bytes.indexOf(0, start);
        if (end < 0) {
            this.pos = this.bytes.length;
            return bytesToUtf8(this.bytes.subarray(start));
        }
        this.pos = end + 1;
        return bytesToUtf8(this.bytes.subarray(start, end));
    };

    // ---------------------------------------------------------------- values

    var VAR_INT = 1, VAR_TRUE = 2, VAR_FALSE = 3, VAR_DOUBLE = 4, VAR_STRING = 5,
        VAR_INT64 = 6, VAR_ARRAY = 7, VAR_BINARY = 8, VAR_UNDEFINED = 9;

    // var::readFromStream. Values map to JavaScript as: int, int64 and double
    // to numbers, bools to booleans, texts to strings, arrays to arrays,
    // binary blocks to Uint8Array, a void var to null and an undefined var to
    // undefined.
    function readVar(reader) {
        var numBytes = reader.readCompressedInt();
        if (numBytes <= 0)
            return null;

        switch (reader.readByte()) {
            case VAR_INT: return reader.readInt32();
            case VAR_INT64: return reader.readInt64();
            case VAR_TRUE: return true;
            case VAR_FALSE: return false;
            case VAR_DOUBLE: return reader.readDouble();
            case VAR_STRING: {
                var raw = reader.take(numBytes - 1);
                var nul = raw.indexOf(0);
                return bytesToUtf8(nul < 0 ? raw : raw.subarray(0, nul));
            }
            case VAR_BINARY:
                return reader.take(numBytes - 1).slice();
            case VAR_ARRAY: {
                var items = [];
                // Past the end of the data every further item would read as
                // void; stopping there keeps a corrupt count from spinning.
                for (var i = reader.readCompressedInt(); --i >= 0 && !reader.isExhausted();)
                    items.push(readVar(reader));
                return items;
            }
            case VAR_UNDEFINED:
                return undefined;
            default:
                reader.take(numBytes - 1);
                return null;
        }
    }

    // ----------------------------------------------------------------- trees

    function TreeNode(type) {
        this.type = type;
        this.properties = new Map();
        this.children = [];
        this.parent = null;
    }

    TreeNode.prototype.get = function (name) {
        return this.properties.get(name);
    };

    TreeNode.prototype.findChild = function (property, value) {
        for (var i = 0; i < this.children.length; ++i)
            if (this.children[i].properties.get(property) === value)
                return this.children[i];
        return null;
    };

    // ValueTree::readFromStream: null for an empty type (an invalid tree); a
    // property with an empty name is skipped without reading its value, and
    // the first invalid child ends the node, as in JUCE.
    function readTree(reader) {
        var type = reader.readString();
        if (type === "")
            return null;

        var node = new TreeNode(type);
        var numProps = reader.readCompressedInt();
        if (numProps < 0)
            return node;

        for (var i = 0; i < numProps && !reader.isExhausted(); ++i) {
            var name = reader.readString();
            if (name !== "")
                node.properties.set(name, readVar(reader));
        }

        var numChildren = reader.readCompressedInt();
        for (var c = 0; c < numChildren; ++c) {
            var child = readTree(reader);
            if (child === null)
                return node;
            child.parent = node;
            node.children.push(child);
        }
        return node;
    }

    function varToJSON(value) {
        if (value === undefined || value === null)
            return null;
        if (value instanceof Uint8Array)
            return bytesToBase64(value);
        if (Array.isArray(value))
            return value.map(varToJSON);
        return value;
    }

    // Plain JSON form: {type, properties: {name: value}, children: [...]}.
    function treeToJSON(node) {
        if (!node)
            return null;
        var properties = {};
        node.properties.forEach(function (value, name) {
            properties[name] = varToJSON(value);
        });
        return {
            type: node.type,
            properties: properties,
            children: node.children.map(treeToJSON)
        };
    }

    // ---------------------------------------------------------------- mirror

    var CHANGE_PROPERTY = 1, CHANGE_FULL_SYNC = 2, CHANGE_CHILD_ADDED = 3,
        CHANGE_CHILD_REMOVED = 4, CHANGE_CHILD_MOVED = 5, CHANGE_PROPERTY_REMOVED = 6;

    function isIndexBelow(value, limit) {
        return value >= 0 && value < limit;
    }

    // The page's replica of one state tree. `root` is null until the first
    // full copy arrives; records before it find no node and change nothing.
    function Mirror() {
        this.root = null;
        // The node whose properties the last record set or brought: the
        // changed node, an added child, or the new root of a full copy.
        this.lastTouched = null;
    }

    Mirror.prototype.readLocation = function (reader) {
        var numLevels = reader.readCompressedInt();
        if (!isIndexBelow(numLevels, 65536))
            return null;
        var node = this.root;
        for (var i = numLevels; --i >= 0;) {
            var index = reader.readCompressedInt();
            if (!node || !isIndexBelow(index, node.children.length))
                return null;
            node = node.children[index];
        }
        return node;
    };

    // Applies one record given as bytes; returns whether it changed or could
    // have changed the tree (false for records that name no node or are
    // damaged), as applyChange does.
    Mirror.prototype.applyBytes = function (bytes) {
        var reader = new ByteReader(bytes);
        var kind = reader.readByte();
        this.lastTouched = null;

        if (kind === CHANGE_FULL_SYNC) {
            this.root = readTree(reader);
            this.lastTouched = this.root;
            return true;
        }

        var node = this.readLocation(reader);
        if (!node)
            return false;

        switch (kind) {
            case CHANGE_PROPERTY: {
                var name = reader.readString();
                node.properties.set(name, readVar(reader));
                this.lastTouched = node;
                return true;
            }
            case CHANGE_PROPERTY_REMOVED:
                node.properties.delete(reader.readString());
                this.lastTouched = node;
                return true;
            case CHANGE_CHILD_ADDED: {
                var index = reader.readCompressedInt();
                var child = readTree(reader);
                if (child) {
                    child.parent = node;
                    if (isIndexBelow(index, node.children.length))
                        node.children.splice(index, 0, child);
                    else
                        node.children.push(child);
                    this.lastTouched = child;
                }
                return true;
            }
            case CHANGE_CHILD_REMOVED: {
                var removeAt = reader.readCompressedInt();
                if (!isIndexBelow(removeAt, node.children.length))
                    return false;
                node.children.splice(removeAt, 1)[0].parent = null;
                return true;
            }
            case CHANGE_CHILD_MOVED: {
                var from = reader.readCompressedInt();
                var to = reader.readCompressedInt();
                if (!isIndexBelow(from, node.children.length) || !isIndexBelow(to, node.children.length))
                    return false;
                if (from !== to)
                    node.children.splice(to, 0, node.children.splice(from, 1)[0]);
                return true;
            }
            default:
                return false;
        }
    };

    // Applies one Base64 record; a text that is not Base64 changes nothing.
    Mirror.prototype.applyBase64 = function (text) {
        var bytes;
        try {
            bytes = base64ToBytes(text);
        } catch (e) {
            return false;
        }
        return this.applyBytes(bytes);
    };

    Mirror.prototype.toJSON = function () {
        return treeToJSON(this.root);
    };

    // The "value" of the root's first child whose "id" is `id`.
    Mirror.prototype.valueOf = function (id) {
        var node = this.root ? this.root.findChild("id", id) : null;
        return node ? node.properties.get("value") : undefined;
    };

    Mirror.prototype.hasNode = function (id) {
        return !!(this.root && this.root.findChild("id", id));
    };

    return {
        base64ToBytes: base64ToBytes,
        bytesToBase64: bytesToBase64,
        utf8ToBytes: utf8ToBytes,
        bytesToUtf8: bytesToUtf8,
        ByteReader: ByteReader,
        readVar: readVar,
        readTree: readTree,
        treeToJSON: treeToJSON,
        TreeNode: TreeNode,
        Mirror: Mirror,
        changeKinds: {
            propertyChanged: CHANGE_PROPERTY,
            fullSync: CHANGE_FULL_SYNC,
            childAdded: CHANGE_CHILD_ADDED,
            childRemoved: CHANGE_CHILD_REMOVED,
            childMoved: CHANGE_CHILD_MOVED,
            propertyRemoved: CHANGE_PROPERTY_REMOVED
        }
    };
}));
