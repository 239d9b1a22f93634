// The page's view: builds the controls from the controller's model and keeps
// them up to date. Loaded after valuetree-codec.js and page-bridge.js.
(function () {
    "use strict";

    var Bridge = window.HalvoraBridge;
    var byId = function (id) { return document.getElementById(id); };

    var timers = {
        setTimeout: window.setTimeout.bind(window),
        clearTimeout: window.clearTimeout.bind(window)
    };
    var selfTest = null;
    // Reading localStorage can throw where storage is off.
    var storage = null;
    try { storage = window.localStorage; } catch (e) { storage = null; }
    var controller = new Bridge.PageController({
        win: window,
        timers: timers,
        storage: storage,
        onChange: function (what) {
            render(what);
            if (selfTest)
                selfTest.observe(what);
        }
    });
    if (window.HalvoraSelfTest) {
        selfTest = new window.HalvoraSelfTest.SelfTest({
            controller: controller,
            timers: timers,
            indicator: function () { return !byId("loading").hidden; },
            viewport: function () { return { width: window.innerWidth, height: window.innerHeight }; }
        });
    }

    Bridge.installReceiver(window, controller);

    // A step sent in single precision (0.009999999776...) taken as 0.01.
    function tidyStep(step) {
        return step > 0 ? Number(step.toPrecision(6)) : "any";
    }

    function decimalsOf(step) {
        if (!(step > 0))
            return 2;
        return Math.min(6, Math.max(0, Math.ceil(-Math.log10(tidyStep(step)) - 1e-9)));
    }

    function formatValue(control, value) {
        if (!isFinite(value))
            return "–";
        var text = value.toFixed(control.type === "int" ? 0 : decimalsOf(control.step));
        return control.unit ? text + " " + control.unit : text;
    }

    // ------------------------------------------------------------ controls

    var controlViews = new Map();

    function buildControls() {
        var host = byId("controls");
        host.textContent = "";
        controlViews.clear();

        var controls = controller.controls();
        byId("controls-empty").hidden = controls.length > 0;

        var groups = new Map();
        controls.forEach(function (control) {
            if (!groups.has(control.group)) {
                var section = document.createElement("div");
                section.className = "group";
                var title = document.createElement("h3");
                title.textContent = control.group;
                section.appendChild(title);
                host.appendChild(section);
                groups.set(control.group, section);
            }
            groups.get(control.group).appendChild(buildControl(control));
        });
        updateControls();
    }

    function buildControl(control) {
        var row = document.createElement("label");
        row.className = "control";

        var name = document.createElement("span");
        name.className = "control-name";
        name.textContent = control.name;
        name.title = control.id;

        var readout = document.createElement("output");
        readout.className = "control-value";

        var input = document.createElement("input");
        var view = { control: control, input: input, readout: readout, dragging: false };

        if (control.type === "bool") {
            input.type = "checkbox";
            input.addEventListener("change", function () {
                controller.setParameter(control.id, input.checked ? 1 : 0);
            });
        } else if (control.type === "choice") {
            input = document.createElement("select");
            (control.choices || []).forEach(function (choice, index) {
                var option = document.createElement("option");
                option.value = String(index);
                option.textContent = choice;
                input.appendChild(option);
            });
            input.addEventListener("change", function () {
                controller.setParameter(control.id, Number(input.value));
            });
            view.input = input;
        } else {
            input.type = "range";
            input.min = String(control.min);
            input.max = String(control.max);
            input.step = String(control.type === "int" ? 1 : tidyStep(control.step));
            input.addEventListener("input", function () {
                var v = Number(input.value);
                readout.textContent = formatValue(control, v);
                controller.setParameter(control.id, v);
            });
            // While the knob is held, echoes of earlier values from the
            // plug-in would pull it back; the mirror wins again on release.
            input.addEventListener("pointerdown", function () { view.dragging = true; });
            var release = function () {
                view.dragging = false;
                updateControls();
            };
            input.addEventListener("pointerup", release);
            input.addEventListener("pointercancel", release);
            input.addEventListener("change", release);
        }
        input.className = "control-input";
        input.setAttribute("aria-label", control.name);

        var head = document.createElement("span");
        head.className = "control-head";
        head.appendChild(name);
        head.appendChild(readout);

        var range = document.createElement("span");
        range.className = "control-range";
        if (control.type === "float" || control.type === "int")
            range.textContent = formatValue(control, control.min) + " … " + formatValue(control, control.max);

        row.appendChild(head);
        row.appendChild(input);
        row.appendChild(range);
        controlViews.set(control.id, view);
        return row;
    }

    function updateControls() {
        controlViews.forEach(function (view) {
            var value = controller.parameterValue(view.control.id);
            var known = isFinite(value);
            view.input.disabled = !known;
            view.readout.textContent = formatValue(view.control, value);
            if (!known || view.dragging)
                return;
            if (view.control.type === "bool")
                view.input.checked = value >= 0.5;
            else
                view.input.value = String(value);
        });
    }

    // --------------------------------------------------------------- model

    function renderModels() {
        var list = byId("model-list");
        var current = controller.modelPath();
        list.textContent = "";
        controller.models.forEach(function (name) {
            var item = document.createElement("li");
            var button = document.createElement("button");
            button.type = "button";
            button.className = "model-item" + (name === current ? " current" : "");
            button.textContent = name;
            button.title = "Load " + name;
            button.addEventListener("click", function () { controller.selectModel(name); });
            item.appendChild(button);
            list.appendChild(item);
        });
        var empty = byId("model-empty");
        empty.hidden = controller.models.length > 0;
        empty.textContent = controller.modelListError
            || "No model files yet. Put TorchScript files into the data folder's “models” folder, then refresh.";
    }

    function renderModelPath() {
        var path = controller.modelPath();
        var el = byId("model-current");
        el.textContent = path || "none";
        el.classList.toggle("muted", !path);
        renderModels();
    }

    function renderLoading() {
        var on = controller.loading;
        byId("loading").hidden = !on;
        document.body.classList.toggle("is-loading", on);
    }

    // ------------------------------------------------------------- presets

    function renderPresets() {
        var list = byId("preset-list");
        list.textContent = "";
        controller.presets.forEach(function (file) {
            var item = document.createElement("li");
            var button = document.createElement("button");
            button.type = "button";
            button.className = "preset-item";
            button.textContent = file.replace(/\.json$/i, "");
            button.title = "Load preset " + file;
            button.addEventListener("click", function () { controller.loadPreset(file); });
            item.appendChild(button);
            list.appendChild(item);
        });
        byId("preset-empty").hidden = controller.presets.length > 0;
    }

    function renderVersions() {
        var v = controller.versions();
        byId("version-plugin").textContent = v.plugin || "–";
        byId("version-sdk").textContent = v.sdk || "–";
    }

    function renderConnection() {
        var el = byId("connection");
        el.textContent = controller.metadataReceived ? "Connected" : "Waiting for the plug-in…";
        el.classList.toggle("ok", controller.metadataReceived);
    }

    function render(what) {
        switch (what) {
            case "metadata": buildControls(); renderConnection(); break;
            case "state": updateControls(); renderModelPath(); renderVersions(); break;
            case "loading": renderLoading(); break;
            case "models": renderModels(); break;
            case "presets": renderPresets(); break;
            case "status": byId("status").textContent = controller.status; break;
            default: break;
        }
    }

    // --------------------------------------------------------------- wiring

    byId("model-refresh").addEventListener("click", function () { controller.refreshModels(); });
    byId("model-folder-form").addEventListener("submit", function (event) {
        event.preventDefault();
        controller.openModelFolder(byId("model-folder").value).then(function (opened) {
            if (opened)
                byId("model-folder").value = "";
        });
    });
    byId("preset-refresh").addEventListener("click", function () { controller.refreshPresets(); });
    byId("preset-form").addEventListener("submit", function (event) {
        event.preventDefault();
        controller.savePreset(byId("preset-name").value);
    });

    // Test-only hooks; the page itself never calls them.
    window.halvoraPage = {
        controller: controller,
        mirrorJSON: function (treeId) { return controller.mirrorJSON(treeId); },
        pageState: function () { return controller.pageState(); },
        selectModel: function (name) { return controller.selectModel(name); },
        refreshModels: function () { return controller.refreshModels(); },
        openModelFolder: function (folder) { return controller.openModelFolder(folder); },
        savePreset: function (name) { return controller.savePreset(name); },
        loadPreset: function (name) { return controller.loadPreset(name); },
        setParameter: function (id, value) { controller.setParameter(id, value); }
    };

    renderConnection();
    renderLoading();
    renderModels();
    renderPresets();
    renderVersions();
    renderModelPath();

    // A "javascript:" call from the plug-in during the page load would cancel
    // the load, so the plug-in is asked for its state only once it is done.
    if (document.readyState === "complete")
        controller.start();
    else
        window.addEventListener("load", function () { controller.start(); });
}());
