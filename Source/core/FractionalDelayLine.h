#pragma once

#include <vector>

// Fixed ring of 96000 samples returning its input delayed by a (fractional)
// number of samples, with linear interpolation between the two taps.
class FractionalDelayLine
{
public:
    FractionalDelayLine();

    void prepare();
    void clear();

    // Delays outside 0..size-1 (NaN included) are clamped, so the ring is never
    // read outside its buffer.
    float process (float input, float delay);

    int getSize() const noexcept { return size; }

private:
    float gain = 1.0f;
    int size = 96000;
    std::vector<float> buffer;
    int writePosition = 0;
};
