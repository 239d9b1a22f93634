#include "DemoModel.h"

#include <cmath>
#include <sstream>

#include <torch/script.h>

namespace demo_model
{
namespace
{
std::string floatLiteral (float value)
{
    std::ostringstream out;
    out.precision (9);
    out << std::showpoint << value;
    return out.str();
}

std::string source (float gain, int delaySamples)
{
    const auto delay = std::to_string (delaySamples);
    return "def forward_bt(self, x, p):\n"
           "    full = torch.cat([self.history, x], 1)\n"
           "    n = x.size(1)\n"
           "    self.history = full[:, n:].clone()\n"
           "    return full[:, :n] * " + floatLiteral (gain) + "\n"
           "def reset(self):\n"
           "    self.history = torch.zeros([2, " + delay + "])\n"
           "def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, buffer_size: int) -> int:\n"
           "    return 0\n"
           "def calc_min_delay_samples(self) -> int:\n"
           "    return " + delay + "\n";
}
} // namespace

bool write (const std::string& path, float gain, int delaySamples, std::string& error)
{
    if (! std::isfinite (gain))
    {
        error = "the gain must be a finite number";
        return false;
    }
    if (delaySamples < 0 || delaySamples > maxDelaySamples)
    {
        error = "the delay must lie between 0 and " + std::to_string (maxDelaySamples) + " samples";
        return false;
    }

    try
    {
        torch::jit::Module module ("HalvoraDemoModel");
        module.register_buffer ("history", torch::zeros ({ 2, delaySamples }));
        module.define (source (gain, delaySamples));
        module.save (path);
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
}
} // namespace demo_model
