/*
 * Delays a signal by writing each input into a ring and blending two neighbouring older samples.
 */
#include "FractionalDelayLine.h"

#include <algorithm>
#include <cmath>

FractionalDelayLine::FractionalDelayLine()
{
    prepare();
}

void FractionalDelayLine::prepare()
{
    size = 96000;
    buffer.assign ((size_t) size, 0.0f);
    writePosition = 0;
}

void FractionalDelayLine::clear()
{
    writePosition = 0;
    std::fill (buffer.begin(), buffer.begin() + size, 0.0f);
}

float FractionalDelayLine::process (float input, float delay)
{
    const auto maxDelay = (float) (size - 1);
    if (! (delay >= 0.0f)) // negative or NaN
        delay = 0.0f;
    else if (delay >= (float) size)
        delay = maxDelay;

    // Delay 2.25 with writePosition 0 gives k = 2, far = 95997 and near = 95998, weighted 0.25 and
    // 0.75.
    const auto k = (int) std::floor (delay);

    auto far = writePosition - k - 1;
    if (far < 0)
        far += size;

    // Stored before the taps are read, so a delay of 0 returns this very input.
    buffer[(size_t) writePosition] = input;

    const auto near = (far + 1) % size;
    const auto frac = delay - (float) k;
    const auto result = ((1.0f - frac) * buffer[(size_t) near] + frac * buffer[(size_t) far]) * gain;

    writePosition = (writePosition + 1) % size;
    return result;
}
