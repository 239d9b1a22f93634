/*
 * Writes a TorchScript model by putting its source together as text, compiling that into a module
 * and saving it. writeDemoModel checks the arguments first, because source pastes them into the
 * script unchecked. The delay appears in the history buffer, in the script's reset and in its
 * reported minimum delay, and these must agree.
 */
#include "DemoModel.h"

#include <cmath>
#include <sstream>

#include <torch/script.h>

namespace halvora::tools
{
namespace
{
// Nine significant digits are enough to restore any float exactly, and showpoint keeps the decimal
// point, so 1 is written as 1.00000000 and stays a float in the script.
std::string floatLiteral (float value)
{
    std::ostringstream out;
    out.precision (9);
    out << std::showpoint << value;
    return out.str();
}

// The script puts the history before the input, returns the first n columns and keeps the rest.
// With a delay of 64 and a block of 512, full has 576 columns: 0 to 511 go out and 512 to 575
// become the next history. Blocks shorter than the delay work the same way.
std::string source (float gain, int delaySamples, int workIterations)
{
    const auto delay = std::to_string (delaySamples);
    // The busy work ends in a zero that is added, so it cannot be left out
    // and does not change the result.
    return "def forward_bt(self, x, p):\n"
           "    full = torch.cat([self.history, x], 1)\n"
           "    n = x.size(1)\n"
           "    self.history = full[:, n:].clone()\n"
           "    w = torch.zeros([1])\n"
           "    for i in range("
           + std::to_string (workIterations) + "):\n"
                                               "        w = torch.sin(w + 1.0)\n"
                                               "    return full[:, :n] * "
           + floatLiteral (gain) + " + w * 0.0\n"
                                   "def reset(self):\n"
                                   "    self.history = torch.zeros([2, "
           + delay + "])\n"
                     "def set_daw_sample_rate_and_buffer_size(self, sample_rate: int, buffer_size: int) -> int:\n"
                     "    return 0\n"
                     "def calc_min_delay_samples(self) -> int:\n"
                     "    return "
           + delay + "\n";
}
} // namespace

bool writeDemoModel (const std::string& path, float gain, int delaySamples, std::string& error, int workIterations)
{
    if (workIterations < 0)
    {
        error = "the work must be a number of iterations, 0 or more";
        return false;
    }
    // An infinity or NaN would be printed as a word, not as a number the script can parse.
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
        // The buffer must exist before define, since compiling the script looks up self.history on
        // the module.
        module.register_buffer ("history", torch::zeros ({ 2, delaySamples }));
        module.define (source (gain, delaySamples, workIterations));
        module.save (path);
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
}
} // namespace halvora::tools
