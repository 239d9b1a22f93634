#pragma once

#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "BrowserComponent.h"
#include "BrowserEventHub.h"
#include "BrowserIntegrationPluginClient.h"

class HalvoraAudioProcessor;
class ParameterManager;

// The plug-in window: the web view showing the page, with the page bridge
// (event hub and request client) behind it.
class HalvoraAudioProcessorEditor : public juce::AudioProcessorEditor,
                                    public juce::ValueTree::Listener
{
public:
    HalvoraAudioProcessorEditor (HalvoraAudioProcessor& owner, ParameterManager& manager);
    ~HalvoraAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeRedirected (juce::ValueTree& tree) override;

    void sendModelLoadingState (bool isLoading);

    static constexpr int defaultWidth = 690;
    static constexpr int defaultHeight = 750;
    static constexpr int minimumWidth = 345;
    static constexpr int minimumHeight = 375;
    static constexpr double aspectRatio = 0.92;

private:
    void rebuildPageBridge();
    void followResizeCorner();

    // The resize corner lies below the web view's window; the view lets the
    // pointer through wherever the corner is.
    struct CornerFollower : juce::ComponentListener
    {
        explicit CornerFollower (HalvoraAudioProcessorEditor& e) : editor (e) {}
        void componentMovedOrResized (juce::Component&, bool, bool) override { editor.followResizeCorner(); }
        void componentVisibilityChanged (juce::Component&) override { editor.followResizeCorner(); }
        HalvoraAudioProcessorEditor& editor;
    };

    ParameterManager& parameterManager;
    [[maybe_unused]] HalvoraAudioProcessor& audioProcessor;
    std::unique_ptr<BrowserIntegrationPluginClient> pluginClient;
    std::unique_ptr<corvane::BrowserIntegration::BrowserComponent> browserComponent;
    std::unique_ptr<corvane::BrowserIntegration::BrowserEventHub> eventHub;

    // Made on the message thread, so the weak reference exists before other
    // threads copy it into their posted calls.
    juce::Component::SafePointer<HalvoraAudioProcessorEditor> safeThis;

    CornerFollower cornerFollower { *this };
    juce::Component::SafePointer<juce::Component> followedCorner;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HalvoraAudioProcessorEditor)
};
