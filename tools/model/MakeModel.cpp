// halvora-make-model: writes a small demo model (gain and delay) for the plug-in.

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "DemoModel.h"

namespace
{
const char* usage = "usage: halvora-make-model [--gain G] [--delay SAMPLES] OUT.pt\n"
                    "  writes a TorchScript model returning G x the input delayed by SAMPLES\n"
                    "  (defaults: gain 0.5, delay 64), reported as its minimum delay\n";

// The whole text must be a number, so "64x" fails. Empty text is refused first because strtod
// would stop at its terminator, which looks like success. "nan" and "inf" pass here and are
// refused later.
bool parseNumber (const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod (text.c_str(), &end);
    return end != nullptr && *end == '\0';
}
} // namespace

// Returns 0 on success or after help, 2 for bad arguments and 1 when the model could not be
// written.
int main (int argc, char** argv)
{
    double gain = 0.5, delay = 64;
    std::string out;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);
        if (arg == "--help" || arg == "-h")
        {
            std::cout << usage;
            return 0;
        }
        if (arg == "--gain" || arg == "--delay")
        {
            double value = 0;
            // The bounds test comes first so that argv is not read past its last argument. Taking
            // the value here also lets it begin with a minus sign, as in "--gain -1".
            if (i + 1 >= argc || ! parseNumber (argv[++i], value))
            {
                std::cerr << usage << "halvora-make-model: " << arg << " needs a number\n";
                return 2;
            }
            (arg == "--gain" ? gain : delay) = value;
        }
        else if (! arg.empty() && arg[0] != '-' && out.empty())
            out = arg;
        else
        {
            // Unknown options, empty arguments and a second output name all end here.
            std::cerr << usage << "halvora-make-model: unexpected argument " << arg << "\n";
            return 2;
        }
    }

    if (out.empty())
    {
        std::cerr << usage << "halvora-make-model: give the output file\n";
        return 2;
    }
    // The range test is written as a negation so that NaN, which fails every comparison, is
    // refused too. After it the cast to int below is exact; 64.5 is stopped by the floor test.
    if (! (delay >= 0 && delay <= halvora::tools::maxDelaySamples) || delay != std::floor (delay))
    {
        std::cerr << "halvora-make-model: the delay must be a whole number of samples from 0 to "
                  << halvora::tools::maxDelaySamples << "\n";
        return 2;
    }

    std::string error;
    if (! halvora::tools::writeDemoModel (out, (float) gain, (int) delay, error))
    {
        std::cerr << "halvora-make-model: " << error << "\n";
        return 1;
    }
    std::cout << "wrote " << out << " (gain " << gain << ", delay " << (int) delay << " samples)\n";
    return 0;
}
