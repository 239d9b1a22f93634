// The bridge with a recording back-end in place of the web view: delivery of
// inbound messages, navigation policy, outbound URLs, the event hub and the
// state-change stream.

#include <gtest/gtest.h>

#include "BrowserComponent.h"
#include "BrowserEventHub.h"
#include "BrowserValueTreeSynchroniser.h"
#include "LinuxWebViewBackend.h"
#include "fixtures/RecordingWebViewBackend.h"
#include "fixtures/WebViewTestSupport.h"

using namespace corvane::BrowserIntegration;

namespace
{
// The space in the folder name means that every URL built from it needs escaping, as %20.
const juce::File pageFolder ("/opt/Halvora Test/halvora.vst3/Contents/Resources/public");
const juce::File page = pageFolder.getChildFile ("index.html");

juce::String encodeComponent (const juce::String& text)
{
    // As the page's encodeURIComponent does.
    return juce::URL::addEscapeChars (text, true, false).replace ("+", "%2B");
}

// A BrowserComponent on top of a recording back-end, with every delivered message collected in
// received. The callback captures this, so a Harness has to stay where it was built.
struct Harness
{
    // With false, the page load stays pending until the test calls finishLoading or failLoading.
    explicit Harness (bool finishLoadsAtOnce = true)
    {
        auto backend = std::make_unique<RecordingWebViewBackend> (finishLoadsAtOnce);
        // The raw pointer has to be taken before the move; afterwards the browser owns the
        // back-end.
        view = backend.get();
        browser = std::make_unique<BrowserComponent> (std::move (backend), page);
        browser->setOnMessageCallback ([this] (juce::var m) { received.push_back (m); });
    }

    // Not owned, and valid only as long as browser lives.
    RecordingWebViewBackend* view;
    std::unique_ptr<BrowserComponent> browser;
    std::vector<juce::var> received;
};

}

TEST (BrowserComponent, LoadsItsPageAsAProperFileUrl)
{
    // The path holds the characters that mean something in a URL, plus one outside ASCII.
    const juce::File odd (juce::String::fromUTF8 ("/tmp/a #b?c%d e \xc3\xa4/public/index.html"));
    // Left bare, # would start a fragment, ? a query and % an escape. The non-ASCII letter is
    // escaped byte by byte from its UTF-8 form, so it becomes two escapes.
    EXPECT_EQ (BrowserComponent::makeFileUrl (odd), "file:///tmp/a%20%23b%3Fc%25d%20e%20%C3%A4/public/index.html");
    EXPECT_EQ (BrowserComponent::fileFromFileUrl (BrowserComponent::makeFileUrl (odd)), odd);

    Harness h;
    ASSERT_GE (h.view->urls.size(), 1);
    // The constructor alone has to start the page load; the test never asks for it.
    EXPECT_EQ (h.view->urls[0], BrowserComponent::makeFileUrl (page));
    EXPECT_TRUE (h.browser->isShowingOwnPage());

    // Inside a plug-in bundle: Contents/<platform>/module -> Contents/Resources/public/index.html.
    const auto exe = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    EXPECT_EQ (BrowserComponent::getDefaultPageFile(),
               exe.getParentDirectory().getParentDirectory().getChildFile ("Resources/public/index.html"));
}

TEST (BrowserComponent, FileUrlsThatAreNotPlainLocalPathsNameNoFile)
{
    // In turn: another scheme, a foreign host, parent and current folder segments, a byte that is
    // not UTF-8, a null character, the message scheme and empty text. Each has to give the empty
    // File rather than a near match.
    for (auto url : { "https://example.com/index.html", "file://otherhost/tmp/x.html", "file:///tmp/a/../b.html",
                      "file:///tmp/./b.html", "file:///tmp/%FF.html", "file:///tmp/%00.html", "juce://x", "" })
        EXPECT_EQ (BrowserComponent::fileFromFileUrl (url), juce::File()) << url;

    // The query and the fragment are cut off before the path is read.
    EXPECT_EQ (BrowserComponent::fileFromFileUrl ("file:///tmp/p/index.html?x=1#top"), juce::File ("/tmp/p/index.html"));
    // The host name localhost counts as no host, unlike otherhost above.
    EXPECT_EQ (BrowserComponent::fileFromFileUrl ("file://localhost/tmp/p/index.html"), juce::File ("/tmp/p/index.html"));
}

TEST (BrowserComponent, WebMessagesAreDeliveredParsed)
{
    // Mixes characters of two, three and four UTF-8 bytes, so a conversion that handles only the
    // shorter ones fails.
    const auto astral = juce::String::fromUTF8 ("\xc3\xa4\xc3\xb6 \xe2\x82\xac \xf0\x9f\x98\x80");

    struct Case
    {
        const char* name;
        juce::String json;
        // Receives the delivered var. A fatal assertion inside a check leaves only that lambda,
        // not the whole test.
        std::function<void (const juce::var&)> check;
    };
    // Objects and arrays arrive parsed. A bare string, a bare number and broken text are still
    // delivered, but as a void var, so a listener has to expect void.
    const std::vector<Case> cases {
        { "object", R"({"eventType":"x","data":1})", [] (auto& v) {
             ASSERT_NE (v.getDynamicObject(), nullptr);
             EXPECT_EQ (v.getDynamicObject()->getProperties().size(), 2);
             EXPECT_EQ (v["eventType"].toString(), "x");
             EXPECT_EQ ((int) v["data"], 1);
         } },
        { "array", R"([1,"two",{"three":3}])", [] (auto& v) {
             ASSERT_TRUE (v.isArray());
             EXPECT_EQ (v.size(), 3);
             EXPECT_EQ ((int) v[2]["three"], 3);
         } },
        { "string", R"("just text")", [] (auto& v) { EXPECT_TRUE (v.isVoid()); } },
        { "number", "42", [] (auto& v) { EXPECT_TRUE (v.isVoid()); } },
        { "invalid", R"({"eventType": )", [] (auto& v) { EXPECT_TRUE (v.isVoid()); } },
        { "non-ASCII", "{\"eventType\":\"" + astral + "\",\"data\":[\"" + astral + "\"]}", [astral] (auto& v) {
             EXPECT_EQ (v["eventType"].toString(), astral);
             EXPECT_EQ (v["data"][0].toString(), astral);
         } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new Harness per case, so received starts out empty.
        Harness h;
        h.view->postWebMessage (c.json);
        // One message in gives one callback, even for text that could not be parsed.
        ASSERT_EQ (h.received.size(), 1u);
        c.check (h.received[0]);
        // The static parser and the delivery path have to agree on which texts are refused.
        EXPECT_TRUE (WebViewBrowserComponent::parseWebMessage (c.json).isVoid() == h.received[0].isVoid());
    }
}

TEST (BrowserComponent, TextTheJsonReaderCannotTakeIsRefused)
{
    // Gives the opening brackets and then as many closing ones, so nested (2) is [[]].
    const auto nested = [] (int levels) { return juce::String::repeatedString ("[", levels) + juce::String::repeatedString ("]", levels); };

    struct Case
    {
        const char* name;
        juce::String json;
        // True when the result is not void. Each accepted row is an object or an array, so void
        // can only mean refused.
        bool parses;
    };
    // The limits sit between neighbouring rows: 64 levels pass and 65 do not, 18 integer digits
    // pass and 19 do not, and a minus sign is not counted as a digit. Fractions may be longer, and
    // an exponent of eight digits passes while one of ten does not. Brackets and digits inside a
    // string count for nothing, and an escaped quote does not end the string. A million levels
    // would exhaust the stack of a reader that recursed before checking the depth.
    const Case cases[] {
        { "nesting within the limit", nested (64), true },
        { "nesting past the limit", nested (65), false },
        { "a million levels", nested (1000000), false },
        { "18-digit integer", R"({"a":123456789012345678})", true },
        { "19-digit integer", R"({"a":1234567890123456789})", false },
        { "negative 19-digit integer", R"({"a":-1234567890123456789})", false },
        { "long fraction", R"({"a":0.0099999997764825820000001})", true },
        { "negative number and exponent", R"({"a":-0.25,"b":1e-7,"c":-2E+3})", true },
        { "minus without a digit", R"({"a":-.2555555555555555555555})", false },
        { "minus before a space", R"({"a":- 1})", false },
        { "8-digit exponent", R"({"a":1e-00000005,"b":2.5E+12345678})", true },
        { "long exponent", R"({"a":1e4444444444})", false },
        { "long digits inside a string", R"({"a":"12345678901234567890123"})", true },
        { "brackets inside a string", "{\"a\":\"" + juce::String::repeatedString ("[", 100) + "\\\"\"}", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (! WebViewBrowserComponent::parseWebMessage (c.json).isVoid(), c.parses);
    }
}

TEST (BrowserComponent, WebMessagesAreDroppedWithoutCallbackOrOwnPage)
{
    // Without a callback, and in a component that does not override the channel.
    Harness h;
    // Replaces the callback that the Harness installed, so a message now has no receiver.
    h.browser->setOnMessageCallback (nullptr);
    h.view->postWebMessage (R"({"eventType":"x"})");
    EXPECT_TRUE (h.received.empty());

    auto backend = std::make_unique<RecordingWebViewBackend>();
    auto* plain = backend.get();
    // The base class on its own has no receiver either; this part passes if posting to it does no
    // harm.
    WebViewBrowserComponent base (std::move (backend));
    plain->postWebMessage (R"({"eventType":"x"})");

    // Another page of the same folder may be shown, but does not speak for the plug-in.
    Harness other;
    // Navigation and messaging follow different rules: a page in the same folder may load, but its
    // messages are ignored from then on.
    EXPECT_TRUE (other.view->navigate (BrowserComponent::makeFileUrl (pageFolder.getChildFile ("other.html"))));
    other.view->postWebMessage (R"({"eventType":"x"})");
    // The message URL is still cancelled on a foreign page, although nothing is delivered.
    EXPECT_FALSE (other.view->navigate ("juce://" + encodeComponent (R"({"eventType":"x"})")));
    EXPECT_TRUE (other.received.empty());
}

TEST (BrowserComponent, NavigationChannel)
{
    const auto init = juce::String (R"({"eventType":"Plugin::init"})");

    struct Case
    {
        juce::String url;
        // The expected return value of pageAboutToLoad: true lets the view go on loading, false
        // cancels.
        bool proceeds;
        bool delivered;
        // Left empty on a delivered row to say that the message must be void.
        juce::String eventType;
    };
    const std::vector<Case> cases {
        { "juce://" + encodeComponent (init), false, true, "Plugin::init" },
        { "juce://", false, true, {} }, // void message
        { "juce://" + encodeComponent (R"({"eventType":"a+b"})").replace ("%2B", "+"), false, true, "a b" },
        { "juce://" + encodeComponent (R"({"eventType":"a+b"})"), false, true, "a+b" },
        { "juce://" + encodeComponent (R"({"eventType":"50%41"})"), false, true, "50%41" },
        { "juce://%7B%22eventType%22%3A%22%FF%22%7D", false, false, {} }, // not UTF-8: dropped
        { "JUCE://" + encodeComponent (init), false, false, {} }, // not intercepted, and outside
        { BrowserComponent::makeFileUrl (page), true, false, {} },
        { BrowserComponent::makeFileUrl (page) + "#settings", true, false, {} },
        { BrowserComponent::makeFileUrl (pageFolder.getChildFile ("css/app.css")), true, false, {} },
        { BrowserComponent::makeFileUrl (pageFolder.getSiblingFile ("secret.html")), false, false, {} },
        { BrowserComponent::makeFileUrl (pageFolder) + "/../secret.html", false, false, {} },
        { "https://example.com/", false, false, {} },
        { "about:blank", false, false, {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.url);
        Harness h;
        // Called directly rather than through the view, so that the decision itself can be
        // compared.
        EXPECT_EQ (h.browser->pageAboutToLoad (c.url), c.proceeds);
        // Fatal, because the checks below read received[0].
        ASSERT_EQ (h.received.size(), c.delivered ? 1u : 0u);

        if (c.delivered && c.eventType.isEmpty())
        {
            EXPECT_TRUE (h.received[0].isVoid());
        }
        else if (c.delivered)
        {
            EXPECT_EQ (h.received[0]["eventType"].toString(), c.eventType);
        }
    }

    // Without a callback the message is dropped and the navigation cancelled all the same.
    Harness h;
    h.browser->setOnMessageCallback (nullptr);
    EXPECT_FALSE (h.browser->pageAboutToLoad ("juce://" + encodeComponent (init)));
}

TEST (BrowserComponent, OutboundUrlIsTheExactPageCall)
{
    Harness h;
    // Forgets the page load recorded during construction, so the call to the page is the only URL.
    h.view->clear();
    h.browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "x" }, { "data", "50% %41 \"q\"" } }));

    ASSERT_EQ (h.view->urls.size(), 1);
    // The browser decodes a javascript: URL once before running it, so each percent sign is sent
    // as %25. Without that, %41 would reach the page as the letter A. Spaces and quotes stay as
    // the JSON writer left them.
    EXPECT_EQ (h.view->urls[0], R"(javascript:receiveMessageFromJuce({"eventType": "x", "data": "50%25 %2541 \"q\""}))");

    // What the page's function gets after the browser's one decoding.
    ASSERT_EQ (h.view->messagesToPage().size(), 1);
    EXPECT_EQ (h.view->messagesToPage()[0]["data"].toString(), "50% %41 \"q\"");
}

TEST (BrowserComponent, MessagesBeforeThePageLoadedWaitAndKeepTheirOrder)
{
    // The load is left pending, so the messages that follow have to be queued.
    Harness h (false);
    for (int i = 0; i < 3; ++i)
        h.browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "early" }, { "data", i } }));

    // Only the page load has gone to the view; nothing replaced it.
    ASSERT_EQ (h.view->urls.size(), 1);
    // A javascript: URL sent now would take the place of the page that is still loading.
    EXPECT_EQ (h.view->urls[0], BrowserComponent::makeFileUrl (page));

    // A failed load sends nothing either.
    h.view->failLoading ("no such file");
    // The finish that follows a failure must not count as a loaded page, or the queue would be
    // sent to an error page.
    h.view->finishLoading();
    EXPECT_EQ (h.view->urls.size(), 1);

    // The queue outlives the failed load: message 3 joins messages 0 to 2, and all four go out
    // when this second load finishes.
    h.browser->loadIndexPage();
    h.browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "early" }, { "data", 3 } }));
    h.view->finishLoading();

    const auto sent = h.view->messagesToPage();
    // Fatal, so that the loop below does not read past the end.
    ASSERT_EQ (sent.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ ((int) sent[i]["data"], i);

    // Once loaded, messages go out at once.
    h.browser->sendMessageToPage (halvora::test::makeObject ({ { "eventType", "late" } }));
    // Four queued messages and this one make five, with no further load in between.
    EXPECT_EQ (h.view->messagesToPage().size(), 5);
}

TEST (BrowserComponent, NewWindowRequestsOpenNothing)
{
    Harness h;
    h.view->clear();
    h.view->requestNewWindow ("https://example.com/");
    h.view->requestClose();
    // Neither request may turn into a navigation of the existing view, so nothing is recorded
    // after the clear.
    EXPECT_TRUE (h.view->urls.isEmpty());
    EXPECT_TRUE (h.browser->isShowingOwnPage());
}

TEST (BrowserComponent, WithoutItsHelperTheViewStaysEmptyAndHarmless)
{
    // This setting is static and shared by the whole process, so it has to be in place before the
    // component is built.
    LinuxWebViewBackend::setHelperExecutable (juce::File ("/nonexistent/halvora-webview-host"));
    {
        // No recording back-end is passed here, unlike in the other tests.
        BrowserComponent browser (nullptr, page);
        browser.setBounds (0, 0, 200, 100);
        browser.sendMessageToPage (halvora::test::makeObject ({ { "eventType", "x" } }));
        // Sizing the view and sending to it have to be tolerated, but no page may be reported as
        // showing.
        EXPECT_FALSE (browser.isShowingOwnPage());
    }
    // Put back after the inner scope has destroyed the browser, so later tests do not inherit the
    // missing helper.
    LinuxWebViewBackend::setHelperExecutable (juce::File());
}

//==============================================================================
TEST (BrowserEventHub, DispatchesByExactEventName)
{
    Harness h;
    BrowserEventHub hub (*h.browser);
    // Pairs a listener's number with the data it was given, in the order of the calls.
    std::vector<std::pair<int, juce::var>> calls;
    hub.addEventListener ("Plugin::init", [&] (juce::var d) { calls.push_back ({ 1, d }); });
    hub.addEventListener ("Plugin::init", [&] (juce::var d) { calls.push_back ({ 2, d }); });
    hub.addEventListener ("5", [&] (juce::var d) { calls.push_back ({ 5, d }); });
    // Leaves only what dispatching itself might send, which the last check expects to be nothing.
    h.view->clear();

    struct Case
    {
        juce::String json;
        // The numbers of the listeners that have to run, in the order they were added.
        std::vector<int> listeners;
    };
    // Names match by case and in full. A numeric event type is compared by its text, so 5 finds
    // the listener "5". An object inside an array, a bare string and an object without an
    // eventType reach nobody.
    const std::vector<Case> cases {
        { R"({"eventType":"Plugin::init"})", { 1, 2 } },
        { R"({"eventType":"Plugin::init","data":{"uid":"u1"},"extra":true})", { 1, 2 } },
        { R"({"eventType":"plugin::init"})", {} },
        { R"({"eventType":"Plugin::unknown"})", {} },
        { R"({"eventType":5,"data":"five"})", { 5 } },
        { R"([{"eventType":"Plugin::init"}])", {} },
        { R"("Plugin::init")", {} },
        { R"({"data":1})", {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        calls.clear();
        h.view->postWebMessage (c.json);
        // Fatal, because the loop below indexes both lists together.
        ASSERT_EQ (calls.size(), c.listeners.size());
        for (size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ (calls[i].first, c.listeners[i]);

        // The expected data is read from the same text. If the member is missing, both sides are
        // void and give the same JSON.
        const auto message = juce::JSON::parse (c.json);
        for (auto& call : calls)
            EXPECT_EQ (juce::JSON::toString (call.second, true), juce::JSON::toString (message["data"], true));
    }

    // The plug-in never answers by itself.
    EXPECT_TRUE (h.view->urls.isEmpty());
}

TEST (BrowserEventHub, EmitsEventTypeThenData)
{
    Harness h;
    BrowserEventHub hub (*h.browser);
    h.view->clear();

    hub.emitEvent ("valueTreeStateChange", "text");
    // A void value must still produce the data member, written as null, instead of leaving it out.
    hub.emitEvent ("Plugin::u1", juce::var());

    ASSERT_EQ (h.view->scripts().size(), 2);
    // The whole text is compared, so the order of the two members counts as well as their values.
    EXPECT_EQ (h.view->scripts()[0], R"(receiveMessageFromJuce({"eventType": "valueTreeStateChange", "data": "text"}))");
    EXPECT_EQ (h.view->scripts()[1], R"(receiveMessageFromJuce({"eventType": "Plugin::u1", "data": null}))");
}

TEST (BrowserEventHub, ANewHubTakesOverAndAGoneHubIsHarmless)
{
    Harness h;
    int oldCalls = 0, newCalls = 0;

    auto oldHub = std::make_unique<BrowserEventHub> (*h.browser);
    oldHub->addEventListener ("e", [&] (juce::var) { ++oldCalls; });
    auto newHub = std::make_unique<BrowserEventHub> (*h.browser);
    newHub->addEventListener ("e", [&] (juce::var) { ++newCalls; });
    // The old hub goes after the new one has been set up, so its destructor must not take away the
    // callback that now belongs to the new hub.
    oldHub.reset();

    h.view->postWebMessage (R"({"eventType":"e"})");
    EXPECT_EQ (oldCalls, 0);
    EXPECT_EQ (newCalls, 1);

    // The callback left behind by a deleted hub does nothing.
    newHub.reset();
    h.view->postWebMessage (R"({"eventType":"e"})");
    // Still the one call from before; the message posted after the reset reached nobody.
    EXPECT_EQ (newCalls, 1);
}

//==============================================================================
namespace
{
// The tests address these children by position: 0 is p1, 1 is model_path and 2 is
// is_model_loading.
juce::ValueTree makeState()
{
    juce::ValueTree tree ("HalvoraValueTree");
    for (auto id : { "p1", "model_path", "is_model_loading" })
        tree.appendChild (juce::ValueTree ("PARAMX").setProperty ("id", id, nullptr).setProperty ("value", 0, nullptr), nullptr);
    return tree;
}

// The whole path from a tree change to the recorded message: tree, synchroniser, hub, browser,
// view.
struct Stream
{
    // By default the timer is stopped and a test calls timerCallback itself, so it decides where
    // one batch ends. With false, ticks arrive only while the test pumps the message loop.
    explicit Stream (bool ticksByHand = true) : hub (*h.browser), sync (tree, "PARAMETERS", &hub)
    {
        if (ticksByHand)
            sync.stopTimer();
        h.view->clear();
    }

    // Every batch sent so far: its "data".
    std::vector<juce::var> batches() const
    {
        std::vector<juce::var> result;
        for (auto& m : h.view->messagesToPage())
            if (m["eventType"].toString() == "valueTreeStateChange")
                result.push_back (m["data"]);
        return result;
    }

    // The first byte of a decoded record tells the kind of change: 1 for a property set, 2 for a
    // full sync, 5 for a moved child and 6 for a removed property. A record with no bytes gives
    // -1.
    static int kindOf (const juce::var& record)
    {
        juce::MemoryOutputStream bytes;
        juce::Base64::convertFromBase64 (bytes, record.toString());
        return bytes.getDataSize() > 0 ? (int) static_cast<const juce::uint8*> (bytes.getData())[0] : -1;
    }

    // The order of these members matters: the hub is built on the browser in h, and sync on both
    // tree and hub. They are destroyed in reverse, so sync goes first.
    Harness h;
    juce::ValueTree tree = makeState();
    BrowserEventHub hub;
    BrowserValueTreeSynchroniser sync;
};

// Plays the page's part: it decodes each record and applies it in the order sent. It has to return
// void because it uses a fatal assertion.
void applyAll (juce::ValueTree& target, const std::vector<juce::var>& batches)
{
    for (auto& batch : batches)
        for (auto& record : *batch["changes"].getArray())
        {
            juce::MemoryOutputStream bytes;
            ASSERT_TRUE (juce::Base64::convertFromBase64 (bytes, record.toString()));
            juce::ValueTreeSynchroniser::applyChange (target, bytes.getData(), bytes.getDataSize(), nullptr);
        }
}
}

TEST (BrowserValueTreeSynchroniser, NoChangeSendsNothing)
{
    Stream s;
    // Building the synchroniser must not queue a full sync by itself, and an empty period must not
    // send an empty batch.
    s.sync.timerCallback();
    s.sync.timerCallback();
    EXPECT_TRUE (s.h.view->urls.isEmpty());
}

TEST (BrowserValueTreeSynchroniser, ChangesOfOnePeriodGoInOneBatchInOrder)
{
    Stream s;
    s.tree.getChild (0).setProperty ("value", 0.25, nullptr);
    s.tree.getChild (1).setProperty ("value", "a.pt", nullptr);
    s.tree.getChild (2).setProperty ("value", true, nullptr);
    s.sync.timerCallback();

    const auto batches = s.batches();
    ASSERT_EQ (batches.size(), 1u);
    EXPECT_EQ (batches[0]["treeId"].toString(), "PARAMETERS");
    // One record for each of the three children, all from the one tick.
    ASSERT_EQ (batches[0]["changes"].size(), 3);
    for (auto& record : *batches[0]["changes"].getArray())
        EXPECT_EQ (Stream::kindOf (record), 1);

    // treeId is the first member of "data", "changes" the second.
    EXPECT_TRUE (s.h.view->scripts()[0].contains (R"("data": {"treeId": "PARAMETERS", "changes": [)"));

    // Nothing more until the next change.
    s.sync.timerCallback();
    // Sending empties the queue, so a second tick has nothing to repeat.
    EXPECT_EQ (s.batches().size(), 1u);
}

TEST (BrowserValueTreeSynchroniser, FullSyncAndChangeTravelTogetherAndRebuildTheTree)
{
    Stream s;
    // Only queued here. The snapshot has to show the tree as it is now: if it were taken at the
    // tick, replaying the move on top of it would swap children 1 and 2 back.
    s.sync.sendFullSyncCallback();
    s.tree.getChild (1).setProperty ("value", "b.pt", nullptr);
    s.tree.getChild (1).setProperty ("HOST_SETSTATE_REQUEST", 1, nullptr); // the reload signal
    s.tree.getChild (1).removeProperty ("HOST_SETSTATE_REQUEST", nullptr);
    s.tree.moveChild (1, 2, nullptr);
    s.sync.timerCallback();

    const auto batches = s.batches();
    ASSERT_EQ (batches.size(), 1u);
    const auto& changes = *batches[0]["changes"].getArray();
    // The full sync plus four changes: the value set, the signal set, the signal removed and the
    // child moved.
    ASSERT_EQ (changes.size(), 5);
    EXPECT_EQ (Stream::kindOf (changes[0]), 2);
    EXPECT_EQ (Stream::kindOf (changes[1]), 1);
    EXPECT_EQ (Stream::kindOf (changes[3]), 6);
    EXPECT_EQ (Stream::kindOf (changes[4]), 5);

    // A later batch of child changes, then the copy replays everything.
    s.tree.appendChild (juce::ValueTree ("PARAMX").setProperty ("id", "extra", nullptr), nullptr);
    s.tree.removeChild (0, nullptr);
    s.sync.timerCallback();

    // Starts without children, as the full sync at the head of the first batch supplies them.
    juce::ValueTree copy ("HalvoraValueTree");
    applyAll (copy, s.batches());
    EXPECT_TRUE (copy.isEquivalentTo (s.tree)) << copy.toXmlString() << s.tree.toXmlString();
}

TEST (BrowserValueTreeSynchroniser, RecordsAreStandardBase64WithPadding)
{
    Stream s;
    bool padded = false;
    // Each value is one character longer than the last, so the record sizes run through every
    // remainder of a division by three.
    for (auto value : { "a", "ab", "abc", "abcd" })
        s.tree.getChild (1).setProperty ("value", value, nullptr);
    s.sync.timerCallback();

    const auto batches = s.batches();
    ASSERT_EQ (batches.size(), 1u);
    for (auto& record : *batches[0]["changes"].getArray())
    {
        juce::MemoryOutputStream bytes;
        ASSERT_TRUE (juce::Base64::convertFromBase64 (bytes, record.toString()));
        // Encoding the bytes again must give the same text, which pins down both the alphabet and
        // the padding.
        EXPECT_EQ (juce::Base64::toBase64 (bytes.getData(), bytes.getDataSize()), record.toString());
        // Three bytes fill four characters exactly. A remainder of one byte ends in two equals
        // signs and a remainder of two in one, so 10 bytes end in "==".
        if (bytes.getDataSize() % 3 != 0)
        {
            EXPECT_TRUE (record.toString().endsWith ("="));
            padded = true;
        }
    }
    // Makes sure the padding check above ran at least once.
    EXPECT_TRUE (padded);
}

TEST (BrowserValueTreeSynchroniser, TimerSendsEverySixteenMilliseconds)
{
    // The timer the constructor started, left as it is.
    Stream s (false);
    EXPECT_TRUE (s.sync.isTimerRunning());
    EXPECT_EQ (s.sync.getTimerInterval(), 16);

    // One change goes out with the next tick, alone.
    s.tree.getChild (0).setProperty ("value", 1, nullptr);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (halvora::test::pumpUntil ([&] { return s.batches().size() == 1; }, 2000));
    // A bound on scheduling on a loaded machine, far below a slower timer's period.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 250.0);
    // Long enough for about three more ticks, none of which may send the change again.
    halvora::test::pumpFor (50);
    EXPECT_EQ (s.batches().size(), 1u);

    // A change every few milliseconds for half a second: batches keep coming,
    // each with the changes of one period, and none is lost.
    int changes = 0;
    const auto end = juce::Time::getMillisecondCounterHiRes() + 500.0;
    while (juce::Time::getMillisecondCounterHiRes() < end)
    {
        // Every value differs from the one before, since setting an equal value would notify
        // nobody and the count would be off.
        s.tree.getChild (0).setProperty ("value", 100 + changes++, nullptr);
        halvora::test::pumpFor (4, 1);
    }
    // Gives the last changes time to go out before counting.
    halvora::test::pumpFor (50);
    const auto batches = s.batches();
    int records = 0;
    // Batch 0 is the single change from the first half of the test, so counting starts at 1.
    for (size_t i = 1; i < batches.size(); ++i)
        records += batches[i]["changes"].size();
    EXPECT_EQ (records, changes);
    // Far fewer than 500 / 16, about 31, to leave room for a busy machine.
    EXPECT_GE (batches.size(), 1u + 8u) << "about 31 ticks in 500 ms";
}

TEST (BrowserValueTreeSynchroniser, DestroyedStreamNoLongerListens)
{
    Harness h;
    BrowserEventHub hub (*h.browser);
    auto tree = makeState();
    {
        BrowserValueTreeSynchroniser sync (tree, "PARAMETERS", &hub);
        // Still queued when the scope ends, because no message loop has run; it must not be sent
        // afterwards.
        tree.getChild (0).setProperty ("value", 1, nullptr);
    }
    // No listener left on the tree: a change now touches nothing.
    tree.getChild (0).setProperty ("value", 2, nullptr);
    // Longer than two timer periods, so a timer that was still running would show.
    halvora::test::pumpFor (40);
    EXPECT_TRUE (h.view->messagesToPage().isEmpty());
}
