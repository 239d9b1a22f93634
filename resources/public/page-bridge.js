// Messaging between the page and the plug-in, and the page's model of the
// plug-in (parameters, model choice, loading state, presets). Nothing here
// touches the DOM, so Node runs it with fakes for the window and the timers.
//
// Classic script: defines globalThis.HalvoraBridge in the page and exports the
// same object under Node.
(function (root, factory) {
    "use strict";
    if (typeof module === "object" && module.exports)
        module.exports = factory(require("./valuetree-codec.js"));
    else
        root.HalvoraBridge = factory(root.HalvoraCodec);
}(typeof globalThis !== "undefined" ? globalThis : this, function (Codec) {
    "use strict";

    var NAMESPACE = "Plugin::";
    var STATE_TREE_ID = "PARAMETERS";
    var REPLY_TIMEOUT_MS = 10000;

    // The host parameters in the plug-in's own order, with what the page
    // knows about them beyond the metadata (which sends no names or units).
    var HOST_PARAMETERS = [
        { id: "p1", name: "Control 1", group: "Model controls" },
        { id: "p2", name: "Control 2", group: "Model controls" },
        { id: "p3", name: "Control 3", group: "Model controls" },
        { id: "p4", name: "Control 4", group: "Model controls" },
        { id: "wet_gain", name: "Wet", group: "Mix" },
        { id: "dry_gain", name: "Dry", group: "Mix" },
        { id: "output_gain", name: "Output gain", group: "Gain", unit: "dB" },
        { id: "input_gain", name: "Input gain", group: "Gain", unit: "dB" }
    ];

    // ------------------------------------------------------------- transport

    // Sends page messages {eventType, data}. The platform's web message is
    // used when the web view offers it; otherwise each message is a "juce://"
    // navigation, one per task, because several navigations in one task
    // deliver only the last.
    function Outbox(win, schedule) {
        this.win = win;
        this.schedule = schedule;
        this.queue = [];
        this.pumping = false;
    }

    Outbox.prototype.webMessageChannel = function () {
        var w = this.win;
        var view = w && w.chrome && w.chrome.webview;
        return view && typeof view.postMessage === "function" ? view : null;
    };

    // `coalesceKey`: a queued, not yet sent message with the same key takes
    // the new data instead of queueing another (slider drags).
    Outbox.prototype.send = function (eventType, data, coalesceKey) {
        var message = data === undefined ? { eventType: eventType } : { eventType: eventType, data: data };

        var channel = this.webMessageChannel();
        if (channel) {
            channel.postMessage(message);
            return;
        }

        if (coalesceKey !== undefined) {
            for (var i = 0; i < this.queue.length; ++i) {
                if (this.queue[i].key === coalesceKey) {
                    this.queue[i].message = message;
                    return;
                }
            }
        }
        this.queue.push({ key: coalesceKey, message: message });
        this.startPump();
    };

    Outbox.prototype.startPump = function () {
        if (this.pumping)
            return;
        this.pumping = true;
        var self = this;
        this.schedule(function () { self.pumpOne(); }, 0);
    };

    Outbox.prototype.pumpOne = function () {
        this.pumping = false;
        var entry = this.queue.shift();
        if (!entry)
            return;
        var url = Outbox.navigationURL(entry.message);
        if (url !== null)
            this.win.location.href = url;
        if (this.queue.length > 0)
            this.startPump();
    };

    // The plug-in turns "+" into a space before percent-decoding, so the
    // whole JSON text is percent-encoded, "+" included (encodeURIComponent
    // does that; encodeURI would not).
    Outbox.navigationURL = function (message) {
        try {
            return "juce://" + encodeURIComponent(JSON.stringify(message));
        } catch (e) {
            return null;
        }
    };

    // ------------------------------------------------------------- requests

    // Requests that the plug-in answers carry a "uid"; the answer is the event
    // "Plugin::" + uid. Entries that are never answered are dropped after a
    // while, so the table does not grow.
    function Requests(outbox, timers) {
        this.outbox = outbox;
        this.timers = timers;
        this.pending = new Map();
        this.counter = 0;
        this.prefix = "page" + Math.floor(Math.random() * 0x7fffffff).toString(36)
                    + Date.now().toString(36);
    }

    Requests.prototype.nextUid = function () {
        this.counter += 1;
        return this.prefix + "n" + this.counter;
    };

    // Sends `name` with `data` plus a fresh uid; the promise resolves with the
    // answer's data, or rejects when no answer comes in time.
    Requests.prototype.ask = function (name, data) {
        var self = this;
        var uid = this.nextUid();
        var payload = Object.assign({}, data, { uid: uid });
        return new Promise(function (resolve, reject) {
            var timer = self.timers.setTimeout(function () {
                if (self.pending.delete(uid))
                    reject(new Error("No answer to " + name));
            }, REPLY_TIMEOUT_MS);
            self.pending.set(uid, { resolve: resolve, timer: timer });
            self.outbox.send(NAMESPACE + name, payload);
        });
    };

    // Returns whether the event was the answer to a pending request.
    Requests.prototype.settle = function (eventType, data) {
        if (typeof eventType !== "string" || eventType.indexOf(NAMESPACE) !== 0)
            return false;
        var uid = eventType.slice(NAMESPACE.length);
        var entry = this.pending.get(uid);
        if (!entry)
            return false;
        this.pending.delete(uid);
        this.timers.clearTimeout(entry.timer);
        entry.resolve(data);
        return true;
    };

    // ------------------------------------------------------------ controller

    function splitNames(answer) {
        if (typeof answer !== "string" || answer === "" || answer === "not a valid directory")
            return [];
        return answer.split(",").filter(function (n) { return n !== ""; });
    }

    // A folder inside "models" as the page names it ("amps", "amps/clean"), or
    // null for text that names none: empty, absolute, or with empty, "." or ".."
    // parts.
    function modelFolderName(text) {
        var t = String(text === undefined || text === null ? "" : text).trim().replace(/\\/g, "/").replace(/\/+$/, "");
        if (t === "" || t.length > 200 || t.charAt(0) === "/")
            return null;
        var parts = t.split("/");
        for (var i = 0; i < parts.length; ++i)
            if (parts[i] === "" || parts[i] === "." || parts[i] === "..")
                return null;
        return parts.join("/");
    }

    // The folder part of a model path ("amps" for "amps/clean.pt"), or null.
    function folderOfModelPath(path) {
        var at = String(path).lastIndexOf("/");
        return at > 0 ? modelFolderName(String(path).slice(0, at)) : null;
    }

    var FOLDERS_KEY = "halvora.modelFolders";

    function toNumber(value) {
        if (typeof value === "number")
            return value;
        if (typeof value === "string" && value.trim() !== "") {
            var n = Number(value);
            return isFinite(n) ? n : NaN;
        }
        if (typeof value === "boolean")
            return value ? 1 : 0;
        return NaN;
    }

    // A restored state holds every value as text, so "1" and "true" count.
    function isTrue(value) {
        return value === true || value === 1 || value === "1" || value === "true";
    }

    function safePresetFileName(name) {
        var trimmed = String(name || "").trim().replace(/\.json$/i, "");
        if (!/^[A-Za-z0-9 _\-]+$/.test(trimmed) || trimmed.length > 64)
            return null;
        return trimmed + ".json";
    }

    // The page's model. `env` supplies `win` (for the transport and the
    // location), `timers` ({setTimeout, clearTimeout}) and optionally
    // `onChange(what)`, called after every change the view shows.
    function PageController(env) {
        this.timers = env.timers;
        this.onChange = env.onChange || function () {};
        this.outbox = new Outbox(env.win, env.timers.setTimeout);
        this.requests = new Requests(this.outbox, env.timers);
        this.mirrors = new Map();
        this.metadata = [];
        this.metadataReceived = false;
        this.loading = false;
        this.models = [];
        this.modelListError = "";
        // The plug-in lists a folder with the bare names of every file below it,
        // subfolders included, and lists no folders; the page therefore lists the
        // folders inside "models" that the user opened (kept in `storage`), or that
        // the current model path names, one by one, and tells the names apart.
        this.storage = env.storage || null;
        this.modelFolders = this.loadModelFolders();
        this.modelListings = new Map();   // "" for "models" itself, else the folder
        this.modelsListed = false;
        this.foldersFollowed = new Set();
        this.presets = [];
        this.status = "";
        this.recordErrors = 0;
        this.initRetries = 0;
        this.initTimer = null;
        this.foldersListed = false;
        this.foldersReady = null;
    }

    PageController.prototype.notify = function (what) {
        try {
            this.onChange(what);
        } catch (e) {
            if (typeof console !== "undefined")
                console.error(e);
        }
    };

    PageController.prototype.setStatus = function (text) {
        this.status = text;
        this.notify("status");
    };

    // Sent when the page has loaded; "init" is repeated a few times while no
    // metadata has come back (a message sent during the page load can be
    // lost). The folder listings follow the metadata one after the other, so
    // the plug-in's answers do not come in one burst.
    PageController.prototype.start = function () {
        this.sendInit();
    };

    PageController.prototype.sendInit = function () {
        var self = this;
        this.outbox.send(NAMESPACE + "init");
        if (this.initTimer !== null)
            this.timers.clearTimeout(this.initTimer);
        this.initTimer = this.timers.setTimeout(function () {
            self.initTimer = null;
            if (self.metadataReceived)
                return;
            if (self.initRetries < 3) {
                self.initRetries += 1;
                self.sendInit();
            } else {
                self.listFolders();
            }
        }, 2000);
    };

    PageController.prototype.listFolders = function () {
        if (this.foldersListed)
            return;
        this.foldersListed = true;
        var self = this;
        // Settles once both listings have been answered (or given up).
        this.foldersReady = this.refreshModels().then(function () { return self.refreshPresets(); });
    };

    PageController.prototype.mirror = function (treeId) {
        return this.mirrors.get(treeId === undefined ? STATE_TREE_ID : treeId) || null;
    };

    PageController.prototype.mirrorJSON = function (treeId) {
        var m = this.mirror(treeId);
        return m ? m.toJSON() : null;
    };

    PageController.prototype.stateValue = function (id) {
        var m = this.mirror();
        return m ? m.valueOf(id) : undefined;
    };

    // Entry point of every message from the plug-in.
    PageController.prototype.receive = function (message) {
        if (typeof message === "string") {
            try {
                message = JSON.parse(message);
            } catch (e) {
                return;
            }
        }
        if (!message || typeof message !== "object" || typeof message.eventType !== "string")
            return;

        var type = message.eventType;
        var data = message.data;

        switch (type) {
            case "valueTreeStateChange": this.applyStateChanges(data); return;
            case NAMESPACE + "parameterMetadata": this.applyMetadata(data); return;
            case "is_model_loading":
                if (typeof data === "boolean") {
                    this.loading = data;
                    this.notify("loading");
                }
                return;
            default:
                break;
        }

        if (this.requests.settle(type, data))
            return;
        if (type.indexOf("Test::") === 0)
            this.handleTestEvent(type, data);
    };

    PageController.prototype.applyStateChanges = function (data) {
        if (!data || typeof data !== "object" || !Array.isArray(data.changes))
            return;
        var treeId = typeof data.treeId === "string" ? data.treeId : "";
        var m = this.mirrors.get(treeId);
        if (!m) {
            m = new Codec.Mirror();
            this.mirrors.set(treeId, m);
        }

        var flagReported = false;
        for (var i = 0; i < data.changes.length; ++i) {
            var record = data.changes[i];
            if (typeof record !== "string" || !m.applyBase64(record)) {
                this.recordErrors += 1;
                continue;
            }
            var touched = m.lastTouched;
            if (touched && (touched === m.root || touched.get("id") === "is_model_loading"))
                flagReported = true;
        }

        if (treeId !== STATE_TREE_ID)
            return;
        // The loading event and the stream report the same flag by different
        // roads; whichever arrives last is the newer word.
        var flag = m.valueOf("is_model_loading");
        if (flagReported && flag !== undefined) {
            this.loading = isTrue(flag);
            this.notify("loading");
        }
        this.followModelPathFolder();
        this.notify("state");
    };

    PageController.prototype.applyMetadata = function (data) {
        if (!Array.isArray(data))
            return;
        this.metadata = data.filter(function (entry) {
            return entry && typeof entry === "object" && typeof entry.id === "string";
        });
        this.metadataReceived = true;
        this.notify("metadata");
        this.listFolders();
    };

    // The controls to show: parameters that the metadata describes with a
    // kind, in the plug-in's host order first, then any others.
    PageController.prototype.controls = function () {
        var described = this.metadata.filter(function (m) { return typeof m.type === "string"; });
        var byId = new Map();
        described.forEach(function (m) { if (!byId.has(m.id)) byId.set(m.id, m); });

        var result = [];
        HOST_PARAMETERS.forEach(function (known) {
            var meta = byId.get(known.id);
            if (meta) {
                result.push(Object.assign({}, meta, { name: known.name, group: known.group, unit: known.unit || meta.label || "" }));
                byId.delete(known.id);
            }
        });
        byId.forEach(function (meta) {
            result.push(Object.assign({}, meta, { name: meta.id, group: "Other", unit: meta.label || "" }));
        });
        return result;
    };

    PageController.prototype.parameterValue = function (id) {
        return toNumber(this.stateValue(id));
    };

    PageController.prototype.setParameter = function (id, value) {
        var n = toNumber(value);
        if (!isFinite(n))
            return;
        this.outbox.send(NAMESPACE + "setParameter", { id: id, value: n }, "setParameter:" + id);
    };

    PageController.prototype.modelPath = function () {
        var v = this.stateValue("model_path");
        return v === undefined || v === null ? "" : String(v);
    };

    PageController.prototype.versions = function () {
        var plugin = this.stateValue("plugin_version");
        var sdk = this.stateValue("sdk_version");
        return {
            plugin: plugin === undefined || plugin === null ? "" : String(plugin),
            sdk: sdk === undefined || sdk === null ? "" : String(sdk)
        };
    };

    PageController.prototype.loadModelFolders = function () {
        try {
            var saved = this.storage ? JSON.parse(this.storage.getItem(FOLDERS_KEY) || "[]") : [];
            return Array.isArray(saved) ? saved.map(modelFolderName).filter(function (f, i, all) {
                return f !== null && all.indexOf(f) === i;
            }) : [];
        } catch (e) {
            return [];
        }
    };

    PageController.prototype.saveModelFolders = function () {
        try {
            if (this.storage)
                this.storage.setItem(FOLDERS_KEY, JSON.stringify(this.modelFolders));
        } catch (e) {
            // Without storage the folders are forgotten with the page.
        }
    };

    // Lists "models", then each known folder inside it, one request after the
    // other's answer.
    PageController.prototype.refreshModels = function () {
        var self = this;
        var finish = function () {
            self.modelsListed = true;
            self.models = self.modelChoices();
            self.notify("models");
            return self.models;
        };
        return this.requests.ask("fileListHandler", { directory: "models" }).then(function (answer) {
            self.modelListings = new Map([["", splitNames(answer)]]);
            self.foldersFollowed = new Set();
            self.modelListError = answer === "not a valid directory" ? "The models folder is missing." : "";
            var folders = self.modelFolders.slice();
            var current = folderOfModelPath(self.modelPath());
            if (current !== null && folders.indexOf(current) < 0)
                folders.push(current);
            if (folders.length === 0)
                return finish();
            return folders.reduce(function (done, folder) {
                return done.then(function () { return self.listModelFolder(folder); });
            }, Promise.resolve()).then(finish);
        }, function () {
            self.modelListError = "The plug-in did not answer.";
            return finish();
        });
    };

    // Resolves true when the plug-in listed the folder.
    PageController.prototype.listModelFolder = function (folder) {
        var self = this;
        return this.requests.ask("fileListHandler", { directory: "models/" + folder }).then(function (answer) {
            if (answer === "not a valid directory") {
                self.modelListings.delete(folder);
                return false;
            }
            self.modelListings.set(folder, splitNames(answer));
            return true;
        }, function () { return false; });
    };

    // Opens a folder inside "models" (text as the user typed it): its models
    // join the list, and the page remembers the folder.
    PageController.prototype.openModelFolder = function (text) {
        var self = this;
        var folder = modelFolderName(text);
        if (folder === null) {
            this.setStatus("Not a folder name: " + String(text));
            return Promise.resolve(false);
        }
        return this.listModelFolder(folder).then(function (listed) {
            if (listed) {
                if (self.modelFolders.indexOf(folder) < 0) {
                    self.modelFolders.push(folder);
                    self.saveModelFolders();
                }
                self.setStatus("Folder " + folder + " opened.");
            } else {
                self.setStatus("There is no folder " + folder + " in models.");
            }
            self.models = self.modelChoices();
            self.notify("models");
            return listed;
        });
    };

    // The model paths to choose from: the files of "models" itself, then those
    // of each listed folder, each by its path inside "models". A folder's files
    // also appear, by bare name, in the listing of every folder above it; one
    // name is taken out there for each file of the nearest listed folder below.
    PageController.prototype.modelChoices = function () {
        var listings = this.modelListings;
        var folders = [];
        listings.forEach(function (names, folder) {
            if (folder !== "")
                folders.push(folder);
        });
        folders.sort(function (a, b) { return a.split("/").length - b.split("/").length || (a < b ? -1 : a > b ? 1 : 0); });

        var own = new Map();
        listings.forEach(function (names, folder) { own.set(folder, names.slice()); });
        folders.forEach(function (folder) {
            var parent = folder;
            do {
                var at = parent.lastIndexOf("/");
                parent = at < 0 ? "" : parent.slice(0, at);
            } while (parent !== "" && !own.has(parent));
            var above = own.get(parent) || [];
            listings.get(folder).forEach(function (name) {
                var i = above.indexOf(name);
                if (i >= 0)
                    above.splice(i, 1);
            });
        });

        var choices = (own.get("") || []).slice();
        folders.forEach(function (folder) {
            own.get(folder).forEach(function (name) { choices.push(folder + "/" + name); });
        });
        return choices;
    };

    // A model path in a folder the page has not listed yet (a restored state,
    // a preset) brings that folder into the list.
    PageController.prototype.followModelPathFolder = function () {
        var folder = folderOfModelPath(this.modelPath());
        if (!this.modelsListed || folder === null || this.modelListings.has(folder) || this.foldersFollowed.has(folder))
            return;
        var self = this;
        this.foldersFollowed.add(folder);   // once per listing of the models
        this.listModelFolder(folder).then(function () {
            self.models = self.modelChoices();
            self.notify("models");
        });
    };

    PageController.prototype.selectModel = function (name) {
        var self = this;
        this.setStatus("Selecting " + name + "…");
        return this.requests.ask("model_path", { path: String(name) }).then(function (answer) {
            self.setStatus(answer === "set model_path parameter" ? "Model " + name + " selected." : "Unexpected answer: " + answer);
            return answer;
        }, function (err) {
            self.setStatus("The model could not be selected.");
            throw err;
        });
    };

    PageController.prototype.refreshPresets = function () {
        var self = this;
        return this.requests.ask("fileListHandler", { directory: "presets" }).then(function (answer) {
            self.presets = splitNames(answer).filter(function (n) { return /\.json$/i.test(n); });
            self.notify("presets");
            return self.presets;
        }, function () {
            return self.presets;
        });
    };

    PageController.prototype.presetObject = function () {
        var parameters = {};
        var self = this;
        this.controls().forEach(function (c) {
            var v = self.parameterValue(c.id);
            if (isFinite(v))
                parameters[c.id] = v;
        });
        return {
            kind: "halvora-preset",
            version: 1,
            plugin_version: this.versions().plugin,
            model_path: this.modelPath(),
            parameters: parameters
        };
    };

    PageController.prototype.presetFileName = function (name) {
        return safePresetFileName(name);
    };

    // What "saveFileHandler" is given for a preset of the current state.
    PageController.prototype.presetData = function () {
        var json = JSON.stringify(this.presetObject());
        return "data:application/json;base64," + Codec.bytesToBase64(Codec.utf8ToBytes(json));
    };

    PageController.prototype.savePreset = function (name) {
        var self = this;
        var filename = safePresetFileName(name);
        if (!filename) {
            this.setStatus("Preset names use letters, digits, spaces, - and _ only.");
            return Promise.resolve("failed");
        }
        var data = this.presetData();
        return this.requests.ask("saveFileHandler", { directory: "presets", filename: filename, data: data })
            .then(function (answer) {
                self.setStatus(answer === "success" ? "Preset " + filename + " saved." : "Preset " + filename + " could not be saved.");
                self.refreshPresets();
                return answer;
            }, function () {
                self.setStatus("Preset " + filename + " could not be saved.");
                return "failed";
            });
    };

    // Reads a preset and applies its parameters; resolves with the preset
    // object, or null when it could not be read or understood.
    PageController.prototype.loadPreset = function (name) {
        var self = this;
        var filename = safePresetFileName(name);
        if (!filename) {
            this.setStatus("Not a preset name: " + name);
            return Promise.resolve(null);
        }
        return this.requests.ask("readFileHandler", { directory: "presets", filename: filename })
            .then(function (answer) {
                var preset = PageController.parsePreset(answer);
                if (!preset) {
                    self.setStatus("Preset " + filename + " could not be read.");
                    return null;
                }
                self.applyPreset(preset);
                self.setStatus("Preset " + filename + " loaded.");
                return preset;
            }, function () {
                self.setStatus("Preset " + filename + " could not be read.");
                return null;
            });
    };

    PageController.parsePreset = function (base64) {
        if (typeof base64 !== "string" || base64 === "")
            return null;
        try {
            var preset = JSON.parse(Codec.bytesToUtf8(Codec.base64ToBytes(base64)));
            if (!preset || typeof preset !== "object" || !preset.parameters || typeof preset.parameters !== "object")
                return null;
            return preset;
        } catch (e) {
            return null;
        }
    };

    // Only parameters the plug-in described are sent, clamped to their range.
    PageController.prototype.applyPreset = function (preset) {
        var self = this;
        this.controls().forEach(function (c) {
            if (!Object.prototype.hasOwnProperty.call(preset.parameters, c.id))
                return;
            var v = toNumber(preset.parameters[c.id]);
            if (!isFinite(v))
                return;
            if (typeof c.min === "number" && v < c.min) v = c.min;
            if (typeof c.max === "number" && v > c.max) v = c.max;
            self.setParameter(c.id, v);
        });
    };

    PageController.prototype.pageState = function () {
        var self = this;
        var parameters = {};
        this.controls().forEach(function (c) { parameters[c.id] = self.parameterValue(c.id); });
        return {
            metadataReceived: this.metadataReceived,
            loading: this.loading,
            modelPath: this.modelPath(),
            models: this.models.slice(),
            presets: this.presets.slice(),
            versions: this.versions(),
            parameters: parameters,
            status: this.status,
            recordErrors: this.recordErrors
        };
    };

    // Events for end-to-end tests: the plug-in never sends them, a test
    // harness does to read the page's view of the state or to drive it.
    PageController.prototype.handleTestEvent = function (type, data) {
        var self = this;
        var arg = data && typeof data === "object" ? data : {};
        function done(action, promise) {
            promise.then(function (answer) {
                self.outbox.send("Test::done", { action: action, answer: answer === undefined ? null : answer });
            }, function (err) {
                self.outbox.send("Test::done", { action: action, error: String(err && err.message || err) });
            });
        }

        switch (type) {
            case "Test::dumpMirror":
                this.outbox.send("Test::mirror", this.mirrorJSON(typeof arg.treeId === "string" ? arg.treeId : undefined));
                break;
            case "Test::pageState":
                this.outbox.send("Test::pageState", this.pageState());
                break;
            case "Test::selectModel": done("selectModel", this.selectModel(String(arg.name))); break;
            case "Test::refreshModels": done("refreshModels", this.refreshModels()); break;
            case "Test::savePreset": done("savePreset", this.savePreset(String(arg.name))); break;
            case "Test::loadPreset": done("loadPreset", this.loadPreset(String(arg.name))); break;
            case "Test::setParameter":
                this.setParameter(String(arg.id), arg.value);
                break;
            default:
                break;
        }
    };

    // Defines the global function the plug-in calls through "javascript:"
    // URLs. It returns nothing: a returned string would replace the document.
    function installReceiver(target, controller) {
        target.receiveMessageFromJuce = function (message) {
            try {
                controller.receive(message);
            } catch (e) {
                if (typeof console !== "undefined")
                    console.error(e);
            }
        };
    }

    return {
        installReceiver: installReceiver,
        HOST_PARAMETERS: HOST_PARAMETERS,
        STATE_TREE_ID: STATE_TREE_ID,
        REPLY_TIMEOUT_MS: REPLY_TIMEOUT_MS,
        Outbox: Outbox,
        Requests: Requests,
        PageController: PageController,
        splitNames: splitNames,
        safePresetFileName: safePresetFileName,
        isTrue: isTrue
    };
}));
