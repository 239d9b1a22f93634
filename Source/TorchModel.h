#pragma once

#include <string>

#include <torch/script.h>

// Wrapper of the one TorchScript module an instance runs. No operation lets a
// library error escape: failures come back as results or texts.
class TorchModel
{
public:
    // Applies the engine-wide settings: profiling mode off, graph optimisation on.
    TorchModel();

    bool load (const std::string& path, std::string& errorText);
    std::string reset();
    std::string setDawSampleRateAndBufferSize (int bufferSize, int sampleRate);
    int calcMinDelaySamples();

    torch::jit::Module module;
};
