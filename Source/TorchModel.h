#pragma once

#include <functional>
#include <string>

#include <torch/script.h>

// Wrapper of the one TorchScript module an instance runs. No operation lets a
// library error escape: failures come back as results or texts. Not safe for
// concurrent use; the processor's model lock keeps it to one thread at a time.
class TorchModel
{
public:
    // Applies the engine-wide settings: profiling mode off, graph optimisation on.
    TorchModel();

    bool load (const std::string& path, std::string& errorText);
    std::string reset();
    std::string setDawSampleRateAndBufferSize (int bufferSize, int sampleRate);
    int calcMinDelaySamples();

    // Shows the failed-load alert. The default posts the alert window to the
    // message thread, because showing it from a worker thread blocks that
    // thread until the message thread has run it. Tests replace it.
    std::function<void (const std::string& message)> showLoadFailedAlert;

    // Text of the exception being handled: what() and msg() for the library's
    // errors, what() for any other standard exception. Call only inside a catch.
    static std::string describeCurrentException();

    torch::jit::Module module;
};
