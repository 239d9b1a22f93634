// Fake timers, window and plug-in for the page's Node tests.
"use strict";

const { Codec } = require("./helpers.js");

// Tasks run only when the test says so, so "one navigation per task" can be
// checked task by task.
function fakeTimers() {
    let now = 0;
    let nextId = 1;
    const tasks = new Map();
    const timers = {
        setTimeout(fn, ms) {
            const id = nextId++;
            tasks.set(id, { fn, at: now + (ms || 0), id });
            return id;
        },
        clearTimeout(id) { tasks.delete(id); },
        pending: () => tasks.size,
        // Runs the earliest due task; returns false when none is due by `until`.
        runNext(until = now) {
            let best = null;
            for (const t of tasks.values())
                if (t.at <= until && (!best || t.at < best.at || (t.at === best.at && t.id < best.id)))
                    best = t;
            if (!best)
                return false;
            tasks.delete(best.id);
            now = Math.max(now, best.at);
            best.fn();
            return true;
        },
        runDue() { let n = 0; while (timers.runNext()) ++n; return n; },
        advance(ms) { const until = now + ms; while (timers.runNext(until)); now = until; }
    };
    return timers;
}

// What JUCE's URL::removeEscapeChars makes of the text after "juce://".
function juceUnescape(rest) {
    const bytes = [];
    const s = rest.replace(/\+/g, " ");
    for (let i = 0; i < s.length; ++i) {
        if (s[i] === "%" && /^[0-9a-fA-F]{2}$/.test(s.slice(i + 1, i + 3))) {
            bytes.push(parseInt(s.slice(i + 1, i + 3), 16));
            i += 2;
        } else {
            bytes.push(...Buffer.from(s[i], "utf8"));
        }
    }
    return Buffer.from(bytes).toString("utf8");
}

// A window without the web-message channel: messages leave as navigations.
function navigationWindow() {
    const navigations = [];
    return {
        navigations,
        location: {
            get href() { return navigations.at(-1) || "file:///index.html"; },
            set href(url) { navigations.push(url); }
        },
        messages: () => navigations.map((url) => {
            if (!url.startsWith("juce://"))
                throw new Error("not a juce:// URL: " + url);
            return JSON.parse(juceUnescape(url.slice(7)));
        })
    };
}

// A window with the web-message channel.
function webMessageWindow(onPost) {
    const posted = [];
    return {
        posted,
        location: { set href(url) { throw new Error("navigated to " + url); } },
        chrome: { webview: { postMessage(m) { posted.push(m); if (onPost) onPost(m); } } }
    };
}

// A plug-in that answers the page's requests the way the handlers do, with
// an in-memory data folder.
function fakePlugin(options = {}) {
    const files = new Map(Object.entries(options.files || {}));
    const requests = [];
    const answer = (data, text) => ({ eventType: "Plugin::" + (data && data.uid !== undefined ? data.uid : ""), data: text });
    const handlers = {
        fileListHandler(data) {
            const prefix = data.directory + "/";
            if (options.missingFolders && options.missingFolders.includes(data.directory))
                return answer(data, "not a valid directory");
            // Every file below the folder, by bare name, as the plug-in answers.
            const names = [...files.keys()].filter((k) => k.startsWith(prefix)).map((k) => k.slice(prefix.length).split("/").pop());
            return answer(data, names.join(","));
        },
        model_path(data) { return answer(data, "set model_path parameter"); },
        saveFileHandler(data) {
            const comma = data.data.indexOf(",");
            files.set(data.directory + "/" + data.filename, Buffer.from(comma < 0 ? "" : data.data.slice(comma + 1), "base64"));
            return answer(data, "success");
        },
        readFileHandler(data) {
            const content = files.get(data.directory + "/" + data.filename);
            return answer(data, content ? content.toString("base64") : "");
        }
    };
    return {
        files,
        requests,
        silent: new Set(options.silent || []),
        handle(message) {
            requests.push(message);
            const name = message.eventType.replace(/^Plugin::/, "");
            if (this.silent.has(name) || !handlers[name])
                return null;
            return handlers[name](message.data || {});
        }
    };
}

function presetFile(object) {
    return Buffer.from(JSON.stringify(object), "utf8");
}

module.exports = { fakeTimers, juceUnescape, navigationWindow, webMessageWindow, fakePlugin, presetFile, Codec };
