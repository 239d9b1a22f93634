/*
 * Sits between the web view's single message callback and any number of named listeners. A page
 * message passes from the callback through dispatchEvent to the listeners registered under its
 * event type; emitEvent wraps outgoing data in the same two-property form. Messages that are no
 * object, lack a type or have no listener are dropped silently.
 */
#include "BrowserEventHub.h"

namespace corvane::BrowserIntegration
{
BrowserEventHub::BrowserEventHub (BrowserComponent& component)
    : browserComponent (component),
      self (std::make_shared<BrowserEventHub*> (this))
{
    std::weak_ptr<BrowserEventHub*> weakSelf = self;

    browserComponent.setOnMessageCallback ([weakSelf] (juce::var message) {
        if (auto hub = weakSelf.lock())
            (*hub)->forwardBrowserMessage (std::move (message));
    });
}

BrowserEventHub::~BrowserEventHub() = default;

void BrowserEventHub::forwardBrowserMessage (juce::var message)
{
    dispatchEvent (std::move (message));
}

void BrowserEventHub::addEventListener (juce::String eventName, std::function<void (juce::var)> listener)
{
    if (listener)
        eventListeners[eventName].push_back (std::move (listener));
}

void BrowserEventHub::dispatchEvent (juce::var message)
{
    auto* object = message.getDynamicObject();

    if (object == nullptr || ! object->hasProperty ("eventType"))
        return;

    const auto found = eventListeners.find (object->getProperty ("eventType").toString());

    if (found == eventListeners.end())
        return;

    // Listeners run in the order they were added; a missing "data" property reaches them as a void
    // var.
    for (auto& listener : found->second)
        listener (object->getProperty ("data"));
}

void BrowserEventHub::emitEvent (juce::String eventName, juce::var data)
{
    auto* object = new juce::DynamicObject();
    // The var takes shared ownership of the new object, so no delete is needed.
    juce::var message (object);
    object->setProperty ("eventType", eventName);
    object->setProperty ("data", std::move (data));
    browserComponent.sendMessageToPage (std::move (message));
}
}
