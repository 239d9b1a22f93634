#include "TorchModel.h"

#include <torch/csrc/jit/python/update_graph_executor_opt.h>
#include <torch/csrc/jit/runtime/graph_executor.h>

TorchModel::TorchModel()
{
    torch::jit::getProfilingMode() = false;
    {
        c10::InferenceMode guard (true);
        torch::jit::setGraphExecutorOptimize (true);
    }
}

bool TorchModel::load (const std::string&, std::string&)
{
    return false;
}

std::string TorchModel::reset()
{
    return {};
}

std::string TorchModel::setDawSampleRateAndBufferSize (int, int)
{
    return {};
}

int TorchModel::calcMinDelaySamples()
{
    return 0;
}
