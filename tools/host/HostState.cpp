// The plug-in's state as a host project holds it, and model selection through it.

#include "PluginHost.h"

#include <cstring>

#include "SignalFiles.h"

namespace halvora::tools
{
namespace
{
const char* const modelPathId = "model_path";
const char* const loadingFlagId = "is_model_loading";

// The plug-in's blob inside a host state, with the host's XML around it.
bool readPluginBlob (const juce::MemoryBlock& hostState, std::unique_ptr<juce::XmlElement>& outer,
                     juce::MemoryBlock& blob)
{
    outer = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (outer == nullptr || ! outer->hasTagName ("VST3PluginState"))
        return false;
    auto* component = outer->getChildByName ("IComponent");
    return component != nullptr && blob.fromBase64Encoding (component->getAllSubText());
}

// Size of the framework's blob at the start of data (magic, length, text, NUL), or 0.
size_t frameworkBlobSize (const juce::MemoryBlock& data)
{
    if (data.getSize() < 8 || juce::ByteOrder::littleEndianInt (data.getData()) != 0x21324356)
        return 0;
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data.getData(), 4));
    const auto total = 8 + length + 1;
    return total <= data.getSize() ? total : 0;
}

// What the plug-in's log has gained since offset, at most maxBytes of it: a
// load's entries are short, the log may have grown to any size by other means.
bool readLogSince (const juce::File& log, juce::int64 offset, juce::String& text, juce::String& error)
{
    constexpr int maxBytes = 64 * 1024;
    if (const auto problem = problemReadingRegularFile (log); problem.isNotEmpty())
    {
        error = "cannot read the plug-in's log " + log.getFullPathName() + ": " + problem;
        return false;
    }
    juce::FileInputStream in (log);
    if (in.failedToOpen())
    {
        error = "cannot read the plug-in's log " + log.getFullPathName() + ": " + in.getStatus().getErrorMessage();
        return false;
    }
    // A log trimmed meanwhile (another instance opened it) is read from its start.
    in.setPosition (offset <= in.getTotalLength() ? offset : 0);
    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes, maxBytes);
    text = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
    return true;
}

// The plug-in logs one entry per load, ended by the framework's new line: a
// failed load's begins with this text. A load that worked logs an empty entry,
// then one for the warm-up, empty unless a model method failed (the model
// still plays).
const char* const loadFailedPrefix = "error loading the model\n";
const char* const entryEnd = "\r\n";

juce::XmlElement* nodeWithId (juce::XmlElement& tree, const juce::String& id)
{
    for (auto* child : tree.getChildIterator())
        if (child->getStringAttribute ("id") == id)
            return child;
    return nullptr;
}
} // namespace

std::unique_ptr<juce::XmlElement> HostedPlugin::pluginStateXml (const juce::MemoryBlock& hostState)
{
    std::unique_ptr<juce::XmlElement> outer;
    juce::MemoryBlock blob;
    if (! readPluginBlob (hostState, outer, blob))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
}

bool HostedPlugin::replacePluginStateXml (juce::MemoryBlock& hostState, const juce::XmlElement& pluginXml)
{
    std::unique_ptr<juce::XmlElement> outer;
    juce::MemoryBlock blob;
    if (! readPluginBlob (hostState, outer, blob))
        return false;
    const auto oldSize = frameworkBlobSize (blob);
    if (oldSize == 0)
        return false;

    // JUCE's VST3 client appends its private data (bypass) after the plug-in's blob.
    juce::MemoryBlock newBlob;
    juce::AudioProcessor::copyXmlToBinary (pluginXml, newBlob);
    newBlob.append (juce::addBytesToPointer (blob.getData(), oldSize), blob.getSize() - oldSize);

    auto* component = outer->getChildByName ("IComponent");
    component->deleteAllTextElements();
    component->addTextElement (newBlob.toBase64Encoding());

    hostState.reset();
    juce::AudioProcessor::copyXmlToBinary (*outer, hostState);
    return true;
}

juce::String HostedPlugin::stateValue (const juce::String& id)
{
    if (auto xml = pluginStateXml (getState()))
        if (auto* node = nodeWithId (*xml, id))
            return node->getStringAttribute ("value");
    return {};
}

juce::File HostedPlugin::dataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Ferix/Halvora");
}

juce::File HostedPlugin::modelsFolder()
{
    return dataFolder().getChildFile ("models");
}

void HostedPlugin::pumpMessages (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

bool HostedPlugin::selectModel (const juce::String& name, int timeoutMs, int settleMs, juce::String& error)
{
    if (! modelFile (name).existsAsFile())
    {
        error = "no model file " + name.quoted() + " in " + modelsFolder().getFullPathName();
        return false;
    }

    auto state = getState();
    auto xml = pluginStateXml (state);
    auto* pathNode = xml != nullptr ? nodeWithId (*xml, modelPathId) : nullptr;
    if (pathNode == nullptr)
    {
        error = "the plug-in's state holds no \"model_path\"";
        return false;
    }
    pathNode->setAttribute ("value", name);
    if (! replacePluginStateXml (state, *xml))
    {
        error = "the plug-in's state could not be rewritten";
        return false;
    }
    return restoreState (state, timeoutMs, settleMs, error);
}

juce::File HostedPlugin::modelFile (const juce::String& name)
{
    // The plug-in confines the path itself; this only tells whether a load will follow.
    const auto file = modelsFolder().getChildFile (name);
    return name.isNotEmpty() && file.isAChildOf (modelsFolder()) ? file : juce::File();
}

bool HostedPlugin::restoreState (juce::MemoryBlock state, int timeoutMs, int settleMs, juce::String& error)
{
    auto xml = pluginStateXml (state);
    auto* pathNode = xml != nullptr ? nodeWithId (*xml, modelPathId) : nullptr;
    auto* flagNode = xml != nullptr ? nodeWithId (*xml, loadingFlagId) : nullptr;
    if (pathNode == nullptr || flagNode == nullptr)
    {
        error = "the state holds no plug-in state with \"model_path\" and \"is_model_loading\"";
        return false;
    }
    const auto name = pathNode->getStringAttribute ("value");

    // Setting the flag moves its node to the end of the tree. Restored first, it
    // shows that a load came and went even when no poll saw the flag raised.
    xml->removeChildElement (flagNode, false);
    xml->prependChildElement (flagNode);
    if (! replacePluginStateXml (state, *xml))
    {
        error = "the plug-in's state could not be rewritten";
        return false;
    }

    // The log tells how the load went: it must be a file that can be read.
    const auto log = dataFolder().getChildFile ("halvora.log");
    if (const auto problem = problemReadingRegularFile (log); problem.isNotEmpty())
    {
        error = "cannot tell whether a model loads from the plug-in's log " + log.getFullPathName() + ": " + problem;
        return false;
    }
    const auto logSizeBefore = log.getSize();
    loadNote = {};
    const auto latencyBefore = instance->getLatencySamples();
    setState (state);

    // Without the file the plug-in's load does nothing.
    if (! modelFile (name).existsAsFile())
        return true;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    for (bool sawLoading = false;;)
    {
        if (auto now = pluginStateXml (getState()))
        {
            if (auto* flag = nodeWithId (*now, loadingFlagId))
            {
                const auto loading = flag->getStringAttribute ("value") == "1";
                const auto moved = now->getChildElement (now->getNumChildElements() - 1) == flag;
                sawLoading = sawLoading || loading;
                if (! loading && (sawLoading || moved))
                    break;
            }
        }
        if (juce::Time::getMillisecondCounter() > deadline)
        {
            error = "the plug-in did not load " + name.quoted() + " within " + juce::String (timeoutMs) + " ms";
            return false;
        }
        pumpMessages (5);
    }
    // The plug-in posts its latency change before it clears the flag: let it arrive.
    pumpMessages (20);

    if (stateValue (modelPathId) != name)
    {
        error = "the plug-in did not take the model path " + name.quoted();
        return false;
    }

    juce::String logged;
    if (! readLogSince (log, logSizeBefore, logged, error))
        return false;

    juce::StringArray entries;
    for (auto rest = logged; rest.isNotEmpty();)
    {
        const auto end = rest.indexOf (entryEnd);
        entries.add (end < 0 ? rest : rest.substring (0, end));
        rest = end < 0 ? juce::String() : rest.substring (end + (int) std::strlen (entryEnd));
    }
    entries.removeEmptyStrings();
    for (const auto& entry : entries)
    {
        if (entry.startsWith (loadFailedPrefix))
        {
            error = "the plug-in could not load " + name.quoted() + ": " + entry.trim();
            return false;
        }
    }
    loadNote = entries.joinIntoString ("\n").trim();

    const auto settleEnd = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, settleMs);
    while (instance->getLatencySamples() == latencyBefore && juce::Time::getMillisecondCounter() < settleEnd)
        pumpMessages (10);
    return true;
}
} // namespace halvora::tools
