#pragma once

#include <string>

#include <juce_core/juce_core.h>

class HalvoraAudioProcessor;

// The model-loading job: loads one model file into the processor's model and
// swaps it in between a fade-out and a fade-in.
class UpdateEngineJob : public juce::ThreadPoolJob
{
public:
    UpdateEngineJob (HalvoraAudioProcessor* processor, std::string modelPath);
    ~UpdateEngineJob() override;

    JobStatus runJob() override;

    void waitForFadeOut();

private:
    void setModelLoading (bool loading);
    void loadAndPrepare();

    HalvoraAudioProcessor* processor;
    std::string modelPath;

    JUCE_DECLARE_NON_COPYABLE (UpdateEngineJob)
};
