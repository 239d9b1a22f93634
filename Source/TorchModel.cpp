/*
 * Wraps one TorchScript module: load() fills the module member, and the other methods call into it
 * by method name through callMethod. Each operation opens its own inference-mode guard, since a
 * guard covers just its own scope and thread, and turns whatever is thrown into a return value.
 * The error texts come from describeCurrentException(), which works on the exception being handled
 * at that moment. UpdateEngineJob loads into a candidate wrapper first and adopts its module
 * later.
 */
#include "TorchModel.h"

#include <cstdint>
#include <iostream>

#include <juce_gui_basics/juce_gui_basics.h>
#include <torch/csrc/jit/python/update_graph_executor_opt.h>
#include <torch/csrc/jit/runtime/graph_executor.h>

namespace
{
// The text is captured by value because the lambda runs later, when message may be gone.
void postLoadFailedAlert (const std::string& message)
{
    const auto text = juce::String::fromUTF8 (message.c_str());
    juce::MessageManager::callAsync ([text]
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon,
                                                "Error: Model Loading Failed", text, "ok");
    });
}

c10::IValue callMethod (torch::jit::Module& module, const char* name, std::vector<c10::IValue> args = {})
{
    return module.get_method (name) (std::move (args), torch::jit::Kwargs());
}
} // namespace

TorchModel::TorchModel()
    : showLoadFailedAlert (postLoadFailedAlert)
{
    torch::jit::getProfilingMode() = false;
    {
        c10::InferenceMode guard (true);
        torch::jit::setGraphExecutorOptimize (true);
    }
}

std::string TorchModel::describeCurrentException()
{
    // Rethrowing recovers the type of the current exception; with none being handled, throw would
    // end the program. c10::Error derives from std::exception, so its handler has to come first.
    try
    {
        throw;
    }
    catch (const c10::Error& e)
    {
        return std::string (e.what()) + "\n" + e.msg();
    }
    catch (const std::exception& e)
    {
        // Errors raised inside the model's own code (runtime_error, JITException)
        // carry everything in what().
        return std::string (e.what()) + "\n";
    }
    catch (...)
    {
        return "unknown error\n";
    }
}

bool TorchModel::load (const std::string& path, std::string& errorText)
{
    try
    {
        c10::InferenceMode guard (true);
        module = torch::jit::load (path);
        // Evaluation mode switches layers such as dropout from training to inference behaviour.
        module.eval();
    }
    catch (...)
    {
        errorText = "error loading the model\n" + path + "\n" + describeCurrentException();
        // May be empty: UpdateEngineJob clears it on its candidate and raises the alert itself,
        // and calling an empty std::function would throw.
        if (showLoadFailedAlert)
            showLoadFailedAlert (errorText);
        return false;
    }

    try
    {
        c10::InferenceMode guard (true);
        for (const auto& buffer : module.named_buffers (true))
            (void) buffer;
    }
    catch (...)
    {
        std::cerr << describeCurrentException() << "error getting named buffers of the model\n";
        return false;
    }

    try
    {
        c10::InferenceMode guard (true);
        (void) module.get_methods();
    }
    catch (...)
    {
        std::cerr << describeCurrentException() << "error getting methods of the model\n";
        return false;
    }

    return true;
}

std::string TorchModel::reset()
{
    try
    {
        // A stateful model zeroes tensors it made during inference; outside
        // inference mode that in-place update fails.
        c10::InferenceMode guard (true);
        callMethod (module, "reset");
        return {};
    }
    catch (...)
    {
        return "error resetting the model\n" + describeCurrentException();
    }
}

// The model's method takes the sample rate first, the reverse of this parameter order. toInt()
// makes a result that is not an integer fail into the catch.
std::string TorchModel::setDawSampleRateAndBufferSize (int bufferSize, int sampleRate)
{
    try
    {
        c10::InferenceMode guard (true);
        (void) callMethod (module, "set_daw_sample_rate_and_buffer_size",
                           { c10::IValue ((int64_t) sampleRate), c10::IValue ((int64_t) bufferSize) })
            .toInt();
        return {};
    }
    catch (...)
    {
        return "error setting sr and buffer size of the model\n" + describeCurrentException();
    }
}

int TorchModel::calcMinDelaySamples()
{
    try
    {
        c10::InferenceMode guard (true);
        const auto value = callMethod (module, "calc_min_delay_samples").toInt();
        // Keeps the low 32 bits as a signed number: 4294967297 becomes 1 and 4294967295 becomes
        // -1.
        return (int) (int32_t) (uint32_t) ((uint64_t) value & 0xffffffffu);
    }
    catch (...)
    {
        // Callers cannot tell this from a model that reports no delay.
        return 0;
    }
}
