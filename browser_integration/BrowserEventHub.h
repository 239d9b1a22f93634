#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "BrowserComponent.h"

namespace corvane::BrowserIntegration
{
struct StringHash
{
    std::size_t operator() (const juce::String& s) const noexcept { return (std::size_t) s.hash(); }
};

// Routes page messages {"eventType": name, "data": value} by name to listeners
// and sends events to the page. Message thread only.
class BrowserEventHub
{
public:
    // Becomes the component's message callback (replacing any earlier hub's).
    explicit BrowserEventHub (BrowserComponent& component);
    // Leaves the component alone; its callback then does nothing.
    ~BrowserEventHub();

    void addEventListener (juce::String eventName, std::function<void (juce::var)> listener);
    void dispatchEvent (juce::var message);
    void emitEvent (juce::String eventName, juce::var data);

private:
    void forwardBrowserMessage (juce::var message);

    std::unordered_map<juce::String, std::vector<std::function<void (juce::var)>>, StringHash> eventListeners;
    BrowserComponent& browserComponent;
    // Lets the callback left in the component notice that this hub has gone.
    std::shared_ptr<BrowserEventHub*> self;

    JUCE_DECLARE_NON_COPYABLE (BrowserEventHub)
};
}
