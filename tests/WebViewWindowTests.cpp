// The bridge in the real web view (helper process, WebKitGTK) under Xvfb, with
// the test page of fixtures/webview.

#include <gtest/gtest.h>

#include <juce_gui_extra/juce_gui_extra.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/resource.h>

#include "BrowserComponent.h"
#include "BrowserEventHub.h"
#include "BrowserValueTreeSynchroniser.h"
#include "LinuxWebViewBackend.h"
#include "XDisplay.h"
#include "fixtures/WebViewTestSupport.h"

using namespace corvane::BrowserIntegration;
using halvora::test::pumpFor;
using halvora::test::pumpUntil;

namespace
{
// Drives the bridge through a real page and judges it by what the page sends back. TestView
// records incoming messages in arrival order; a test sends the page an order, pumps the message
// loop until enough messages of one event type are there, then looks at their content. The
// LoadedPage tests share one loaded view, so the recording is emptied and the callback set again
// before each test. Tests that close the view, kill its helper or measure its cost build their
// own. The /proc functions find the helper by parentage and add up CPU time.
constexpr int loadTimeoutMs = 30000;
constexpr int replyTimeoutMs = 10000;

// The page lives in a folder whose name needs escaping in a URL.
juce::File pageCopy()
{
    // Copied once, on the first call; later calls return the same file, so tests can compare
    // against it and look for files beside its folder.
    static const juce::File page = [] {
        auto bundle = halvora::test::makeTestFolder (juce::String::fromUTF8 ("bundle #1?a%b c \xc3\xa4"));
        juce::File (HALVORA_WEBVIEW_FIXTURES).copyDirectoryTo (bundle);
        return bundle.getChildFile ("public").getChildFile ("index.html");
    }();
    return page;
}

// Wraps the members as the data of a "command" event: { "do", "flood" } becomes
// {"eventType":"command","data":{"do":"flood"}}.
juce::var command (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    return halvora::test::makeObject ({ { "eventType", "command" }, { "data", halvora::test::makeObject (members) } });
}

juce::String eventTypeOf (const juce::var& m) { return m["eventType"].toString(); }

// A browser component in a window on the desktop, recording what it receives.
struct TestView
{
    // With waitForPage false the constructor returns while the page may still be loading, which
    // lets a test send messages early.
    explicit TestView (bool waitForPage = true)
    {
        // Made before any window: it prepares the display (see LinuxWebViewBackend).
        browser = std::make_unique<BrowserComponent> (nullptr, pageCopy());
        // The callback is in place before the window is shown, so the page's "ready" is recorded
        // however soon it comes.
        listen();

        window.setSize (480, 360);
        window.setOpaque (true);
        browser->setBounds (window.getLocalBounds());
        window.addAndMakeVisible (*browser);
        window.addToDesktop (0);
        window.setVisible (true);

        if (waitForPage)
        {
            // Only an EXPECT works here, since a fatal gtest assertion cannot be used in a
            // constructor. A failed load is reported and the test body still runs.
            EXPECT_TRUE (waitFor ("ready", loadTimeoutMs)) << "the page did not load";
        }
    }

    ~TestView()
    {
        // Goes first because its callback writes to messages, which member destruction would free
        // before the browser. A test may have reset it already; a second reset does nothing.
        browser.reset();
        window.removeFromDesktop();
    }

    void listen()
    {
        browser->setOnMessageCallback ([this] (juce::var m) { messages.push_back (m); });
    }

    int count (const juce::String& type) const
    {
        return (int) std::count_if (messages.begin(), messages.end(),
                                    [&] (auto& m) { return eventTypeOf (m) == type; });
    }

    // Counts everything recorded since messages was last cleared, not just new arrivals. To wait
    // for one more message, pass the present count plus one.
    bool waitFor (const juce::String& type, int timeoutMs, int howMany = 1)
    {
        return pumpUntil ([&] { return count (type) >= howMany; }, timeoutMs);
    }

    std::vector<juce::var> ofType (const juce::String& type) const
    {
        std::vector<juce::var> result;
        for (auto& m : messages)
            if (eventTypeOf (m) == type)
                result.push_back (m);
        return result;
    }

    juce::Component window;
    std::unique_ptr<BrowserComponent> browser;
    std::vector<juce::var> messages;
};

// Text that shows a wrong number of escaping passes: decoded once too often, %2541 turns into %41
// and %41 into A, and form decoding would turn + into a space. Quotes, the backslash, a four-byte
// character and the line separator U+2028 test the script and JSON side.
const juce::String specialText = juce::String::fromUTF8 (
    "50% %41 %2541 + %2B & = ? # \" ' \\ / < > \t \xc3\xa4\xc3\xb6 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 end");

// /proc files report no size, which juce::File relies on.
juce::String procStat (int pid)
{
    // A process that has ended meanwhile gives an empty string, from which parentOf and
    // cpuSecondsOf both make zero.
    std::ifstream in ("/proc/" + std::to_string (pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    return juce::String (text.str());
}

std::vector<int> allProcesses()
{
    std::vector<int> pids;
    if (auto* dir = opendir ("/proc"))
    {
        // atoi gives 0 for entries such as "self" or "..", so the test for a positive number keeps
        // just the process folders.
        while (auto* entry = readdir (dir))
            if (const auto pid = std::atoi (entry->d_name); pid > 0)
                pids.push_back (pid);
        closedir (dir);
    }
    return pids;
}

int parentOf (int pid)
{
    juce::StringArray f;
    // The process name stands in parentheses and may itself hold spaces or a ")", so the split
    // starts after the last one. "42 (a (b) c) S 7 ..." leaves "S 7 ...", and f[1] is the parent,
    // 7.
    f.addTokens (procStat (pid).fromLastOccurrenceOf (")", false, false).trimStart(), " ", "");
    return f.size() > 1 ? f[1].getIntValue() : 0;
}

double cpuSecondsOf (int pid)
{
    juce::StringArray fields;
    fields.addTokens (procStat (pid)
                          .fromLastOccurrenceOf (")", false, false)
                          .trimStart(),
                      " ", "");
    // After the name: state ppid ... utime (12th) stime (13th), in clock ticks.
    if (fields.size() < 13)
        return 0.0;
    // Ticks become seconds: 150 user and 50 system ticks at 100 ticks per second give 2.0.
    return (fields[11].getLargeIntValue() + fields[12].getLargeIntValue()) / (double) sysconf (_SC_CLK_TCK);
}

bool descendsFrom (int pid, int root)
{
    // Starts at the parent, so root does not count as its own descendant. The limit of 32 steps
    // ends the walk even if processes come and go while the chain is being read.
    for (int p = parentOf (pid), depth = 0; p > 0 && depth < 32; p = parentOf (p), ++depth)
        if (p == root)
            return true;
    return false;
}

// CPU seconds of every running descendant of root, by process id.
std::map<int, double> descendantCpu (int root)
{
    std::map<int, double> result;
    for (const auto pid : allProcesses())
        if (descendsFrom (pid, root))
            result[pid] = cpuSecondsOf (pid);
    return result;
}

// CPU used between two snapshots by the processes of the second one.
double cpuBetween (const std::map<int, double>& before, const std::map<int, double>& after)
{
    double total = 0.0;
    for (auto& [pid, cpu] : after)
    {
        const auto found = before.find (pid);
        // A process that started after the first snapshot counts in full, and one that ended
        // before the second is left out. From {7: 1.0} to {7: 1.5, 9: 0.2} the result is 0.7.
        total += cpu - (found != before.end() ? found->second : 0.0);
    }
    return total;
}

// Direct children only, unlike descendantCpu. A child that has ended but was not waited for still
// has its /proc entry, so an empty result also means that the children were reaped.
std::vector<int> childProcesses()
{
    std::vector<int> result;
    for (const auto pid : allProcesses())
        if (parentOf (pid) == (int) getpid())
            result.push_back (pid);
    return result;
}

double selfCpuSeconds()
{
    rusage usage {};
    // RUSAGE_SELF covers all threads of this process but no children, so adding descendantCpu
    // figures counts nothing twice.
    getrusage (RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
}

// One view shared by the tests that only talk to a loaded page.
class LoadedPage : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { view = new TestView(); }
    static void TearDownTestSuite()
    {
        delete view;
        view = nullptr;
    }
    void SetUp() override
    {
        view->messages.clear();
        view->listen();
    }

    // The page answers every message it gets; this one confirms that all before it arrived.
    bool roundTrip()
    {
        // Counted before sending, so that replies to earlier messages cannot satisfy the wait.
        const auto before = view->count ("received");
        view->browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "ping" } }));
        return view->waitFor ("received", replyTimeoutMs, before + 1);
    }

    static TestView* view;
};

TestView* LoadedPage::view = nullptr;

TEST_F (LoadedPage, BothInboundChannelsDeliverSpecialCharactersIntact)
{
    const auto payload = halvora::test::makeObject ({ { "eventType", "viaWebMessage" }, { "data", halvora::test::makeObject ({ { "text", specialText } }) } });
    view->browser->sendMessageToPage (command ({ { "do", "post" }, { "message", payload } }));
    ASSERT_TRUE (view->waitFor ("viaWebMessage", replyTimeoutMs));
    EXPECT_EQ (view->ofType ("viaWebMessage")[0]["data"]["text"].toString(), specialText);

    const auto navigated = halvora::test::makeObject ({ { "eventType", "viaNavigation" }, { "data", halvora::test::makeObject ({ { "text", specialText } }) } });
    view->browser->sendMessageToPage (command ({ { "do", "navigate" }, { "message", navigated } }));
    ASSERT_TRUE (view->waitFor ("viaNavigation", replyTimeoutMs));
    EXPECT_EQ (view->ofType ("viaNavigation")[0]["data"]["text"].toString(), specialText);

    // A navigation message is cancelled: the page is still there and answers.
    EXPECT_TRUE (view->browser->isShowingOwnPage());
    EXPECT_TRUE (roundTrip());
}

TEST_F (LoadedPage, OutboundSpecialCharactersReachThePageUnchanged)
{
    view->browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "echo" }, { "data", specialText } }));
    ASSERT_TRUE (view->waitFor ("received", replyTimeoutMs));

    // The page puts the whole message it got into the data of its "received" reply, so the sent
    // text lies one level deeper, in echoed["data"].
    const auto echoed = view->ofType ("received")[0]["data"];
    EXPECT_EQ (echoed["eventType"].toString(), "echo");
    EXPECT_EQ (echoed["data"].toString(), specialText);
}

TEST_F (LoadedPage, PostedValuesOtherThanObjectsAndArraysArriveVoid)
{
    view->browser->sendMessageToPage (command ({ { "do", "postRaw" }, { "value", "just text" } }));
    view->browser->sendMessageToPage (command ({ { "do", "postRaw" }, { "value", 42 } }));
    juce::Array<juce::var> array { 1, "two" };
    view->browser->sendMessageToPage (command ({ { "do", "postRaw" }, { "value", array } }));
    // Void messages have no event type to wait for, so this waits for the total. The exact count
    // also requires that commands bring no replies of their own.
    ASSERT_TRUE (pumpUntil ([&] { return view->messages.size() >= 3; }, replyTimeoutMs));

    ASSERT_EQ (view->messages.size(), 3u);
    EXPECT_TRUE (view->messages[0].isVoid());
    EXPECT_TRUE (view->messages[1].isVoid());
    ASSERT_TRUE (view->messages[2].isArray());
    EXPECT_EQ (view->messages[2][1].toString(), "two");
}

TEST_F (LoadedPage, BurstOfTenAndAStreamTickArriveInOrder)
{
    // From here on the test follows the page through the hub's listeners and not through
    // view->messages.
    BrowserEventHub hub (*view->browser);
    std::vector<juce::var> received;
    hub.addEventListener ("received", [&] (juce::var data) { received.push_back (data); });

    juce::ValueTree tree ("STATE");
    BrowserValueTreeSynchroniser stream (tree, "PARAMETERS", &hub);
    // Without its timer the stream sends only when timerCallback is called by hand; a tick while
    // pumping could otherwise add messages to the expected eleven.
    stream.stopTimer();

    // Everything sent from inside one callback, as a request handler does.
    hub.addEventListener ("go", [&] (juce::var) {
        for (int i = 0; i < 10; ++i)
            hub.emitEvent ("burst", i);

        tree.setProperty ("value", 1, nullptr);
        // Sends the property change set just above, right behind the burst, so it has to be the
        // eleventh reply with exactly one change in it.
        stream.timerCallback();
    });
    view->browser->sendMessageToPage (command ({ { "do", "post" }, { "message", halvora::test::makeObject ({ { "eventType", "go" } }) } }));

    ASSERT_TRUE (pumpUntil ([&] { return received.size() >= 11; }, replyTimeoutMs)) << received.size();
    ASSERT_EQ (received.size(), 11u);
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ (received[(size_t) i]["eventType"].toString(), "burst");
        EXPECT_EQ ((int) received[(size_t) i]["data"], i);
    }
    EXPECT_EQ (received[10]["eventType"].toString(), "valueTreeStateChange");
    EXPECT_EQ (received[10]["data"]["treeId"].toString(), "PARAMETERS");
    EXPECT_EQ (received[10]["data"]["changes"].size(), 1);

    // The page is still alive and showing itself.
    received.clear();
    hub.emitEvent ("after", {});
    EXPECT_TRUE (pumpUntil ([&] { return received.size() == 1; }, replyTimeoutMs));
    EXPECT_TRUE (view->browser->isShowingOwnPage());
}

TEST_F (LoadedPage, NavigationsOutsideThePageFolderAreRefused)
{
    const auto outside = pageCopy().getParentDirectory().getSiblingFile ("outside").getChildFile ("secret.html");
    // The target has to exist, or a failed load could pass for a refusal.
    ASSERT_TRUE (outside.existsAsFile());

    for (auto url : { BrowserComponent::makeFileUrl (outside), juce::String ("https://example.invalid/"),
                      juce::String ("about:blank") })
    {
        view->messages.clear();
        view->browser->sendMessageToPage (command ({ { "do", "go" }, { "url", url } }));
        ASSERT_TRUE (view->waitFor ("stillHere", replyTimeoutMs)) << url;
        // The page reports its own address, which must still lead back to the copied file, escaped
        // folder name included.
        EXPECT_EQ (BrowserComponent::fileFromFileUrl (view->ofType ("stillHere")[0]["data"]), pageCopy()) << url;
        EXPECT_TRUE (view->browser->isShowingOwnPage());
    }

    // New windows open nothing.
    view->messages.clear();
    view->browser->sendMessageToPage (command ({ { "do", "openWindow" }, { "url", "https://example.invalid/" } }));
    ASSERT_TRUE (view->waitFor ("stillHere", replyTimeoutMs));
    EXPECT_TRUE (roundTrip());
}

TEST (WebViewWindow, MessageSentBeforeThePageLoadedArrivesAfterIt)
{
    TestView view (false);
    view.browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "early" }, { "data", 1 } }));
    view.browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "early" }, { "data", 2 } }));

    ASSERT_TRUE (view.waitFor ("received", loadTimeoutMs, 2));
    ASSERT_GE (view.messages.size(), 3u);
    // Positions matter here: "ready" comes first and the two early messages follow in the order
    // sent, so they were held back and not lost.
    EXPECT_EQ (eventTypeOf (view.messages[0]), "ready");
    EXPECT_EQ ((int) view.messages[1]["data"]["data"], 1);
    EXPECT_EQ ((int) view.messages[2]["data"]["data"], 2);
}

TEST (WebViewWindow, ClosingWhileThePageSendsReturnsWithinOneSecond)
{
    TestView view;
    // The helper is the only direct child, which is what lets the empty list further down prove
    // that it is gone.
    ASSERT_EQ (childProcesses().size(), 1u);

    view.browser->sendMessageToPage (command ({ { "do", "flood" } }));
    ASSERT_TRUE (view.waitFor ("flood", replyTimeoutMs, 200));

    // Keep the message thread busy for a while, so that events pile up.
    juce::Thread::sleep (200);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // Closing has to return in time although unhandled events are waiting.
    view.browser.reset();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_LT (elapsed, 1000.0);
    EXPECT_TRUE (childProcesses().empty()) << "the helper was not reaped";

    // Nothing of the closed view arrives afterwards.
    const auto before = view.messages.size();
    // The view object outlives its browser here, so a late callback would show up as an extra
    // message.
    pumpFor (100);
    EXPECT_EQ (view.messages.size(), before);
}

// With SIGPIPE at its default action, one unguarded write to the dead helper's pipe would end the
// whole test program, so getting through the sends is itself part of the check.
TEST (WebViewWindow, AHelperThatDiesTakesNothingWithIt)
{
    // A host need not ignore SIGPIPE; this test does not either.
    const auto previous = std::signal (SIGPIPE, SIG_DFL);

    TestView view;
    const auto helpers = childProcesses();
    ASSERT_EQ (helpers.size(), 1u);
    ::kill (helpers[0], SIGKILL);
    pumpFor (200);

    // Sending to a dead view neither raises SIGPIPE nor blocks.
    for (int i = 0; i < 100; ++i)
        view.browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "x" }, { "data", i } }));
    pumpFor (50);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    view.browser.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);
    // A killed child stays in /proc until its parent waits for it, so the view has to reap a
    // helper that it did not stop itself.
    EXPECT_TRUE (childProcesses().empty());
    std::signal (SIGPIPE, previous);
}

TEST (WebViewWindow, IdleViewCostsUnderTwoPercentOfOneCore)
{
    // The variable sets the length of each measured period; a longer one evens out chance peaks.
    // Without it each period lasts 3 seconds.
    const auto* env = std::getenv ("HALVORA_IDLE_SECONDS");
    const double seconds = env != nullptr ? std::atof (env) : 3.0;
    const auto me = (int) getpid();

    // CPU seconds of this process, and of its children (helper and WebKit's processes).
    const auto measure = [&] {
        const auto self0 = selfCpuSeconds();
        const auto children0 = descendantCpu (me);
        pumpFor ((int) (seconds * 1000), 100); // idle: no need to look often
        return std::pair { selfCpuSeconds() - self0, cpuBetween (children0, descendantCpu (me)) };
    };

    // The same window in both runs (a JUCE window has a cost of its own); first
    // without the view. No view has prepared the display yet, so do it here.
    prepareXDisplay();
    juce::Component window;
    window.setSize (480, 360);
    window.setOpaque (true);
    window.addToDesktop (0);
    window.setVisible (true);
    // Lets the cost of opening the window pass before the first measurement.
    pumpFor (300);

    const auto [withoutSelf, withoutChildren] = measure();
    const auto without = withoutSelf + withoutChildren;

    BrowserComponent browser (nullptr, pageCopy());
    bool ready = false;
    // Once true, ready stays true, whatever messages follow.
    browser.setOnMessageCallback ([&] (juce::var m) { ready = ready || eventTypeOf (m) == "ready"; });
    browser.setBounds (window.getLocalBounds());
    window.addAndMakeVisible (browser);
    ASSERT_TRUE (pumpUntil ([&] { return ready; }, loadTimeoutMs));
    pumpFor (1000); // let the page settle

    const auto [withSelf, withChildren] = measure();
    const auto with = withSelf + withChildren;
    window.removeChildComponent (&browser);

    // Only the added cost is judged, as a share of one core: 0.03 s without and 0.06 s with the
    // view over 3 s make 0.01, or 1 %. At 3 s the limit of 0.02 allows 0.06 s more.
    const auto extraShare = (with - without) / seconds;
    // The lower bound avoids a division by zero when the bare window used no measurable time. The
    // ratio is reported but not tested.
    const auto ratio = with / std::max (without, 1e-3);
    std::cout << "[ measure  ] CPU over " << seconds << " s: window without view " << without
              << " s; with idle view " << with << " s (this process " << withSelf << " s, helper and WebKit "
              << withChildren << " s, " << descendantCpu (me).size() << " processes); ratio " << ratio << "; the view costs " << extraShare * 100.0
              << " % of one core" << std::endl;
    RecordProperty ("cpu_ratio", juce::String (ratio, 3).toStdString());
    EXPECT_LT (extraShare, 0.02);
}
