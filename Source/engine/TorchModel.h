#pragma once

#include <functional>
#include <string>

#include <torch/script.h>

// Wrapper of the one TorchScript module an instance runs. No operation lets a
// library error escape: failures come back as results or texts, one line each,
// saying what the user can change. Not safe for concurrent use; the model slot
// keeps it to one thread at a time.
class TorchModel
{
public:
    // Applies the engine-wide settings: profiling mode off, graph optimisation on.
    TorchModel();

    // Loads the file into a module of its own and takes it only when the file is
    // a regular file, a TorchScript archive and has a usable "forward_bt";
    // otherwise the current module stays and errorText tells why.
    bool load (const std::string& path, std::string& errorText);
    std::string reset();
    std::string setDawSampleRateAndBufferSize (int bufferSize, int sampleRate);
    int calcMinDelaySamples();

    // Takes the loaded module of other (a handle: both then share it).
    void adoptModule (const TorchModel& other)
    {
        module = other.module;
        loaded = other.loaded;
    }

    // False until a load succeeded: nothing calls into the empty module.
    bool isLoaded() const { return loaded; }

    // Shows the failed-load alert. The default posts the alert window to the
    // message thread (showing it from a worker thread blocks that thread until
    // the message thread has run it), and only where a display exists. Tests
    // replace it.
    std::function<void (const std::string& message)> showLoadFailedAlert;
    static void postLoadFailedAlert (const std::string& message);

    // One line saying what went wrong, without the library's backtrace: the
    // library's message for its own errors, the last line (the model's own
    // message) for errors raised inside the model's code. Call only inside a catch.
    static std::string describeCurrentException();

    // Puts the calling thread under the plug-in's thread settings for the
    // library; every thread that runs model code (inference, loading,
    // warm-up) passes here first. Cheap after the first call on a thread.
    static void useConfiguredThreads();
    // Threads one model call may use: HALVORA_TORCH_THREADS when it holds a
    // whole number from 1 to 64, else 1. Read once per process.
    static int configuredThreadCount();

    torch::jit::Module module;

private:
    bool loaded = false;
};
