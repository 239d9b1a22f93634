/*
 * Defines the shared names as namespace-scope constants, constructed during static initialisation,
 * and the mapping from a random draw to an instance id.
 */
#include "Constants.h"

#include <cstdlib>
#include <limits>

// Only names the folder; nothing is created on disk here.
const juce::File APP_DATA_FOLDER (
    juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getFullPathName()
    + "/Ferix/Halvora");

const juce::Identifier HOST_SETSTATE_REQUEST ("HOST_SETSTATE_REQUEST");

const juce::String P1 ("p1");
const juce::String P2 ("p2");
const juce::String P3 ("p3");
const juce::String P4 ("p4");
const juce::String WET_GAIN ("wet_gain");
const juce::String DRY_GAIN ("dry_gain");
const juce::String INPUT_GAIN ("input_gain");
const juce::String OUTPUT_GAIN ("output_gain");

const juce::String MODEL_PATH ("model_path");
const juce::String INSTANCE_ID ("instance_id");
const juce::String PLUGIN_VERSION ("plugin_version");
const juce::String SDK_VERSION ("sdk_version");
const juce::String MODEL_ID ("model_id");
const juce::String PRESET_ID ("preset_id");
const juce::String IS_MODEL_LOADING ("is_model_loading");

const juce::Array<juce::Identifier> PARAMETER_NODE_TYPES { juce::Identifier ("PARAMX") };

int instanceIdFromDraw (int drawn) noexcept
{
    // std::abs is undefined for the most negative int, so that draw is caught first; -5 gives 5
    // and 0 stays 0.
    return drawn == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max()
                                                    : std::abs (drawn);
}
