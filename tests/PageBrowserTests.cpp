/*
 * Checks the page's request to open a URL, from the URL filter down to the child process that gets
 * started. One test sends a table of URLs through openBrowser with a lambda as launcher, so no
 * process is started. The others change PATH, run launchSystemBrowser itself and look at what a
 * stub xdg-open recorded, at the reported result and at unreaped children in /proc. PATH and the
 * set of children belong to the whole process, so these tests must not run at the same time inside
 * one process.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BrowserUrl.h"
#include "PageRequests.h"
#include "fixtures/PageTestSupport.h"

using namespace halvora::test;

using namespace corvane::BrowserIntegration;

namespace
{
juce::var browserRequest (const juce::String& url)
{
    return requestData ({ { "url", url }, { "uid", "b1" } });
}

// Children of this process that have exited and not been reaped.
int zombieChildren()
{
    int zombies = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        // Directories that are not processes, and processes that vanish during the scan, give an
        // empty string here. The command name may hold spaces or parentheses, so the text is cut
        // after the last one: "12 (a) b) Z 7 ..." leaves "Z 7 ...", with the state in field 0 and
        // the parent pid in field 1.
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // pid (comm) state ppid ...
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
        // The size check skips the empty results. Comparing the parent pid leaves out zombies that
        // belong to other processes on the machine.
        if (fields.size() > 1 && fields[0] == "Z" && fields[1].getIntValue() == (int) ::getpid())
            ++zombies;
    }
    return zombies;
}

// Puts a stub `xdg-open` first on PATH; it records its argument count and arguments.
class StubOpener
{
public:
    // The body runs after both records are written, so a test can let the opener fail or sleep and
    // still read the arguments it got.
    explicit StubOpener (const juce::String& body)
    {
        // printf '%s' adds no newline, so the recorded files can be compared with the expected
        // text exactly.
        const auto script = scratch.write ("bin/xdg-open",
                                           "#!/bin/sh\n"
                                           "printf '%s' \"$#\" > '"
                                               + argcFile().getFullPathName() + "'\n"
                                                                                "printf '%s' \"$1\" > '"
                                               + argFile().getFullPathName() + "'\n"
                                               + body + "\n");
        ::chmod (script.getFullPathName().toRawUTF8(), 0755);
        const char* path = std::getenv ("PATH");
        // Copied at once, because the setenv below may invalidate the pointer from getenv. The old
        // value stays on the end of the new PATH so that the stub's body still finds commands such
        // as sleep.
        savedPath = path != nullptr ? path : "";
        ::setenv ("PATH", (scratch.file ("bin").getFullPathName() + ":" + savedPath).toRawUTF8(), 1);
    }

    // The destructor body runs before the members are destroyed, so PATH stops naming the scratch
    // folder while scratch still exists.
    ~StubOpener() { ::setenv ("PATH", savedPath.toRawUTF8(), 1); }

    juce::File argcFile() const { return scratch.file ("argc"); }
    juce::File argFile() const { return scratch.file ("arg1"); }
    // Only names a path. The file is there only if something creates it, which is how a test sees
    // that injected text was run.
    juce::File marker (const juce::String& name) const { return scratch.file (name); }

private:
    ScratchFolder scratch;
    juce::String savedPath;
};
} // namespace

TEST (PageOpenBrowser, UrlTable)
{
    struct Case
    {
        juce::String url;
        bool accepted;
    };
    // Accepted rows have http or https in either letter case, a host, and a numeric port if there
    // is one. Quotes, whitespace, backslashes, angle brackets, raw non-ASCII text and a percent
    // sign without two hex digits are refused. Characters such as ";", "&" and "(" are accepted
    // although a shell gives them a meaning, so the launcher has to pass them on as plain data.
    const Case cases[] = {
        { "http://example.com", true },
        { "https://example.com/", true },
        { "https://example.com/path/page.html?q=1&r=a%20b#frag", true },
        { "HTTPS://Example.COM:8443/x", true },
        { "https://user@example.com/a(b)*c,d;e=f!g~h", true },
        { "http://[::1]:8080/", true },
        { "http://127.0.0.1/", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "data:text/html,<b>hi</b>", false },
        { "data:text/html;base64,PGI+aGk8L2I+", false },
        { "/usr/bin/xterm", false },
        { "example.com", false },
        { "//example.com/x", false },
        { "ftp://example.com/", false },
        { "http://", false },
        { "http:///path", false },
        { "https://@/", false },
        { "http://host:port/", false },
        { "http://[::1/", false },
        { "https://example.com/\"; touch /tmp/x; \"", false },
        { "https://example.com/'x'", false },
        { "https://example.com/$(touch /tmp/x)", false },
        { "https://example.com/`touch /tmp/x`", false },
        { "https://exa mple.com/", false },
        { "https://example.com/a b", false },
        { "https://example.com/a\nb", false },
        { "https://example.com/a\tb", false },
        { "https://example.com/a\\b", false },
        { "https://example.com/<x>", false },
        { "https://example.com/%zz", false },
        { "https://example.com/%4", false },
        { juce::String::fromUTF8 ("https://b\xc3\xbc"
                                  "cher.example/"),
          false },
        { "", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.url.toStdString());
        // Fresh for each row, so a launch from an earlier row cannot count for this one.
        juce::StringArray launched;
        const auto answer = openBrowser (browserRequest (c.url), [&launched] (const juce::String& url) {
            launched.add (url);
            return true;
        });
        EXPECT_EQ (isAcceptableBrowserUrl (c.url), c.accepted);
        if (c.accepted)
        {
            EXPECT_EQ (answer, "Opened system browser succesfully");
            // Comparing with a one-element array checks the text and the number of calls together.
            EXPECT_EQ (launched, juce::StringArray (c.url)) << "passed on unchanged, once";
        }
        else
        {
            EXPECT_EQ (answer, "Failed to open system browser");
            EXPECT_TRUE (launched.isEmpty());
        }
    }

    // The same failure answer covers a launcher that returns false, a request without properties
    // and a missing launcher.
    EXPECT_EQ (openBrowser (browserRequest ("https://example.com/"), [] (const juce::String&) { return false; }),
               "Failed to open system browser");
    EXPECT_EQ (openBrowser (juce::var(), [] (const juce::String&) { return true; }), "Failed to open system browser");
    EXPECT_EQ (openBrowser (browserRequest ("https://example.com/"), nullptr), "Failed to open system browser");
}

TEST (PageOpenBrowser, RealLauncherRunsNoShell)
{
    StubOpener stub ("exit 0");

    // An accepted URL reaches the opener's argv unchanged.
    const juce::String url ("https://example.com/a/b?c=d&e=f;g#h(i)*j!k,l~m%20n");
    EXPECT_EQ (openBrowser (browserRequest (url), launchSystemBrowser), "Opened system browser succesfully");
    // An argument count of 1 shows that nothing split the URL, even at ";" or "&".
    EXPECT_EQ (stub.argcFile().loadFileAsString(), "1");
    EXPECT_EQ (stub.argFile().loadFileAsString(), url);

    // Text a shell would act on is only ever data (validation would refuse it; the launcher must not care).
    const auto hostile = "https://example.com/$(touch '" + stub.marker ("m1").getFullPathName() + "')`touch "
                         + stub.marker ("m2").getFullPathName() + "`\"; touch " + stub.marker ("m3").getFullPathName()
                         + "; \" && touch " + stub.marker ("m4").getFullPathName();
    EXPECT_TRUE (launchSystemBrowser (hostile));
    EXPECT_EQ (stub.argcFile().loadFileAsString(), "1");
    EXPECT_EQ (stub.argFile().loadFileAsString(), hostile);
    // Each marker belongs to one way of breaking out: m1 to $( ), m2 to backticks, m3 to a closing
    // quote with a semicolon, m4 to "&&".
    for (const auto* name : { "m1", "m2", "m3", "m4" })
        EXPECT_FALSE (stub.marker (name).exists()) << name;

    EXPECT_EQ (zombieChildren(), 0);
}

TEST (PageOpenBrowser, RealLauncherReportsFailures)
{
    {
        StubOpener stub ("exit 4");
        EXPECT_EQ (openBrowser (browserRequest ("https://example.com/"), launchSystemBrowser), "Failed to open system browser");
        // Proves that the stub ran, so the failure comes from its exit status 4 and not from a
        // missing opener.
        EXPECT_EQ (stub.argFile().loadFileAsString(), "https://example.com/");
    }
    {
        // With PATH reduced to this empty folder, no xdg-open can be found.
        ScratchFolder emptyBin;
        const char* path = std::getenv ("PATH");
        const juce::String saved (path != nullptr ? path : "");
        ::setenv ("PATH", emptyBin.get().getFullPathName().toRawUTF8(), 1);
        // EXPECT rather than ASSERT, because a fatal failure would return before PATH is put back.
        EXPECT_FALSE (launchSystemBrowser ("https://example.com/"));
        ::setenv ("PATH", saved.toRawUTF8(), 1);
    }
    EXPECT_EQ (zombieChildren(), 0);
}

TEST (PageOpenBrowser, SlowOpenerDoesNotHoldTheCallerAndIsReaped)
{
    StubOpener stub ("sleep 2");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE (launchSystemBrowser ("https://example.com/"));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The launcher may wait a while for an early exit status, but must return before the stub's
    // two seconds are over.
    EXPECT_LT (waited, std::chrono::milliseconds (1800));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    // Until the stub exits there is no zombie to find, so a count of 0 proves nothing at first.
    // The loop therefore runs to at least 2300 ms after the start, past the exit at about 2000 ms,
    // and then on until the count is 0.
    while (zombieChildren() > 0 || std::chrono::steady_clock::now() < start + std::chrono::milliseconds (2300))
    {
        // Ends the test after five seconds, so a child that is never reaped cannot keep the loop
        // going forever.
        ASSERT_LT (std::chrono::steady_clock::now(), deadline) << "the opener was never reaped";
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    EXPECT_EQ (zombieChildren(), 0);
}
