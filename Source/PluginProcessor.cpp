#include "PluginProcessor.h"

#include <cmath>

#include "Constants.h"
#include "PathConfinement.h"
#include "PluginEditor.h"
#include "StateBlob.h"

namespace
{
constexpr int queueRequestedSize = 96000;

int drawInstanceId()
{
    juce::Random random;
    random.setSeedRandomly();
    return instanceIdFromDraw (random.nextInt());
}
} // namespace

HalvoraAudioProcessor::HalvoraAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, juce::Identifier ("HalvoraValueTree"), createParameterLayout())
{
    parameters.addHiddenParameter (PLUGIN_VERSION, juce::var ("1.2.1"));
    parameters.addHiddenParameter (SDK_VERSION, juce::var ("0.2.3"));
    parameters.addHiddenParameter (INSTANCE_ID, juce::var (0));
    parameters.addHiddenParameter (MODEL_ID, juce::var (0));
    parameters.addHiddenParameter (PRESET_ID, juce::var (0));
    parameters.addHiddenParameter (MODEL_PATH, juce::var (juce::String()));
    parameters.addHiddenParameter (IS_MODEL_LOADING, juce::var (false));

    parameters.setHiddenParameter (INSTANCE_ID, juce::var (drawInstanceId()));

    createDataDirectories();

    const auto logPath = APP_DATA_FOLDER.getFullPathName() + "/halvora.log";
    juce::File (logPath).create();
    logger = std::make_unique<juce::FileLogger> (juce::File (logPath), "Halvora Error Log", 128 * 1024);

    wetGainValue = parameters.getRawParameterValue (WET_GAIN);
    dryGainValue = parameters.getRawParameterValue (DRY_GAIN);
    inputGainValue = parameters.getRawParameterValue (INPUT_GAIN);
    outputGainValue = parameters.getRawParameterValue (OUTPUT_GAIN);
    p1Value = parameters.getRawParameterValue (P1);
    p2Value = parameters.getRawParameterValue (P2);
    p3Value = parameters.getRawParameterValue (P3);
    p4Value = parameters.getRawParameterValue (P4);

    dryDelayLines[0].reset (new FractionalDelayLine());
    dryDelayLines[1].reset (new FractionalDelayLine());

    const auto numChannels = (size_t) getTotalNumOutputChannels();
    for (auto* queues : { &inputQueues, &outputQueues, &dryQueues })
    {
        queues->resize (numChannels);
        for (auto& queue : *queues)
            queue = std::make_unique<LockFreeQueue> (queueRequestedSize);
    }
    parameterQueues.resize (4);
    for (auto& queue : parameterQueues)
        queue = std::make_unique<LockFreeQueue> (queueRequestedSize);

    torchModel = std::make_unique<TorchModel>();

    highPassFilters.reserve (numChannels);
    for (size_t i = 0; i < numChannels; ++i)
    {
        juce::IIRFilter filter;
        filter.setCoefficients (juce::IIRCoefficients::makeHighPass (48000.0, 10.0, 10.0));
        highPassFilters.push_back (filter);
    }

    parameters.state.addListener (this);
    for (auto* id : { &WET_GAIN, &DRY_GAIN, &INPUT_GAIN, &OUTPUT_GAIN, &P1, &P2, &P3, &P4 })
        parameters.addParameterListener (*id, this);

    updateEnginePool = std::make_unique<juce::ThreadPool> (1);
    backgroundProcessPool = std::make_unique<juce::ThreadPool> (1);

    queueLock = std::make_unique<juce::SpinLock>();
}

HalvoraAudioProcessor::~HalvoraAudioProcessor()
{
    // The pool destructor gives up on a job after 5 s and kills its thread while
    // the job may still use the model, queues and locks. Wait for the jobs here,
    // without a time limit and holding no lock a job takes.
    backgroundProcessPool->removeAllJobs (true, -1);
    updateEnginePool->removeAllJobs (true, -1);
    backgroundProcessPool.reset();
    updateEnginePool.reset();

    for (auto* id : { &WET_GAIN, &DRY_GAIN, &INPUT_GAIN, &OUTPUT_GAIN, &P1, &P2, &P3, &P4 })
        parameters.removeParameterListener (*id, this);

    const juce::ScopedLock sl (parameters.hiddenParameterLock);
    parameters.state.removeListener (this);
}

const juce::String HalvoraAudioProcessor::getName() const { return "halvora"; }
double HalvoraAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool HalvoraAudioProcessor::acceptsMidi() const { return false; }
bool HalvoraAudioProcessor::producesMidi() const { return false; }
bool HalvoraAudioProcessor::isMidiEffect() const { return false; }
bool HalvoraAudioProcessor::hasEditor() const { return true; }
int HalvoraAudioProcessor::getNumPrograms() { return 1; }
int HalvoraAudioProcessor::getCurrentProgram() { return 0; }
void HalvoraAudioProcessor::setCurrentProgram (int) {}
const juce::String HalvoraAudioProcessor::getProgramName (int) { return {}; }
void HalvoraAudioProcessor::changeProgramName (int, const juce::String&) {}

juce::AudioProcessorEditor* HalvoraAudioProcessor::createEditor()
{
    return new HalvoraAudioProcessorEditor (*this, parameters);
}

juce::AudioProcessorValueTreeState::ParameterLayout HalvoraAudioProcessor::createParameterLayout()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> params;

    auto add = [&params] (const juce::String& id, float start, float end, float defaultValue)
    {
        params.push_back (std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { id, 1 }, id, juce::NormalisableRange<float> (start, end, 0.01f, 1.0f), defaultValue));
    };

    add (P1, 0.0f, 1.0f, 0.5f);
    add (P2, 0.0f, 1.0f, 0.5f);
    add (P3, 0.0f, 1.0f, 0.5f);
    add (P4, 0.0f, 1.0f, 0.5f);
    add (WET_GAIN, 0.0f, 1.0f, 1.0f);
    add (DRY_GAIN, 0.0f, 1.0f, 0.5f);
    add (OUTPUT_GAIN, -30.0f, 30.0f, 0.0f);
    add (INPUT_GAIN, -30.0f, 30.0f, 0.0f);

    return { params.begin(), params.end() };
}

void HalvoraAudioProcessor::createDataDirectories()
{
    const juce::File models (APP_DATA_FOLDER.getFullPathName() + "/models");
    const juce::File presets (APP_DATA_FOLDER.getFullPathName() + "/presets");

    if (! models.exists())
        models.createDirectory();
    if (! presets.exists())
        presets.createDirectory();
}

std::unique_ptr<juce::FileLogger>& HalvoraAudioProcessor::getLogger() { return logger; }
std::unique_ptr<TorchModel>& HalvoraAudioProcessor::getTorchModel() { return torchModel; }
void HalvoraAudioProcessor::setDryDelaySamples (int samples) { dryDelaySamples.store (samples); }

//==============================================================================
// Audio path

bool HalvoraAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == out;
}

void HalvoraAudioProcessor::prepareToPlay (double, int) {}
void HalvoraAudioProcessor::releaseResources() {}

void HalvoraAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

void HalvoraAudioProcessor::resetQueues() {}
void HalvoraAudioProcessor::warmUpModel (double, int, double) {}

//==============================================================================
// State and jobs

void HalvoraAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree copy;
    {
        const juce::ScopedLock sl (parameters.hiddenParameterLock);
        copy = parameters.copyState();
    }

    if (auto xml = copy.createXml())
        copyXmlToBinary (*xml, destData);
}

void HalvoraAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    try
    {
        juce::ValueTree current;
        {
            const juce::ScopedLock sl (parameters.hiddenParameterLock);
            current = parameters.state.createCopy();
        }

        auto restored = readStateBlob (data, sizeInBytes, current);
        if (! restored.isValid())
            return;

        const juce::ScopedLock sl (parameters.hiddenParameterLock);

        for (auto child : restored)
        {
            const auto id = child.getProperty ("id").toString();

            // The loading flag describes this instance, not the saved one.
            if (id == IS_MODEL_LOADING)
            {
                child.setProperty ("value", parameters.state.getChildWithProperty ("id", id).getProperty ("value", false), nullptr);
                continue;
            }

            // A non-finite host value would reach the audio path as NaN or infinity; keep the current one.
            if (auto* parameter = parameters.getParameter (id))
            {
                if (! std::isfinite (child.getProperty ("value").toString().getDoubleValue()))
                    child.setProperty ("value", juce::String (parameter->convertFrom0to1 (parameter->getValue())), nullptr);
            }
        }

        parameters.replaceState (restored);
    }
    catch (...)
    {
        // A blob must never take the host down; an error leaves the state as it was.
    }
}

void HalvoraAudioProcessor::parameterChanged (const juce::String&, float)
{
    parametersChanged.exchange (true);
}

void HalvoraAudioProcessor::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    const auto id = tree.getProperty ("id", "invalid").toString();
    if (property == HOST_SETSTATE_REQUEST || id == MODEL_PATH)
        startModelLoad();
}

void HalvoraAudioProcessor::valueTreeRedirected (juce::ValueTree&)
{
    startModelLoad();
}

juce::File HalvoraAudioProcessor::getModelsFolder()
{
    return juce::File (APP_DATA_FOLDER.getFullPathName() + "/models");
}

void HalvoraAudioProcessor::startModelLoad()
{
    const auto name = parameters.getModelPath().toString();
    if (const auto file = resolveInsideFolder (getModelsFolder(), name))
    {
        ++modelLoadRequests;
        startUpdateEngineJob (file->getFullPathName().toStdString());
    }
}

void HalvoraAudioProcessor::startUpdateEngineJob (std::string) {}
void HalvoraAudioProcessor::startBackgroundProcess (double, int) {}

ParameterManager& HalvoraAudioProcessor::getParameterManager()
{
    {
        const juce::ScopedLock sl (jobLock);
    }
    return parameters;
}

void HalvoraAudioProcessor::setResetting (bool value) { resetting.exchange (value); }
bool HalvoraAudioProcessor::isResetting() const { return resetting.load(); }
void HalvoraAudioProcessor::setModelBusy (bool value) { modelBusy.exchange (value); }
bool HalvoraAudioProcessor::isModelBusy() const { return modelBusy.load(); }
void HalvoraAudioProcessor::setFadedOut (bool value) { fadedOut.exchange (value); }
bool HalvoraAudioProcessor::isFadedOut() const { return fadedOut.load(); }
void HalvoraAudioProcessor::requestFadeIn() { fadeRequest.exchange (2); }
void HalvoraAudioProcessor::requestFadeOut() { fadeRequest.exchange (1); }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new HalvoraAudioProcessor();
}
