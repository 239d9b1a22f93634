/*
 * Turns the children of the parameter state tree into an array of objects that describe them.
 * buildParameterMetadata holds the lock while it walks the tree and has describeNode make one
 * object per child. There the node's id is looked up as a parameter, and the parameter's concrete
 * class decides which properties follow the id.
 */
#include "ParameterMetadata.h"

namespace corvane::BrowserIntegration
{
namespace
{
const juce::Identifier idKey ("id");

juce::var describeNode (const juce::ValueTree& node, juce::AudioProcessorValueTreeState& parameters)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    const auto id = node.getProperty (idKey).toString();
    object->setProperty (idKey, id);

    // An empty id skips the lookup. With no parameter found, or one of another class, every cast
    // below gives null and the object carries only its id.
    auto* parameter = id.isEmpty() ? nullptr : parameters.getParameter (id);

    if (auto* floatParameter = dynamic_cast<juce::AudioParameterFloat*> (parameter))
    {
        const auto& range = floatParameter->range;
        object->setProperty ("type", "float");
        object->setProperty ("label", floatParameter->getLabel());
        object->setProperty ("min", (double) range.start);
        object->setProperty ("max", (double) range.end);
        object->setProperty ("step", (double) range.interval);
    }
    else if (auto* intParameter = dynamic_cast<juce::AudioParameterInt*> (parameter))
    {
        const auto& range = intParameter->getNormalisableRange();
        const auto start = (int) range.start;
        object->setProperty ("type", "int");
        object->setProperty ("label", intParameter->getLabel());
        object->setProperty ("min", start);
        // Keeps max from falling below min: a range from 3 to 1 reports 3 for both.
        object->setProperty ("max", juce::jmax (start, (int) range.end));
        object->setProperty ("step", 1);
    }
    else if (auto* boolParameter = dynamic_cast<juce::AudioParameterBool*> (parameter))
    {
        object->setProperty ("type", "bool");
        object->setProperty ("label", boolParameter->getLabel());
    }
    else if (auto* choiceParameter = dynamic_cast<juce::AudioParameterChoice*> (parameter))
    {
        juce::Array<juce::var> choices;
        for (const auto& choice : choiceParameter->choices)
            choices.add (choice);
        object->setProperty ("type", "choice");
        object->setProperty ("choices", choices);
        object->setProperty ("label", choiceParameter->getLabel());
    }

    // The var takes its own reference, so the object outlives the local Ptr.
    return juce::var (object.get());
}
} // namespace

juce::var buildParameterMetadata (juce::AudioProcessorValueTreeState& parameters, juce::CriticalSection& treeLock)
{
    juce::Array<juce::var> items;
    {
        // Held across the parameter lookups too, since describeNode reads each node's id.
        const juce::ScopedLock sl (treeLock);
        for (const auto& child : parameters.state)
            items.add (describeNode (child, parameters));
    }
    return items;
}
} // namespace corvane::BrowserIntegration
