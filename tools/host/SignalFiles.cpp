/*
 * Makes test signals in memory and moves audio between buffers and WAV files. Reading goes in
 * stages: readWav asks problemReadingRegularFile about the path, readWavInfo walks the chunks and
 * has readFormat check the format, and only then is the buffer sized and filled block by block
 * through sampleAt. The later stages rely on the earlier checks, so divisors, sizes and sample
 * widths are not tested again. When reading fails, the inner functions give a short phrase and
 * readWav puts the path in front of it.
 */
#include "SignalFiles.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace halvora::tools
{
bool generateSignal (const juce::String& kind, double seconds, double sampleRate, int numChannels,
                     juce::AudioBuffer<float>& out)
{
    // A negative duration gives an empty buffer instead of a negative size; 0.5 s at 48000 Hz
    // gives 24000 samples.
    const auto numSamples = juce::jmax (0, juce::roundToInt (seconds * sampleRate));
    out.setSize (numChannels, numSamples);
    out.clear();

    if (kind == "sine")
    {
        for (int i = 0; i < numSamples; ++i)
        {
            // The phase is worked out from i in double each time, not accumulated, so rounding
            // errors do not build up over a long signal.
            const auto v = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / sampleRate);
            for (int ch = 0; ch < numChannels; ++ch)
                out.setSample (ch, i, v);
        }
        return true;
    }

    if (kind == "noise")
    {
        // The channels are filled one after another from a single sequence, so they differ from
        // each other, yet the same arguments give the same samples on every run.
        juce::Random random (12345);
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                out.setSample (ch, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
        return true;
    }

    if (kind == "impulse")
    {
        if (numSamples > 0)
            for (int ch = 0; ch < numChannels; ++ch)
                out.setSample (ch, 0, 1.0f);
        return true;
    }

    // By now out has already been resized and cleared, so an unknown kind leaves silence in it,
    // not its former contents.
    return false;
}

juce::String problemReadingRegularFile (const juce::File& file)
{
    std::error_code error;
    const auto status = std::filesystem::status (file.getFullPathName().toStdString(), error);
    // A missing path may also set error, so this test comes first to give the same wording on each
    // platform. The status call follows links, so the answer is about the target.
    if (status.type() == std::filesystem::file_type::not_found)
        return "no such file";
    if (error)
        return juce::String (error.message());
    if (status.type() == std::filesystem::file_type::directory)
        return "a folder, not a file";
    if (status.type() != std::filesystem::file_type::regular)
        return "not a regular file";
    return {};
}

namespace
{
// Joining single bytes makes the result independent of the host's byte order and of the alignment
// of p: 44 AC 00 00 in hex gives 44100.
uint32_t littleEndian32 (const uint8_t* p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }
uint16_t littleEndian16 (const uint8_t* p) { return (uint16_t) (p[0] | (p[1] << 8)); }
bool isChunk (const uint8_t* p, const char* name) { return std::memcmp (p, name, 4) == 0; }

juce::String chunkName (const uint8_t* p)
{
    juce::String name;
    // Bytes outside printable ASCII become question marks, so a damaged file cannot put control
    // characters into an error message.
    for (int i = 0; i < 4; ++i)
        name << (p[i] >= 32 && p[i] < 127 ? juce::String::charToString ((juce::juce_wchar) p[i]) : juce::String ("?"));
    return name.quoted();
}

// A failed seek and a short read both count as failure, so on true all numBytes of dest are
// filled.
bool readExactly (juce::InputStream& in, juce::int64 position, uint8_t* dest, int numBytes)
{
    return in.setPosition (position) && in.read (dest, numBytes) == numBytes;
}

constexpr uint16_t formatPcm = 1, formatFloat = 3, formatExtensible = 0xFFFE;
// The extensible sub-format GUID after its leading 16-bit format code.
constexpr uint8_t subFormatTail[14] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };

// Fills info only after every check has passed. The limits on channels and bits set here also keep
// the frame size in readWavInfo above zero.
bool readFormat (juce::InputStream& in, juce::int64 position, uint32_t size, WavInfo& info, juce::String& error)
{
    uint8_t fmt[40] = {};
    // Anything beyond 40 bytes is ignored, and a shorter chunk leaves the rest of fmt at zero.
    if (size < 16 || ! readExactly (in, position, fmt, (int) juce::jmin<uint32_t> (size, sizeof (fmt))))
    {
        error = "its format chunk is too short";
        return false;
    }

    auto format = littleEndian16 (fmt);
    if (format == formatExtensible)
    {
        // The sub-format GUID starts at byte 24. Its first two bytes are the real format code and
        // the other 14, from byte 26, must match the fixed tail, which is why the full 40 bytes
        // are needed.
        if (size < 40 || std::memcmp (fmt + 26, subFormatTail, sizeof (subFormatTail)) != 0)
        {
            error = "its extensible format names no PCM or float sub-format";
            return false;
        }
        format = littleEndian16 (fmt + 24);
    }

    const auto channels = littleEndian16 (fmt + 2);
    const auto rate = littleEndian32 (fmt + 4);
    const auto bits = littleEndian16 (fmt + 14);

    if (channels < 1 || channels > maxWavChannels)
    {
        error = "it claims " + juce::String (channels) + " channels (1 to " + juce::String (maxWavChannels) + " are read)";
        return false;
    }
    if (rate < (uint32_t) minWavSampleRate || rate > (uint32_t) maxWavSampleRate)
    {
        error = "it claims a sample rate of " + juce::String ((juce::int64) rate) + " Hz (" + juce::String (minWavSampleRate)
                + " to " + juce::String (maxWavSampleRate) + " are read)";
        return false;
    }

    const bool pcm = format == formatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool floating = format == formatFloat && (bits == 32 || bits == 64);
    if (! pcm && ! floating)
    {
        error = "its sample format (code " + juce::String (format) + ", " + juce::String (bits)
                + " bits) is not PCM of 8, 16, 24 or 32 bits or float of 32 or 64 bits";
        return false;
    }

    info.numChannels = channels;
    info.sampleRate = (int) rate;
    info.bitsPerSample = bits;
    info.isFloat = floating;
    return true;
}

// Expects info as accepted by readFormat and p pointing at bitsPerSample / 8 readable bytes.
// Integer samples are scaled so that the most negative value becomes -1.0.
float sampleAt (const uint8_t* p, const WavInfo& info)
{
    switch (info.bitsPerSample)
    {
        // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -1.0 and 255 becomes
        // about 0.992.
        case 8: return (float) ((int) p[0] - 128) / 128.0f;
        case 16: return (float) (int16_t) littleEndian16 (p) / 32768.0f;
        // The three bytes go into the top of a 32-bit word so that the shift back down carries the
        // sign: FF FF FF becomes FFFFFF00, then -1.
        case 24: return (float) ((int32_t) (((uint32_t) p[0] << 8) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 24)) >> 8) / 8388608.0f;
        case 32:
            if (info.isFloat)
            {
                const auto bits = littleEndian32 (p);
                float value;
                std::memcpy (&value, &bits, sizeof (value));
                return value;
            }
            return (float) ((double) (int32_t) littleEndian32 (p) / 2147483648.0);
        default:
        {
            // Only 64-bit float gets here, as readFormat lets no other width through.
            const auto bits = (uint64_t) littleEndian32 (p) | ((uint64_t) littleEndian32 (p + 4) << 32);
            double value;
            std::memcpy (&value, &bits, sizeof (value));
            // Beyond float's range the conversion is undefined; NaN passes as it is.
            return std::isnan (value) ? (float) value
                                      : (float) juce::jlimit ((double) -std::numeric_limits<float>::max(),
                                                              (double) std::numeric_limits<float>::max(), value);
        }
    }
}
} // namespace

bool readWavInfo (juce::InputStream& in, WavInfo& info, juce::String& error)
{
    info = {};
    // A stream that reports a negative length for "unknown" is turned away by the same test as one
    // that is too short.
    const auto fileSize = in.getTotalLength();
    uint8_t header[12] = {};
    if (fileSize < 12 || ! readExactly (in, 0, header, 12))
    {
        error = "it is too short for a WAV header";
        return false;
    }
    if (! isChunk (header, "RIFF") || ! isChunk (header + 8, "WAVE"))
    {
        error = isChunk (header, "RF64") ? "it is an RF64 file (only RIFF WAVE files are read)" : "it is not a RIFF WAVE file";
        return false;
    }

    // Chunks end where the RIFF size says, or at the end of the file if that is earlier.
    const auto end = juce::jmin (fileSize, (juce::int64) 8 + (juce::int64) littleEndian32 (header + 4));
    bool haveFormat = false, haveData = false;
    juce::int64 dataBytes = 0;

    // Each turn moves on by at least 8 bytes, so the walk ends even when chunks are empty. Fewer
    // than 8 bytes left over at the end are ignored.
    for (juce::int64 position = 12; position + 8 <= end;)
    {
        uint8_t chunk[8];
        if (! readExactly (in, position, chunk, 8))
            break;
        const auto size = littleEndian32 (chunk + 4);
        const auto body = position + 8;

        // The sum is made in 64 bits, so a claimed size near 4 GiB cannot wrap round and pass as a
        // small one.
        if (body + (juce::int64) size > fileSize)
        {
            error = "its chunk " + chunkName (chunk) + " claims " + juce::String ((juce::int64) size) + " bytes, but only "
                    + juce::String (fileSize - body) + " follow in the file";
            return false;
        }

        // The first format chunk and the first data chunk count; repeats are skipped like unknown
        // chunks. Their order does not matter, since for the data only its place and size are
        // noted.
        if (isChunk (chunk, "fmt ") && ! haveFormat)
        {
            if (! readFormat (in, body, size, info, error))
                return false;
            haveFormat = true;
        }
        else if (isChunk (chunk, "data") && ! haveData)
        {
            info.dataStart = body;
            dataBytes = size;
            haveData = true;
        }
        // Chunks are padded to an even length: one at 12 with 5 bytes of content has its body at
        // 20, and the next starts at 26.
        position = body + (juce::int64) size + (size & 1);
    }

    if (! haveFormat || ! haveData)
    {
        error = ! haveFormat ? "it has no format chunk" : "it has no data chunk";
        return false;
    }

    const auto bytesPerFrame = (juce::int64) info.numChannels * info.bitsPerSample / 8;
    // An incomplete last frame is dropped: 1000 bytes of 24-bit stereo, at 6 bytes a frame, give
    // 166 frames and leave 4 bytes unread.
    info.numFrames = dataBytes / bytesPerFrame;
    // This bound of 345600000 samples also lets readWav narrow the frame count to int.
    if (info.numFrames * info.numChannels > maxWavSamples)
    {
        error = "it holds " + juce::String (info.numFrames) + " frames of " + juce::String (info.numChannels)
                + " channels (at most " + juce::String (maxWavSamples) + " samples in all are read)";
        return false;
    }
    return true;
}

bool readWav (const juce::File& file, juce::AudioBuffer<float>& out, double& sampleRate, juce::String& error)
{
    const auto cannotRead = "cannot read WAV file " + file.getFullPathName() + ": ";
    // This comes before opening because opening a pipe could block until something writes to it.
    if (const auto problem = problemReadingRegularFile (file); problem.isNotEmpty())
    {
        error = cannotRead + problem;
        return false;
    }

    juce::FileInputStream in (file);
    if (in.failedToOpen())
    {
        error = cannotRead + in.getStatus().getErrorMessage();
        return false;
    }

    WavInfo info;
    if (! readWavInfo (in, info, error))
    {
        error = cannotRead + error;
        return false;
    }

    out.setSize (info.numChannels, (int) info.numFrames);
    const auto bytesPerSample = info.bitsPerSample / 8;
    const auto bytesPerFrame = bytesPerSample * info.numChannels;
    constexpr int framesPerRead = 4096;
    // At most 4096 frames of 64 channels of 8 bytes, about 2 MB, so the int products cannot
    // overflow.
    std::vector<uint8_t> bytes ((size_t) (framesPerRead * bytesPerFrame));

    // Reading the header leaves the stream wherever its last read ended, so it must be moved to
    // the samples.
    in.setPosition (info.dataStart);
    for (int start = 0; start < out.getNumSamples(); start += framesPerRead)
    {
        const auto frames = juce::jmin (framesPerRead, out.getNumSamples() - start);
        if (in.read (bytes.data(), frames * bytesPerFrame) != frames * bytesPerFrame)
        {
            error = cannotRead + "the file ended early";
            return false;
        }
        // Samples are interleaved: in 16-bit stereo, frame 2 of channel 1 lies at 2 * 4 + 1 * 2 =
        // 10 bytes into the block.
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < info.numChannels; ++ch)
                out.setSample (ch, start + i, sampleAt (bytes.data() + (size_t) (i * bytesPerFrame + ch * bytesPerSample), info));
    }

    // Set only on success; after a failure part-way, out may already be resized and partly filled.
    sampleRate = info.sampleRate;
    return true;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& in, double sampleRate, juce::String& error)
{
    // The output stream would otherwise append to an existing file, leaving the old contents in
    // front.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) in.getNumChannels(), 32, {}, 0));
    // On this path stream still owns the file stream and frees it.
    if (writer == nullptr)
    {
        error = "cannot write WAV data to " + file.getFullPathName();
        return false;
    }
    stream.release(); // the writer owns it now

    if (! writer->writeFromAudioSampleBuffer (in, 0, in.getNumSamples()))
    {
        error = "write failed: " + file.getFullPathName();
        return false;
    }
    return true;
}
} // namespace halvora::tools
