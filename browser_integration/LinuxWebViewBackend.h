#pragma once

#include <atomic>
#include <cstdint>
#include <vector>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "WebViewBackend.h"

namespace corvane::BrowserIntegration
{
// The web view on Linux: a helper executable ("halvora-webview-host") that hosts
// a WebKitWebView in a GtkPlug, embedded here with an XEmbedComponent and spoken
// to over a socket. One I/O thread per view waits in poll and never waits for
// the message thread; destruction takes at most about half a second, killing
// the helper if it does not leave at once.
class LinuxWebViewBackend : public WebViewBackend,
                            private juce::AsyncUpdater
{
public:
    LinuxWebViewBackend();
    ~LinuxWebViewBackend() override;

    void attach (juce::Component& owner, WebViewBackendListener& listener) override;
    void goToURL (const juce::String& url) override;
    void ownerResized() override;
    void setPointerPassThrough (juce::Rectangle<int> area) override;

    // Where the helper is looked for: the file given here; else beside the
    // plug-in module (or the executable); else $HALVORA_WEBVIEW_HOST.
    static void setHelperExecutable (const juce::File& file);
    static juce::File findHelperExecutable();

private:
    void handleAsyncUpdate() override;
    void start();
    void ioThreadLoop();
    void send (std::uint8_t command, std::initializer_list<std::string> fields);
    void wake();
    void stopChild();
    void removeEmbedded();
    void applyPointerShape();

    juce::Component* owner = nullptr;
    WebViewBackendListener* listener = nullptr;
    std::unique_ptr<juce::Component> embedded;
    unsigned long plugWindow = 0; // the helper's X window inside `embedded`
    juce::Rectangle<int> pointerPassThrough; // in the owner's coordinates
    int shapeRetries = 0;

    int socketFd = -1;
    int wakePipe[2] { -1, -1 };
    int childPid = -1;
    std::thread ioThread;
    std::atomic<bool> stopping { false };
    std::atomic<bool> childGone { false };
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    std::mutex ioLock; // guards outgoing and incoming
    std::string outgoing;
    std::deque<std::pair<std::uint8_t, std::vector<std::string>>> incoming;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LinuxWebViewBackend)
};
}
