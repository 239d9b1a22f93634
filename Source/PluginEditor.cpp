#include "PluginEditor.h"

#include <utility>

#include "Constants.h"
#include "PluginProcessor.h"

using corvane::BrowserIntegration::BrowserComponent;
using corvane::BrowserIntegration::BrowserEventHub;

HalvoraAudioProcessorEditor::HalvoraAudioProcessorEditor (HalvoraAudioProcessor& owner, ParameterManager& manager)
    : juce::AudioProcessorEditor (owner),
      parameterManager (manager),
      audioProcessor (owner),
      safeThis (this)
{
    browserComponent = std::make_unique<BrowserComponent>();
    eventHub = std::make_unique<BrowserEventHub> (*browserComponent);
    {
        // The client's synchroniser starts listening to the tree. The tree's
        // listener list changes only under hiddenParameterLock, which the
        // model-loading thread holds while its changes walk that list.
        const juce::ScopedLock sl (parameterManager.hiddenParameterLock);
        pluginClient = std::make_unique<BrowserIntegrationPluginClient> (*eventHub, parameterManager, "Plugin");
    }
    pluginClient->registerHandlers();

    addAndMakeVisible (*browserComponent);

    {
        // As for the client: a listener-list change.
        const juce::ScopedLock sl (parameterManager.hiddenParameterLock);
        parameterManager.state.addListener (this);
    }

    getConstrainer()->setMinimumSize (minimumWidth, minimumHeight);
    getConstrainer()->setFixedAspectRatio (aspectRatio);

    setSize (defaultWidth, defaultHeight);
    setResizable (true, true);
    followResizeCorner();
}

HalvoraAudioProcessorEditor::~HalvoraAudioProcessorEditor()
{
    if (followedCorner != nullptr)
        followedCorner->removeComponentListener (&cornerFollower);

    {
        // Listener-list changes, as in the constructor.
        const juce::ScopedLock sl (parameterManager.hiddenParameterLock);
        parameterManager.state.removeListener (this);
    }

    // Nothing may reach the hub once it is gone.
    browserComponent->setOnMessageCallback (nullptr);
    eventHub.reset();
    browserComponent.reset();

    const juce::ScopedLock sl (parameterManager.hiddenParameterLock);
    pluginClient.reset();
}

void HalvoraAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
}

void HalvoraAudioProcessorEditor::resized()
{
    if (browserComponent != nullptr)
        browserComponent->setBounds (getBounds());

    followResizeCorner();
}

void HalvoraAudioProcessorEditor::followResizeCorner()
{
    juce::Component* corner = nullptr;
    for (auto* child : getChildren())
        if (dynamic_cast<juce::ResizableCornerComponent*> (child) != nullptr)
            corner = child;

    if (corner != followedCorner.getComponent())
    {
        if (followedCorner != nullptr)
            followedCorner->removeComponentListener (&cornerFollower);
        followedCorner = corner;
        if (corner != nullptr)
            corner->addComponentListener (&cornerFollower);
    }

    if (browserComponent == nullptr)
        return;

    const auto area = corner != nullptr && corner->isVisible()
                          ? browserComponent->getLocalArea (this, corner->getBounds())
                          : juce::Rectangle<int>();
    browserComponent->setPointerPassThroughArea (area);
}

void HalvoraAudioProcessorEditor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier&)
{
    if (tree.getProperty ("id", "invalid").toString() != IS_MODEL_LOADING)
        return;

    const auto value = tree.getProperty ("value", "invalid");
    if (! value.isBool())
        return;

    // Runs on whichever thread changed the tree; the page belongs to the message thread.
    juce::MessageManager::callAsync ([editor = safeThis, isLoading = (bool) value] {
        if (editor != nullptr)
            editor->sendModelLoadingState (isLoading);
    });
}

void HalvoraAudioProcessorEditor::sendModelLoadingState (bool isLoading)
{
    eventHub->emitEvent (IS_MODEL_LOADING, juce::var (isLoading));
}

void HalvoraAudioProcessorEditor::valueTreeRedirected (juce::ValueTree&)
{
    // A host may restore its state off the message thread while holding the
    // state's locks; the rebuild then waits for the message thread instead.
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        rebuildPageBridge();
        return;
    }

    juce::MessageManager::callAsync ([editor = safeThis] {
        if (editor != nullptr)
            editor->rebuildPageBridge();
    });
}

void HalvoraAudioProcessorEditor::rebuildPageBridge()
{
    // The new hub takes over the component's callback before the old one goes.
    auto oldHub = std::exchange (eventHub, std::make_unique<BrowserEventHub> (*browserComponent));
    oldHub.reset();

    {
        // The old synchroniser stops listening and the new one starts: listener-list changes.
        const juce::ScopedLock sl (parameterManager.hiddenParameterLock);
        auto oldClient = std::exchange (pluginClient,
                                        std::make_unique<BrowserIntegrationPluginClient> (*eventHub, parameterManager, "Plugin"));
        oldClient.reset();
    }

    pluginClient->registerHandlers();
}
