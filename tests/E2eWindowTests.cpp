// The built bundle's window end to end, under Xvfb: a host (JUCE's VST3
// hosting, not linked against the plug-in) opens the plug-in's editor, whose
// web view shows the bundled page. The page cannot be reached from the host,
// so the test drives the page's self-test: a script in the data folder's
// "e2e" folder, whose results the page writes beside it.

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/BundleTestSupport.h"
#include "fixtures/XDisplayProbe.h"

using halvora::tools::HostedPlugin;

namespace
{
using halvora::test::pumpUntil;

constexpr double rate = 48000.0;
constexpr int block = 512;
// A test's first result may take up to 30 + 20 s, as the page's own waitSynced step can use the
// whole page timeout before the step that writes the file begins.
constexpr int pageTimeoutMs = 30000;
constexpr int stepTimeoutMs = 20000;

juce::File e2eFolder() { return HostedPlugin::dataFolder().getChildFile ("e2e"); }

// Replaces any earlier script. Each test calls this before it opens the editor, so that the page
// finds the script when it loads.
void writeScript (const juce::var& steps)
{
    auto* script = new juce::DynamicObject();
    script->setProperty ("steps", steps);
    ASSERT_TRUE (e2eFolder().createDirectory());
    ASSERT_TRUE (e2eFolder().getChildFile ("script.json").replaceWithText (juce::JSON::toString (juce::var (script))));
}

// Builds one JSON object of the script. The var that is returned shares ownership of the
// DynamicObject by reference count, so nothing has to delete it.
juce::var step (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    return juce::var (object);
}

// A result file of the page, once it has been written.
juce::var waitForResult (const juce::String& name, int timeoutMs = stepTimeoutMs)
{
    // Polls while the message loop runs, because the editor needs this thread to make progress.
    // After a timeout the result is not an object, so callers check isObject before they read
    // members.
    const auto file = e2eFolder().getChildFile (name);
    juce::var result;
    pumpUntil ([&] {
        if (! file.existsAsFile())
            return false;
        // A file caught half written does not parse to an object and is simply read again at the
        // next poll.
        result = juce::JSON::parse (file.loadFileAsString());
        return result.isObject();
    },
               timeoutMs);
    return result;
}

// Why the page stopped, for failure messages.
juce::String pageReport()
{
    const auto done = e2eFolder().getChildFile ("done.json");
    return done.existsAsFile() ? "the page reported " + done.loadFileAsString() : juce::String ("the page reported nothing");
}

// Runs xdotool (the real X pointer, through XTEST) while the message loop runs.
bool xdotool (const juce::StringArray& arguments)
{
    juce::ChildProcess tool;
    juce::StringArray command { "xdotool" };
    command.addArray (arguments);
    // With no stream flags the tool's output is not piped, so only its exit code comes back.
    if (! tool.start (command, 0))
        return false;
    // The pointer events go to a window of this very process. Blocking here would keep that window
    // from handling them, so messages are pumped until the tool ends or 5 s have passed.
    pumpUntil ([&] { return ! tool.isRunning(); }, 5000);
    if (tool.isRunning())
    {
        tool.kill();
        return false;
    }
    return tool.getExitCode() == 0;
}

// Presses the left button at `from`, moves to `to` in small steps and releases.
bool dragPointer (juce::Point<int> from, juce::Point<int> to)
{
    const auto moveTo = [] (juce::Point<int> p) {
        const bool moved = xdotool ({ "mousemove", "--sync", juce::String (p.x), juce::String (p.y) });
        halvora::test::pumpFor (20);
        return moved;
    };
    if (! moveTo (from) || ! xdotool ({ "mousedown", "1" }))
        return false;
    halvora::test::pumpFor (50);
    // Twelve moves with pauses, so the window sees a drag and not one jump. Multiplying before
    // dividing makes the last move land exactly on the target: for -200 the first offset is -200 *
    // 1 / 12 = -16 and the twelfth is -200.
    constexpr int steps = 12;
    bool ok = true;
    for (int i = 1; i <= steps && ok; ++i)
        ok = moveTo (from + (to - from) * i / steps);
    halvora::test::pumpFor (50);
    // The release stands before ok on purpose: the other way round, a failed move would skip it
    // and leave the button pressed for whatever comes next.
    return xdotool ({ "mouseup", "1" }) && ok;
}

// A host window holding the hosted plug-in's editor.
struct EditorWindow : juce::DocumentWindow
{
    // Takes ownership of the editor, which is deleted with the window. The window fits itself to
    // the editor's size, has no title bar and sits at the screen's origin.
    explicit EditorWindow (juce::AudioProcessorEditor* editor)
        : juce::DocumentWindow ("halvora", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar (false);
        setTitleBarHeight (0);
        setContentOwned (editor, true);
        setTopLeftPosition (0, 0);
        setVisible (true);
    }
};

// /proc files report no size, which juce::File relies on.
juce::String readProcFile (const std::string& path)
{
    // A process can end between the directory listing and this read. The file then does not open
    // and the text is empty, which allProcesses recognises by the missing fields.
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return juce::String (text.str());
}

struct ProcessInfo
{
    int pid = 0, parent = 0;
    juce::String name;
    char state = '?';
};

// A snapshot of /proc. Processes may come and go while it is taken, so an entry that can no longer
// be read is left out instead of being treated as an error.
std::vector<ProcessInfo> allProcesses()
{
    std::vector<ProcessInfo> result;
    if (auto* dir = opendir ("/proc"))
    {
        while (auto* entry = readdir (dir))
        {
            const auto pid = std::atoi (entry->d_name);
            // Entries that are not processes, such as "self" or "meminfo", give 0 from atoi and
            // are passed over.
            if (pid <= 0)
                continue;
            const auto stat = readProcFile ("/proc/" + std::to_string (pid) + "/stat");
            juce::StringArray fields;
            // A process name may itself contain spaces and brackets, so the fields are split only
            // after the last ")". From "812 (some name) S 640 ..." field 0 is the state S and
            // field 1 the parent 640.
            fields.addTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
            if (fields.size() < 5)
                continue;
            ProcessInfo p;
            p.pid = pid;
            p.name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
            p.state = fields[0][0] == 0 ? '?' : (char) fields[0][0];
            p.parent = fields[1].getIntValue();
            result.push_back (p);
        }
        closedir (dir);
    }
    return result;
}

// Every process below this one now (the web view helper and WebKit's own).
std::set<int> descendants()
{
    // Starts from this process and adds any process whose parent is already in the set, until a
    // pass adds nothing. If 50 (parent 40) is listed before 40 (parent this process), the first
    // pass adds 40, the second 50, and the third ends the loop. Working on one snapshot guarantees
    // that it ends.
    const auto processes = allProcesses();
    std::set<int> found { (int) getpid() };
    for (bool grew = true; grew;)
    {
        grew = false;
        for (const auto& p : processes)
            if (found.count (p.parent) > 0 && found.insert (p.pid).second)
                grew = true;
    }
    found.erase ((int) getpid());
    return found;
}

// What the editor may leave behind: processes (children of this one, and
// those seen below it while a window was open, which leave this tree once
// their parent has gone), threads and windows.
struct Leftovers
{
    // Process ids are kept rather than counts, so that a new process cannot hide behind an old one
    // that has ended.
    std::set<int> children, webViewProcesses; // the latter: still running of those seen below
    int threads = 0, topLevelWindows = 0, desktopComponents = 0, xWindows = 0;

    // Without an argument webViewProcesses stays empty, as in the baseline. The final check passes
    // the ids collected while the windows were open.
    static Leftovers now (const std::set<int>& seenBelow = {})
    {
        Leftovers l;
        const auto self = (int) getpid();
        for (const auto& p : allProcesses())
        {
            // Zombies count here: a child that has ended but was never waited for is still
            // something left behind.
            if (p.parent == self)
                l.children.insert (p.pid);
            // Here a zombie does not count. It no longer runs, and once its parent has gone it is
            // up to another process to collect it.
            if (seenBelow.count (p.pid) > 0 && p.state != 'Z')
                l.webViewProcesses.insert (p.pid);
        }
        if (auto* dir = opendir ("/proc/self/task"))
        {
            // Each entry of this folder apart from "." and ".." is one thread of this process.
            while (auto* entry = readdir (dir))
                l.threads += entry->d_name[0] != '.' ? 1 : 0;
            closedir (dir);
        }
        l.topLevelWindows = juce::TopLevelWindow::getNumTopLevelWindows();
        l.desktopComponents = juce::Desktop::getInstance().getNumComponents();
        l.xWindows = halvora::test::countTopLevelWindows();
        return l;
    }

    // Reads the process list afresh, so a process that ended after the snapshot is missing from
    // the text although its id was in the set.
    static juce::String describe (const std::set<int>& pids)
    {
        juce::StringArray names;
        for (const auto& p : allProcesses())
            if (pids.count (p.pid) > 0)
                names.add (juce::String (p.pid) + " " + p.name + " (" + juce::String::charToString (p.state) + ")");
        return names.joinIntoString (", ");
    }

    // What is here now beyond the baseline; empty when nothing.
    juce::String beyond (const Leftovers& baseline, int threadTolerance) const
    {
        // Only ids absent from the baseline are reported, and a baseline process that has ended is
        // no problem. The window and component counts must match exactly, in both directions.
        juce::StringArray problems;
        std::set<int> newChildren, newProcesses;
        for (auto pid : children)
            if (baseline.children.count (pid) == 0)
                newChildren.insert (pid);
        for (auto pid : webViewProcesses)
            if (baseline.webViewProcesses.count (pid) == 0)
                newProcesses.insert (pid);
        if (! newChildren.empty())
            problems.add ("child processes left: " + describe (newChildren));
        if (! newProcesses.empty())
            problems.add ("processes of the web view left: " + describe (newProcesses));
        // Fewer threads are accepted, and more up to the tolerance: with 20 before and a tolerance
        // of 2, 22 pass and 23 are reported.
        if (threads > baseline.threads + threadTolerance)
            problems.add ("threads: " + juce::String (threads) + " against " + juce::String (baseline.threads) + " before");
        if (topLevelWindows != baseline.topLevelWindows)
            problems.add ("top-level windows: " + juce::String (topLevelWindows) + " against " + juce::String (baseline.topLevelWindows));
        if (desktopComponents != baseline.desktopComponents)
            problems.add ("desktop components: " + juce::String (desktopComponents) + " against " + juce::String (baseline.desktopComponents));
        if (xWindows != baseline.xWindows)
            problems.add ("X windows below the root: " + juce::String (xWindows) + " against " + juce::String (baseline.xWindows));
        return problems.joinIntoString ("; ");
    }
};

bool isWebViewHelper (const ProcessInfo& p)
{
    // Linux cuts the name in a stat file to 15 characters, which is exactly the length of this
    // prefix, so a longer executable name still matches.
    return p.name.startsWith ("halvora-webview");
}

// Counts only live, direct children of this process, so helpers started by another program on the
// same machine do not disturb the tests.
int countHelpers()
{
    int n = 0;
    for (const auto& p : allProcesses())
        n += isWebViewHelper (p) && p.parent == (int) getpid() && p.state != 'Z' ? 1 : 0;
    return n;
}

// Compares the page's mirror ({type, properties, children}) with the plug-in's
// tree as its saved state holds it; empty when they agree.
juce::String compareMirror (const juce::var& mirror, const juce::XmlElement& tree)
{
    // The XML holds text only, while the page's values have types, so each type is compared in its
    // own way: true matches "1", and a number matches text within 1e-6.
    auto sameValue = [] (const juce::var& mirrored, const juce::String& text) {
        if (mirrored.isBool())
            return text == ((bool) mirrored ? "1" : "0");
        // Empty text would read as 0 and agree with a mirrored 0, hence the extra condition that
        // there is text.
        if (mirrored.isDouble() || mirrored.isInt() || mirrored.isInt64())
            return std::abs ((double) mirrored - text.getDoubleValue()) < 1.0e-6 && text.isNotEmpty();
        if (mirrored.isVoid() || mirrored.isUndefined())
            return text.isEmpty() || text == "undefined";
        return mirrored.toString() == text;
    };

    // The root's type is compared without regard to case, the children's types further down
    // exactly.
    if (! tree.getTagName().equalsIgnoreCase (mirror["type"].toString()))
        return "root type " + mirror["type"].toString() + " against " + tree.getTagName();
    const auto* children = mirror["children"].getArray();
    // The children must match in number and order, as they are paired by index below. A count of
    // -1 in the message means that the page sent no array at all.
    if (children == nullptr || children->size() != tree.getNumChildElements())
        return "children: " + juce::String (children != nullptr ? children->size() : -1) + " against "
               + juce::String (tree.getNumChildElements());

    for (int i = 0; i < children->size(); ++i)
    {
        const auto& node = children->getReference (i);
        const auto* xml = tree.getChildElement (i);
        const auto where = "child " + juce::String (i) + " (" + xml->getStringAttribute ("id") + "): ";
        if (node["type"].toString() != xml->getTagName())
            return where + "type " + node["type"].toString();
        auto* properties = node["properties"].getDynamicObject();
        // With equal counts here and every XML attribute found below, the two sets of names are
        // the same, so a property that only the page has is caught too.
        if (properties == nullptr || properties->getProperties().size() != xml->getNumAttributes())
            return where + "a different set of properties";
        for (int a = 0; a < xml->getNumAttributes(); ++a)
        {
            const auto name = xml->getAttributeName (a);
            if (! properties->hasProperty (name))
                return where + "no " + name;
            if (! sameValue (properties->getProperty (name), xml->getAttributeValue (a)))
                return where + name + " " + juce::JSON::toString (properties->getProperty (name)) + " against "
                       + xml->getAttributeValue (a);
        }
    }
    return {};
}

// Captures the X server's picture of an area of the screen: the web view is
// another process, which JUCE's own snapshot cannot see.
bool captureScreen (const juce::Rectangle<int>& area, const juce::File& png, juce::String& error)
{
    png.getParentDirectory().createDirectory();
    // With an old picture removed, finding the file afterwards proves that this call wrote it.
    png.deleteFile();
    juce::ChildProcess import;
    // The X geometry form, width x height + left + top: a 690 by 750 window at the screen's origin
    // gives 690x750+0+0.
    const auto crop = juce::String (area.getWidth()) + "x" + juce::String (area.getHeight()) + "+"
                      + juce::String (area.getX()) + "+" + juce::String (area.getY());
    if (! import.start (juce::StringArray { "import", "-window", "root", "-crop", crop, png.getFullPathName() }))
    {
        error = "imagemagick's import could not be started";
        return false;
    }
    // Waits without running the message loop, so the window does not change while its picture is
    // taken.
    if (! import.waitForProcessToFinish (20000))
    {
        import.kill();
        error = "import did not finish";
        return false;
    }
    if (import.getExitCode() != 0 || ! png.existsAsFile())
    {
        error = "import failed: " + import.readAllProcessOutput();
        return false;
    }
    return true;
}

// Every test gets its own plug-in instance and an empty script folder. The tests write a script,
// open the editor and then read the page's result files in the order of the steps.
class EditorEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        halvora::test::internWindowManagerAtoms();
        juce::String error;
        plugin = HostedPlugin::load (halvora::test::bundlePath(), rate, block, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepare();
        // Removes the results of earlier tests, which waitForResult would otherwise accept at once
        // as the new page's answers.
        e2eFolder().deleteRecursively();
    }

    // Also runs after a fatal failure in the test body. The editor goes first because it works on
    // the plug-in instance, and closing is harmless when no window was opened.
    void TearDown() override
    {
        closeEditor();
        plugin.reset();
    }

    // A failing ASSERT here leaves only this helper, with window still null, which is why tests
    // that use the window check it afterwards.
    void openEditor()
    {
        auto* editor = plugin->getInstance().createEditorIfNeeded();
        ASSERT_NE (editor, nullptr);
        window = std::make_unique<EditorWindow> (editor);
    }

    void closeEditor()
    {
        window.reset();
        // Gives messages posted while the window closed a chance to be handled before anything
        // else is torn down or counted.
        halvora::test::pumpFor (50);
    }

    juce::AudioProcessorParameter& parameter (const juce::String& name)
    {
        for (auto* p : plugin->getInstance().getParameters())
            if (p->getName (64) == name)
                return *p;
        // There is no parameter to return a reference to, so an unknown name throws, which
        // GoogleTest reports as a failure of the test.
        throw std::runtime_error ("no parameter " + name.toStdString());
    }

    std::unique_ptr<HostedPlugin> plugin;
    // Declared after the plug-in, so it would be destroyed before it even if TearDown had not run.
    std::unique_ptr<EditorWindow> window;
};
} // namespace

TEST_F (EditorEndToEnd, PageMirrorsTheStateFollowsTheHostLoadsAModelAndSavesAPreset)
{
    constexpr float modelGain = 0.3f;
    constexpr int modelDelay = 64;
    halvora::test::writeDemoModel ("demo.pt", modelGain, modelDelay);

    // The page works through these steps on its own while the test follows by their files. It
    // stops at the waitValue step until the host sets p3, so the mirror is compared with a state
    // that no later step has changed yet.
    writeScript (juce::Array<juce::var> {
        step ({ { "do", "waitSynced" }, { "timeoutMs", pageTimeoutMs } }),
        step ({ { "do", "dumpMirror" }, { "file", "mirror.json" } }),
        step ({ { "do", "waitValue" }, { "id", "p3" }, { "value", 0.73 }, { "tolerance", 1.0e-4 }, { "file", "param.json" } }),
        step ({ { "do", "selectModel" }, { "name", "demo.pt" }, { "file", "select.json" } }),
        step ({ { "do", "waitLoaded" }, { "name", "demo.pt" }, { "file", "loading.json" } }),
        step ({ { "do", "savePreset" }, { "name", "e2e preset" }, { "file", "preset.json" } }),
    });

    openEditor();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getContentComponent()->getWidth(), 690);
    EXPECT_EQ (window->getContentComponent()->getHeight(), 750);

    // The page has sent "init" and holds a copy of the plug-in's tree.
    const auto mirror = waitForResult ("mirror.json", pageTimeoutMs + stepTimeoutMs);
    ASSERT_TRUE (mirror.isObject()) << "no mirror from the page; " << pageReport()
                                    << "; web view helpers running: " << countHelpers();
    ASSERT_TRUE ((bool) mirror["ok"]) << juce::JSON::toString (mirror);
    {
        // The state is read only after the page's dump has arrived, so the plug-in's side of the
        // comparison is at least as recent as the page's.
        const auto tree = HostedPlugin::pluginStateXml (plugin->getState());
        ASSERT_NE (tree, nullptr);
        EXPECT_EQ (compareMirror (mirror["mirror"], *tree), "")
            << "page: " << juce::JSON::toString (mirror["mirror"], true) << "\nplug-in: " << halvora::test::describe (*tree);
    }

    // A parameter the host changes reaches the page.
    parameter ("p3").setValueNotifyingHost (0.73f);
    const auto param = waitForResult ("param.json");
    ASSERT_TRUE (param.isObject()) << pageReport();
    EXPECT_TRUE ((bool) param["ok"]) << juce::JSON::toString (param);
    EXPECT_NEAR ((double) param["value"], 0.73, 1.0e-4);

    // The page selects the model; its loading indicator comes and goes.
    const auto select = waitForResult ("select.json");
    ASSERT_TRUE (select.isObject()) << pageReport();
    EXPECT_EQ (select["answer"].toString(), "set model_path parameter");
    const auto loading = waitForResult ("loading.json");
    ASSERT_TRUE (loading.isObject()) << pageReport();
    ASSERT_TRUE ((bool) loading["ok"]) << juce::JSON::toString (loading);
    const auto* seen = loading["seen"].getArray();
    ASSERT_NE (seen, nullptr);
    // The indicator's history must begin and end with false and have true just before the end. The
    // shortest valid one is false, true, false, where index 3 - 2 = 1 is the true one.
    ASSERT_GE (seen->size(), 3) << juce::JSON::toString (loading);
    EXPECT_FALSE ((bool) seen->getFirst());
    EXPECT_TRUE ((bool) (*seen)[seen->size() - 2]);
    EXPECT_FALSE ((bool) seen->getLast());
    EXPECT_EQ (plugin->stateValue ("model_path"), "demo.pt");

    // The plug-in now plays that model: wet gain 1 × the model (gain × the
    // input delayed) + dry gain 0.5 × the input delayed alike, both one
    // prepared block later still.
    const auto latency = modelDelay + block;
    // 64 + 512 = 576 samples. The figure is polled because the host may learn of the new latency a
    // little after the page has seen the loading end.
    ASSERT_TRUE (pumpUntil ([&] { return plugin->getInstance().getLatencySamples() == latency; }, 5000))
        << "latency " << plugin->getInstance().getLatencySamples();
    const auto input = halvora::test::testSignal (rate, 96 * block);
    juce::AudioBuffer<float> output;
    plugin->render (input, output);
    // The wet and dry paths carry the same delayed input, so they add up to a single copy with a
    // gain of 0.3 + 0.5 = 0.8.
    const auto report = halvora::test::compareWithDelayedCopy (input, output, block, latency, modelGain + 0.5, (int) rate / 3);
    EXPECT_TRUE (report.matches (0.2)) << report.describe();

    // A preset the page saves reads back with the same bytes, on disk too.
    const auto preset = waitForResult ("preset.json");
    ASSERT_TRUE (preset.isObject()) << pageReport();
    EXPECT_TRUE ((bool) preset["ok"]) << juce::JSON::toString (preset);
    EXPECT_EQ (preset["answer"].toString(), "success");
    // Compared as base64 text first, which covers the way through the plug-in and back. The file
    // on disk is then compared byte by byte with what was sent.
    EXPECT_EQ (preset["readBase64"].toString(), preset["sentBase64"].toString());
    juce::MemoryOutputStream sent;
    ASSERT_TRUE (juce::Base64::convertFromBase64 (sent, preset["sentBase64"].toString()));
    juce::MemoryBlock onDisk;
    ASSERT_TRUE (HostedPlugin::dataFolder().getChildFile ("presets/e2e preset.json").loadFileAsData (onDisk));
    EXPECT_TRUE (onDisk == sent.getMemoryBlock());
    const auto presetJson = juce::JSON::parse (onDisk.toString());
    // The preset was saved after the model had loaded and the host had moved p3, so it must hold
    // both changes.
    EXPECT_EQ (presetJson["model_path"].toString(), "demo.pt");
    EXPECT_NEAR ((double) presetJson["parameters"]["p3"], 0.73, 1.0e-4);

    const auto done = waitForResult ("done.json");
    EXPECT_TRUE ((bool) done["ok"]) << juce::JSON::toString (done);

    // A picture of the window with the model loaded, for a person to look at.
    halvora::test::pumpFor (700);
    juce::String error;
    const auto png = juce::File (halvora::test::extraArgument().c_str()).getChildFile ("editor.png");
    ASSERT_FALSE (halvora::test::extraArgument().empty()) << "no screenshot folder given";
    ASSERT_TRUE (captureScreen (window->getScreenBounds(), png, error)) << error;
    // A picture of one plain colour would compress to far less than this, so the limit tells a
    // drawn page from a blank one.
    EXPECT_GT (png.getSize(), 10000) << "the screenshot looks empty";
    std::cout << "screenshot: " << png.getFullPathName() << "\n";
}

TEST_F (EditorEndToEnd, TheModelsOfASubfolderCanBeChosen)
{
    constexpr int modelDelay = 48;
    // The same script names the file by its path with the folder in front, and that is also the
    // form the saved state must hold in the end.
    halvora::test::writeDemoModel ("amps/clean.pt", 0.5f, modelDelay);
    halvora::test::writeDemoModel ("top.pt", 1.0f, 0);

    writeScript (juce::Array<juce::var> {
        step ({ { "do", "waitSynced" }, { "timeoutMs", pageTimeoutMs } }),
        step ({ { "do", "openModelFolder" }, { "folder", "amps" }, { "file", "folder.json" } }),
        step ({ { "do", "selectModel" }, { "name", "amps/clean.pt" }, { "file", "select.json" } }),
        step ({ { "do", "waitLoaded" }, { "name", "amps/clean.pt" }, { "file", "loading.json" } }),
    });
    openEditor();

    const auto folder = waitForResult ("folder.json", pageTimeoutMs + stepTimeoutMs);
    ASSERT_TRUE (folder.isObject()) << pageReport();
    EXPECT_TRUE ((bool) folder["ok"]) << juce::JSON::toString (folder);
    juce::StringArray offered;
    // If the page sent no list, offered stays empty and the checks below fail with an empty list
    // in their messages.
    if (auto* models = folder["models"].getArray())
        for (const auto& m : *models)
            offered.add (m.toString());
    // By its path inside "models", and no longer by its bare name.
    EXPECT_TRUE (offered.contains ("amps/clean.pt")) << offered.joinIntoString (",");
    EXPECT_TRUE (offered.contains ("top.pt")) << offered.joinIntoString (",");
    EXPECT_FALSE (offered.contains ("clean.pt")) << offered.joinIntoString (",");

    // The select.json step is not read on its own: loading.json comes from the step after it, so
    // its arrival shows that the selection was passed.
    const auto loading = waitForResult ("loading.json");
    ASSERT_TRUE (loading.isObject()) << pageReport();
    EXPECT_TRUE ((bool) loading["ok"]) << juce::JSON::toString (loading);
    EXPECT_EQ (plugin->stateValue ("model_path"), "amps/clean.pt");
    // The file in the subfolder is the one loaded: its delay is part of the latency now.
    EXPECT_TRUE (pumpUntil ([&] { return plugin->getInstance().getLatencySamples() >= modelDelay; }, 5000))
        << "latency " << plugin->getInstance().getLatencySamples();
}

TEST_F (EditorEndToEnd, TheResizeCornerWorksWithThePageShown)
{
    // A harmless query that tells whether the tool is installed and reaches the X server, before
    // anything depends on it.
    if (! xdotool ({ "getmouselocation" }))
        GTEST_SKIP() << "xdotool is not available";

    // A drag up-left from 690 x 750 by 200 pixels; back out; far past the
    // minimum; and out again, each followed by the page's own size.
    struct Drag
    {
        int dx, dy;
        juce::Rectangle<int> expected;
    }; // an empty `expected`: checked by rule only
    // The height leads and the width follows at 0.92 of it. From 750 a drag by -200 leaves 550,
    // and 550 * 0.92 = 506. The third drag goes far below the smallest height of 375, where 375 *
    // 0.92 = 345.
    const Drag drags[] {
        { -200, -200, { 506, 550 } },
        { 120, 120, {} },
        { -700, -700, { 345, 375 } },
        { 400, 400, {} },
    };

    juce::Array<juce::var> steps { step ({ { "do", "waitSynced" }, { "timeoutMs", pageTimeoutMs } }),
                                   step ({ { "do", "mark" }, { "file", "ready.json" } }) };
    // One waiting step for each drag, with the index in the file name, so the result of an earlier
    // drag cannot pass for a later one.
    for (int i = 0; i < (int) std::size (drags); ++i)
        steps.add (step ({ { "do", "waitResize" }, { "timeoutMs", 60000 }, { "file", "resized-" + juce::String (i) + ".json" } }));
    writeScript (steps);

    openEditor();
    ASSERT_NE (window, nullptr);
    const auto ready = waitForResult ("ready.json", pageTimeoutMs + stepTimeoutMs);
    ASSERT_TRUE (ready.isObject()) << "the page did not load; " << pageReport();
    // Leaves the page time to go on from the ready mark to its first waitResize step, which has to
    // know the old size before the drag changes it.
    halvora::test::pumpFor (300);

    auto* content = window->getContentComponent();
    for (int i = 0; i < (int) std::size (drags); ++i)
    {
        const auto& d = drags[i];
        SCOPED_TRACE ("drag " + juce::String (i) + " by " + juce::String (d.dx) + ", " + juce::String (d.dy));
        const auto before = content->getBounds().withZeroOrigin();
        // Inside the framework's 18-pixel corner, with the page drawn over it.
        const auto grip = content->getScreenBounds().getBottomRight() - juce::Point<int> (6, 6);
        // The grip is worked out anew in each round, because the corner has moved with the
        // previous drag. For the first one it is at (684, 744), and the drag ends at (484, 544).
        ASSERT_TRUE (dragPointer (grip, grip + juce::Point<int> (d.dx, d.dy)));

        juce::Rectangle<int> after;
        pumpUntil ([&] { after = content->getBounds().withZeroOrigin(); return after != before; }, 3000);
        // The poll ends at the first change, which may be a size from the middle of the drag.
        // After a further 200 ms the final size is read again.
        halvora::test::pumpFor (200);
        after = content->getBounds().withZeroOrigin();

        ASSERT_NE (after, before) << "the corner did not resize the editor from " << before.toString();
        if (! d.expected.isEmpty())
        {
            EXPECT_EQ (after, d.expected) << after.toString();
        }
        // Holds both ways: a drag to the left must make the editor narrower, and a drag to the
        // right must not.
        EXPECT_EQ (after.getWidth() < before.getWidth(), d.dx < 0);
        EXPECT_GE (after.getWidth(), 345);
        EXPECT_GE (after.getHeight(), 375);
        // One pixel of tolerance, since the width is a whole number and 0.92 times the height
        // often is not.
        EXPECT_NEAR (after.getWidth(), after.getHeight() * 0.92, 1.0) << after.toString();
        std::cout << "drag by " << d.dx << ", " << d.dy << ": " << before.getWidth() << " x " << before.getHeight()
                  << " to " << after.getWidth() << " x " << after.getHeight() << "\n";

        // The page takes the editor's new size.
        const auto resized = waitForResult ("resized-" + juce::String (i) + ".json", 10000);
        ASSERT_TRUE (resized.isObject()) << pageReport();
        EXPECT_TRUE ((bool) resized["ok"]) << juce::JSON::toString (resized);
        // The page reports its own width and height, which must equal the editor's: a web view
        // left at its old size would fail here.
        EXPECT_EQ ((int) resized["width"], after.getWidth()) << juce::JSON::toString (resized);
        EXPECT_EQ ((int) resized["height"], after.getHeight()) << juce::JSON::toString (resized);
        // The page's next step notes its size before the next drag.
        halvora::test::pumpFor (400);
    }
}

TEST_F (EditorEndToEnd, ReopeningTheEditorTenTimesLeavesNothingBehind)
{
    // Each opening loads the page, which shows it by a result file.
    std::set<int> seenBelow;
    // One full round: script, editor, page loaded, processes noted, editor closed. The fixture's
    // plug-in instance stays the same throughout, so whatever a round leaves behind adds up.
    auto openAndClose = [this, &seenBelow] (int n) {
        // The number keeps the marks apart. The folder is not emptied between rounds, so a shared
        // name would be satisfied by the previous round's file.
        const auto mark = "opened-" + juce::String (n) + ".json";
        writeScript (juce::Array<juce::var> {
            step ({ { "do", "waitSynced" }, { "timeoutMs", pageTimeoutMs } }),
            step ({ { "do", "mark" }, { "file", mark } }),
        });
        openEditor();
        const auto opened = waitForResult (mark, pageTimeoutMs);
        EXPECT_TRUE (opened.isObject()) << "opening " << n << ": the page did not load; " << pageReport();
        EXPECT_EQ (countHelpers(), 1) << "opening " << n;
        // Has to be noted while the editor is open: once the helper has gone, its own child
        // processes are no longer found below this one.
        const auto below = descendants();
        seenBelow.insert (below.begin(), below.end());
        closeEditor();
    };

    // The first opening makes what lives on (the plug-in's message handling moves here).
    openAndClose (0);
    // The lambda only records failures, so they are looked up here. Going on would make each
    // further round wait out its timeouts as well.
    if (HasFailure())
        return;
    Leftovers baseline;
    // Taken again at every poll, so that the figures kept are those of the last one, after the
    // helper has had time to go, and not those of an editor still closing.
    pumpUntil ([&] { baseline = Leftovers::now(); return countHelpers() == 0; }, 10000);
    // From here on only the processes of the ten counted rounds are collected, so the set matches
    // what the last two checks are about.
    seenBelow.clear();
    ASSERT_EQ (countHelpers(), 0) << "the web view helper outlived the editor";
    std::cout << "after the first opening: " << baseline.children.size() << " child processes, "
              << baseline.threads
              << " threads, " << baseline.topLevelWindows << " top-level windows, " << baseline.xWindows
              << " X windows below the root\n";

    for (int n = 1; n <= 10; ++n)
    {
        openAndClose (n);
        if (HasFailure())
            return;
    }

    juce::String problems;
    // Processes and threads need a while to end, so the comparison is repeated for up to 10 s. The
    // text of the last attempt is what a failure shows.
    pumpUntil ([&] { problems = Leftovers::now (seenBelow).beyond (baseline, 2); return problems.isEmpty(); }, 10000);
    EXPECT_EQ (problems, "");
    // Guards the check above, which would find no web view processes left if none had ever been
    // noted. Ten rounds with one helper each should give at least ten ids.
    EXPECT_GE (seenBelow.size(), 10u) << "the web view's processes were not seen";
}
