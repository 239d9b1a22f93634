#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

// Shared names of the plug-in. Built at module load; never changed afterwards.

// The plug-in's data folder: the user's application-data folder + "/Ferix/Halvora".
extern const juce::File APP_DATA_FOLDER;

// Property-change signal on the state tree that asks for the model to be reloaded.
extern const juce::Identifier HOST_SETSTATE_REQUEST;

// Host parameters.
extern const juce::String P1;
extern const juce::String P2;
extern const juce::String P3;
extern const juce::String P4;
extern const juce::String WET_GAIN;
extern const juce::String DRY_GAIN;
extern const juce::String INPUT_GAIN;
extern const juce::String OUTPUT_GAIN;

// Hidden parameters.
extern const juce::String MODEL_PATH;
extern const juce::String INSTANCE_ID;
extern const juce::String PLUGIN_VERSION;
extern const juce::String SDK_VERSION;
extern const juce::String MODEL_ID;
extern const juce::String PRESET_ID;
extern const juce::String IS_MODEL_LOADING;

// The first entry is the node type of every hidden parameter.
extern const juce::Array<juce::Identifier> PARAMETER_NODE_TYPES;

// The instance id for one draw of juce::Random::nextInt: its absolute value, with
// the most negative int (which has no positive counterpart) mapped to the largest.
int instanceIdFromDraw (int drawn) noexcept;
