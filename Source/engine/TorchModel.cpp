#include "TorchModel.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <ATen/Parallel.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <torch/csrc/jit/python/update_graph_executor_opt.h>
#include <torch/csrc/jit/runtime/graph_executor.h>

#include "XDisplay.h"

namespace
{
// A reason, never a backtrace: kept to one line of readable length.
std::string singleLine (const std::string& text, bool lastLine)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size())
    {
        auto end = text.find ('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto line = text.substr (start, end - start);
        while (! line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (! line.empty())
            lines.push_back (line);
        start = end + 1;
    }
    if (lines.empty())
        return "unknown error";
    auto line = lastLine ? lines.back() : lines.front();
    if (line.size() > 300)
        line = line.substr (0, 300) + "...";
    return line;
}

std::string missingMethod (const char* name)
{
    return std::string (name) + " is missing: export it with @torch.jit.export";
}

c10::IValue callMethod (bool loaded, torch::jit::Module& module, const char* name, std::vector<c10::IValue> args = {})
{
    // The empty module answers every lookup with an internal assertion and a backtrace.
    if (! loaded)
        throw std::runtime_error ("no model is loaded");
    auto method = module.find_method (name);
    if (! method)
        throw std::runtime_error (missingMethod (name));
    return (*method) (std::move (args), torch::jit::Kwargs());
}

// What the inference job needs of "forward_bt": two tensor arguments and a
// tensor or None as result. Empty when it fits.
std::string checkForwardSignature (const torch::jit::Module& module)
{
    const auto method = module.find_method ("forward_bt");
    if (! method)
        return missingMethod ("forward_bt");

    const auto& schema = method->function().getSchema();
    const auto& args = schema.arguments();
    size_t required = 0;
    for (size_t i = 1; i < args.size(); ++i)
        if (! args[i].default_value())
            ++required;
    if (args.size() < 3 || required != 2)
        return "forward_bt must take two arguments (audio [2, N], controls [4, N]), it takes " + std::to_string (required);
    for (size_t i = 1; i < 3; ++i)
        if (! c10::TensorType::get()->isSubtypeOf (*args[i].type()))
            return "forward_bt must take tensors, its argument " + args[i].name() + " is " + args[i].type()->annotation_str();

    const auto& returns = schema.returns();
    if (returns.size() == 1)
    {
        const auto& type = returns[0].type();
        if (type->isSubtypeOf (*c10::OptionalType::ofTensor()))
            return {};
        return "forward_bt must return a float32 tensor [2, N] or None, it returns " + type->annotation_str();
    }
    return "forward_bt must return a float32 tensor [2, N] or None";
}

std::string checkFile (const std::string& path)
{
    std::error_code error;
    const auto status = std::filesystem::status (path, error);
    if (error || ! std::filesystem::exists (status))
        return "no such file";
    // A FIFO or device would block the reader or never end.
    if (! std::filesystem::is_regular_file (status))
        return "not a regular file";
    return {};
}

std::string describeLoadFailure()
{
    const auto reason = TorchModel::describeCurrentException();
    // The library's archive reader names its internals; the user needs to know how to save.
    if (reason.find ("PytorchStreamReader") != std::string::npos || reason.find ("constants.pkl") != std::string::npos
        || reason.find ("central directory") != std::string::npos)
        return "not a TorchScript file: save it with torch.jit.save (" + reason + ")";
    return reason;
}
} // namespace

void TorchModel::postLoadFailedAlert (const std::string& message)
{
    const auto text = juce::String::fromUTF8 (message.c_str());
    juce::MessageManager::callAsync ([text] {
        // The alert may be the process's first window; on an X server without a
        // window manager it would die on atoms nobody has created yet.
        prepareXDisplay();
        // Without a display the framework cannot place a window and crashes
        // trying; the log holds the report then.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            return;
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon,
                                                "Error: Model Loading Failed", text, "ok");
    });
}

int TorchModel::configuredThreadCount()
{
    static const int count = [] {
        const auto* text = std::getenv ("HALVORA_TORCH_THREADS");
        if (text == nullptr)
            return 1;
        char* end = nullptr;
        errno = 0;
        const auto value = std::strtol (text, &end, 10);
        if (end == text || *end != '\0' || errno != 0 || value < 1 || value > 64)
            return 1;
        return (int) value;
    }();
    return count;
}

void TorchModel::useConfiguredThreads()
{
    // The library's own default is one OpenMP thread per core, whose workers
    // spin between calls: with a call every few milliseconds they never rest.
    // Its settings are per thread (OpenMP keeps the team size per thread) and
    // per process (the count a new thread starts from; the inter-op pool,
    // which can be sized once only, before its first use).
    thread_local bool applied = false;
    if (applied)
        return;
    applied = true;

    const auto threads = configuredThreadCount();
    static std::once_flag interOpSized;
    std::call_once (interOpSized, [threads] {
        try
        {
            at::set_num_interop_threads (threads);
        }
        catch (...)
        {
            // Already sized by another user of the library in this process.
        }
    });

    try
    {
        if (at::get_num_threads() != threads)
            at::set_num_threads (threads);
    }
    catch (...)
    {
        // The library's default stays; the model still runs.
    }
}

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
    try
    {
        throw;
    }
    catch (const c10::Error& e)
    {
        return singleLine (e.msg(), false);
    }
    catch (const std::exception& e)
    {
        // Raised inside the model's own code: what() is the script's traceback,
        // ending with the model's message.
        return singleLine (e.what(), true);
    }
    catch (...)
    {
        return "unknown error";
    }
}

bool TorchModel::load (const std::string& path, std::string& errorText)
{
    useConfiguredThreads();
    const auto fail = [&] (const std::string& reason) {
        errorText = "error loading the model\n" + path + "\n" + reason;
        if (showLoadFailedAlert)
            showLoadFailedAlert (errorText);
        return false;
    };

    if (const auto fileProblem = checkFile (path); ! fileProblem.empty())
        return fail (fileProblem);

    torch::jit::Module candidate;
    try
    {
        c10::InferenceMode guard (true);
        candidate = torch::jit::load (path);
        candidate.eval();
    }
    catch (...)
    {
        return fail (describeLoadFailure());
    }

    try
    {
        c10::InferenceMode guard (true);
        for (const auto& buffer : candidate.named_buffers (true))
            (void) buffer;
        (void) candidate.get_methods();
    }
    catch (...)
    {
        return fail ("cannot read the model's buffers and methods: " + describeCurrentException());
    }

    try
    {
        if (const auto problem = checkForwardSignature (candidate); ! problem.empty())
            return fail (problem);
    }
    catch (...)
    {
        return fail (describeCurrentException());
    }

    module = std::move (candidate);
    loaded = true;
    return true;
}

std::string TorchModel::reset()
{
    useConfiguredThreads();
    try
    {
        // A stateful model zeroes tensors it made during inference; outside
        // inference mode that in-place update fails.
        c10::InferenceMode guard (true);
        callMethod (loaded, module, "reset");
        return {};
    }
    catch (...)
    {
        return "error resetting the model\n" + describeCurrentException();
    }
}

std::string TorchModel::setDawSampleRateAndBufferSize (int bufferSize, int sampleRate)
{
    useConfiguredThreads();
    try
    {
        c10::InferenceMode guard (true);
        const auto result = callMethod (loaded, module, "set_daw_sample_rate_and_buffer_size",
                                        { c10::IValue ((int64_t) sampleRate), c10::IValue ((int64_t) bufferSize) });
        if (! result.isInt())
            return "error setting sr and buffer size of the model\n"
                   "set_daw_sample_rate_and_buffer_size must return an int, it returned "
                   + result.tagKind();
        return {};
    }
    catch (...)
    {
        return "error setting sr and buffer size of the model\n" + describeCurrentException();
    }
}

int TorchModel::calcMinDelaySamples()
{
    useConfiguredThreads();
    try
    {
        c10::InferenceMode guard (true);
        const auto result = callMethod (loaded, module, "calc_min_delay_samples");
        if (! result.isInt())
            return 0;
        return (int) (int32_t) (uint32_t) ((uint64_t) result.toInt() & 0xffffffffu);
    }
    catch (...)
    {
        return 0;
    }
}
