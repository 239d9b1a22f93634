#pragma once

#include <string>

// A small TorchScript model for demos and for tests of the built bundle, written
// from C++ (no Python): it returns gain × its input delayed by delaySamples
// (history kept across calls, zeroed by "reset") and reports delaySamples as its
// minimum delay.
namespace halvora::tools
{
constexpr int maxDelaySamples = 95999; // the plug-in's dry delay line

// Writes the model to path; false with a reason when the arguments are out of
// range or the library fails. workIterations of busy work per call give the
// model a cost (for tests of models that barely keep up or fall behind).
bool writeDemoModel (const std::string& path, float gain, int delaySamples, std::string& error, int workIterations = 0);
} // namespace halvora::tools
