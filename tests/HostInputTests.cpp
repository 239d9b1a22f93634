// The headless host's inputs: WAV headers read directly, and the built
// halvora-host run on bad arguments, files and data-folder logs.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Constants.h"
#include "SignalFiles.h"
#include "fixtures/TestModels.h"

namespace
{
//==============================================================================
// WAV files made byte by byte

void put16 (std::string& s, uint32_t v)
{
    // Low byte first, as RIFF files store numbers; bits above the 16th are dropped. 0xFFFE becomes
    // the bytes FE FF.
    s += (char) (v & 0xff);
    s += (char) ((v >> 8) & 0xff);
}
void put32 (std::string& s, uint32_t v)
{
    // The low half goes first: 48000 is 0x0000BB80 and becomes 80 BB 00 00.
    put16 (s, v & 0xffff);
    put16 (s, v >> 16);
}

// The defaults describe a valid 16-bit stereo file, and a test changes just the fields it is
// about. makeWav writes the fields without checking that they agree, which is how the tests get
// headers that lie.
struct WavSpec
{
    // The format code of the header, 1 for PCM and 3 for float. With extensible set it is ignored
    // and subFormat carries the code.
    uint16_t format = 1;
    uint16_t channels = 2;
    uint32_t rate = 48000;
    uint16_t bits = 16;
    bool extensible = false;
    uint16_t subFormat = 1;
    std::string samples; // the data chunk's bytes
    // Wider than the 32-bit field it fills, so a claimed size of 0xFFFFFFFF stays distinct from
    // the -1 that means "use the real size".
    int64_t dataSizeField = -1; // -1: the size of samples
    std::string extraChunks; // between the format and the data chunk
    const char* riff = "RIFF";
};

// Builds the format chunk first, because its size (16 bytes, or 40 when extensible) has to be
// written before it, then the body, then the RIFF header that states the body's size.
std::string makeWav (const WavSpec& w)
{
    std::string fmt;
    put16 (fmt, w.extensible ? 0xFFFE : w.format);
    put16 (fmt, w.channels);
    put32 (fmt, w.rate);
    // Bytes per second, then bytes per frame: the defaults give 48000 * 2 * 16 / 8 = 192000 and 4.
    // The first is unsigned 32-bit arithmetic, so absurd channel counts or rates wrap around
    // instead of failing here.
    put32 (fmt, w.rate * w.channels * w.bits / 8);
    put16 (fmt, (uint16_t) (w.channels * w.bits / 8));
    put16 (fmt, w.bits);
    if (w.extensible)
    {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format
        // identifier make 22.
        put16 (fmt, 22);
        put16 (fmt, w.bits);
        put32 (fmt, 0);
        // The identifier's first 2 bytes are the format code and the 14 below complete it. Their
        // length is given explicitly because the literal starts with a zero byte, which would
        // otherwise end the string at once.
        put16 (fmt, w.subFormat);
        fmt += std::string ("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    }

    std::string body = "WAVE";
    body += "fmt ";
    put32 (body, (uint32_t) fmt.size());
    body += fmt + w.extraChunks + "data";
    // Only this field can be made false; the samples that follow and the RIFF size below stay true
    // to the bytes really written.
    put32 (body, w.dataSizeField < 0 ? (uint32_t) w.samples.size() : (uint32_t) w.dataSizeField);
    body += w.samples;

    std::string file = w.riff;
    // Counts from "WAVE" on, so it is the file's size less the 8 bytes of the RIFF header.
    put32 (file, (uint32_t) body.size());
    return file + body;
}

// An odd payload is followed by one zero byte that the size field does not count: 7 bytes give a
// chunk of 8 + 7 + 1 = 16 bytes with a stated size of 7. A sizeField of 0 or more replaces the
// true size.
std::string chunk (const char* id, const std::string& bytes, int64_t sizeField = -1)
{
    std::string c = id;
    put32 (c, sizeField < 0 ? (uint32_t) bytes.size() : (uint32_t) sizeField);
    return c + bytes + (bytes.size() % 2 ? std::string (1, '\0') : std::string());
}

std::string scratchFolder()
{
    const auto* tmp = std::getenv ("HALVORA_TEST_TMP");
    return tmp != nullptr ? tmp : std::filesystem::temp_directory_path().string();
}

// Replaces an earlier file of the same name, so the cases can share one name as long as each file
// is used before the next is written.
juce::File writeFile (const std::string& name, const std::string& bytes)
{
    const juce::File file (juce::String (scratchFolder()) + "/" + name);
    file.replaceWithData (bytes.data(), bytes.size());
    return file;
}
} // namespace

TEST (HostWavInput, SampleFormatsDecodeAlike)
{
    // Full scale negative, half scale positive, and zero, in each format.
    struct Case
    {
        const char* name;
        WavSpec spec;
    };
    // Takes the lowest bytesEach bytes of each word, low byte first: 0x800000 with 3 bytes becomes
    // 00 00 80.
    auto samplesOf = [] (const std::vector<uint32_t>& words, int bytesEach) {
        std::string s;
        for (auto w : words)
            for (int b = 0; b < bytesEach; ++b)
                s += (char) ((w >> (8 * b)) & 0xff);
        return s;
    };
    std::string float64;
    for (double v : { -1.0, 0.5, 0.0 })
    {
        uint64_t bits;
        // Copies the bit pattern instead of converting the value. For -1.0 that is
        // 0xBFF0000000000000, written below as the low word 0 and then the high word 0xBFF00000.
        std::memcpy (&bits, &v, 8);
        put32 (float64, (uint32_t) bits);
        put32 (float64, (uint32_t) (bits >> 32));
    }

    // Sets both format fields from one argument. In an extensible file the code goes out as
    // subFormat, since makeWav writes 0xFFFE in the usual place.
    const auto mono = [] (uint16_t format, uint16_t bits, std::string samples, bool extensible = false, std::string extraChunks = {}) {
        WavSpec w;
        w.format = extensible ? 1 : format;
        w.subFormat = format;
        w.extensible = extensible;
        w.channels = 1;
        w.rate = 44100;
        w.bits = bits;
        w.samples = std::move (samples);
        w.extraChunks = std::move (extraChunks);
        return w;
    };

    // 8-bit samples are unsigned with 0x80 as zero, so 0xC0 is (192 - 128) / 128 = 0.5; the wider
    // integers are signed, so 0x4000 / 0x8000 is 0.5 too. 0xBF800000 and 0x3F000000 are the float
    // patterns of -1 and 0.5. The 7-byte JUNK chunk makes the reader step over a pad byte to find
    // the data.
    const Case cases[] = {
        { "8-bit", mono (1, 8, samplesOf ({ 0x00, 0xC0, 0x80 }, 1)) },
        { "16-bit", mono (1, 16, samplesOf ({ 0x8000, 0x4000, 0 }, 2)) },
        { "24-bit", mono (1, 24, samplesOf ({ 0x800000, 0x400000, 0 }, 3)) },
        { "32-bit", mono (1, 32, samplesOf ({ 0x80000000u, 0x40000000, 0 }, 4)) },
        { "32-bit float", mono (3, 32, samplesOf ({ 0xBF800000u, 0x3F000000, 0 }, 4)) },
        { "64-bit float", mono (3, 64, float64) },
        { "extensible 24-bit", mono (1, 24, samplesOf ({ 0x800000, 0x400000, 0 }, 3), true) },
        { "extensible float", mono (3, 32, samplesOf ({ 0xBF800000u, 0x3F000000, 0 }, 4), true) },
        { "metadata before the data", mono (1, 16, samplesOf ({ 0x8000, 0x4000, 0 }, 2), false,
                                            chunk ("LIST", std::string ("INFOISFT\x03\0\0\0ab", 14)) + chunk ("JUNK", std::string (7, 'x'))) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> out;
        double rate = 0;
        juce::String error;
        ASSERT_TRUE (halvora::tools::readWav (writeFile ("in.wav", makeWav (c.spec)), out, rate, error)) << error;
        EXPECT_EQ (rate, 44100.0);
        ASSERT_EQ (out.getNumChannels(), 1);
        ASSERT_EQ (out.getNumSamples(), 3);
        EXPECT_NEAR (out.getSample (0, 0), -1.0f, 1e-6);
        EXPECT_NEAR (out.getSample (0, 1), 0.5f, 1e-2); // 8 bits: 0xC0 is 0.5
        // Zero is compared exactly: an offset in the 8-bit conversion, or silence turned into a
        // tiny signal, would show here.
        EXPECT_EQ (out.getSample (0, 2), 0.0f);
    }

    // What the host writes, it reads back.
    juce::AudioBuffer<float> written (3, 1000), readBack;
    // Each channel gets its own frequency, so swapped or wrongly interleaved channels cannot pass
    // the comparison.
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 1000; ++i)
            written.setSample (ch, i, (float) std::sin (0.01 * i * (ch + 1)));
    juce::String error;
    double rate = 0;
    const juce::File file (juce::String (scratchFolder()) + "/written.wav");
    ASSERT_TRUE (halvora::tools::writeWav (file, written, 96000, error)) << error;
    ASSERT_TRUE (halvora::tools::readWav (file, readBack, rate, error)) << error;
    EXPECT_EQ (rate, 96000.0);
    ASSERT_EQ (readBack.getNumChannels(), 3);
    ASSERT_EQ (readBack.getNumSamples(), 1000);
    // Equality, not nearness, so rounding on the way to the file or back would fail. Every 97th
    // sample is compared, 11 in each channel.
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 1000; i += 97)
            EXPECT_EQ (readBack.getSample (ch, i), written.getSample (ch, i));
}

TEST (HostWavInput, BadHeadersAreRefusedBeforeAllocation)
{
    const std::string someSamples (64, '\0');
    struct Case
    {
        const char* name;
        std::function<std::string()> bytes;
        const char* message;
    };
    // Turns a change to the default header into a function that builds the file when its case
    // runs. The change comes after the samples are set, so it can replace any field. someSamples
    // is held by reference and must outlive the cases.
    const auto wav = [&] (std::function<void (WavSpec&)> change) {
        return [&someSamples, change] {
            WavSpec spec;
            spec.samples = someSamples;
            change (spec);
            return makeWav (spec);
        };
    };

    // The messages quote the header's numbers in decimal: 0x7FFFFFF0 is 2147483632 and 0x55 is 85.
    // For "no data chunk" the default file has no samples, so its last 8 bytes are exactly the
    // data chunk's id and size, and cutting them leaves a file that ends after its format chunk.
    const Case cases[] = {
        { "65535 channels", wav ([] (WavSpec& w) { w.channels = 65535; }), "claims 65535 channels" },
        { "no channels", wav ([] (WavSpec& w) { w.channels = 0; }), "claims 0 channels" },
        { "rate 0", wav ([] (WavSpec& w) { w.rate = 0; }), "sample rate of 0 Hz" },
        { "rate 4 GHz", wav ([] (WavSpec& w) { w.rate = 4000000000u; }), "sample rate of 4000000000 Hz" },
        { "data size 0xFFFFFFFF", wav ([] (WavSpec& w) { w.dataSizeField = 0xFFFFFFFF; }), "claims 4294967295 bytes" },
        { "metadata chunk past the end", wav ([] (WavSpec& w) { w.extraChunks = chunk ("LIST", "INFO", 0x7FFFFFF0); }),
          "\"LIST\" claims 2147483632 bytes" },
        { "12-bit samples", wav ([] (WavSpec& w) { w.bits = 12; }), "not PCM of 8, 16, 24 or 32 bits" },
        { "0 bits", wav ([] (WavSpec& w) { w.bits = 0; }), "not PCM" },
        { "ADPCM", wav ([] (WavSpec& w) { w.format = 2; w.bits = 4; }), "code 2" },
        { "16-bit float", wav ([] (WavSpec& w) { w.format = 3; }), "code 3, 16 bits" },
        { "unknown extensible sub-format", wav ([] (WavSpec& w) { w.extensible = true; w.subFormat = 0x55; }), "code 85" },
        { "RF64", wav ([] (WavSpec& w) { w.riff = "RF64"; }), "RF64" },
        { "not RIFF", [] { return std::string ("OggS and some more bytes"); }, "not a RIFF WAVE file" },
        { "too short", [] { return std::string ("RIFF"); }, "too short" },
        { "no chunks", [] { std::string s = "RIFF"; put32 (s, 4); return s + "WAVE"; }, "no format chunk" },
        { "no data chunk", [] { auto s = makeWav ({}); return s.substr (0, s.size() - 8); }, "no data chunk" },
        { "format chunk too short", [] { std::string s = "RIFF"; put32 (s, 16); return s + "WAVE" + chunk ("fmt ", "abcd"); },
          "format chunk is too short" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Values no case would produce, 7 samples and a rate of 123, show below that a refused
        // file leaves the caller's buffer and rate as they were.
        juce::AudioBuffer<float> out (1, 7);
        double rate = 123;
        juce::String error;
        EXPECT_FALSE (halvora::tools::readWav (writeFile ("bad.wav", c.bytes()), out, rate, error));
        EXPECT_TRUE (error.contains (c.message)) << error;
        // The message has to name the file as well as the reason.
        EXPECT_TRUE (error.contains ("bad.wav")) << error;
        EXPECT_EQ (rate, 123.0);
        EXPECT_EQ (out.getNumSamples(), 7);
    }

    // More samples than an hour of 48 kHz stereo, in a sparse file that holds them all.
    {
        WavSpec spec;
        // 16-bit samples take 2 bytes each, so the 4 extra bytes are one stereo frame, 2 samples
        // beyond the limit.
        const auto bytes = (uint32_t) (halvora::tools::maxWavSamples * 2 + 4);
        spec.dataSizeField = bytes;
        const auto file = writeFile ("long.wav", makeWav (spec));
        // makeWav wrote only the headers; growing the file by exactly the claimed size makes the
        // claim true, so it is the sample limit that refuses it and not the check against the
        // file's length.
        std::filesystem::resize_file (file.getFullPathName().toStdString(), (uintmax_t) file.getSize() + bytes);
        juce::AudioBuffer<float> out;
        double rate = 0;
        juce::String error;
        EXPECT_FALSE (halvora::tools::readWav (file, out, rate, error));
        EXPECT_TRUE (error.contains ("samples in all")) << error;
        EXPECT_EQ (out.getNumSamples(), 0);
        // Removed at once, because its nominal size is large even where the file system stores it
        // as a hole.
        file.deleteFile();
    }

    // Files that are not there or not regular.
    const auto folder = juce::File (juce::String (scratchFolder()));
    // Three different answers are expected. The device matters most: it has no end, so reading it
    // whole would never finish.
    for (const auto& [path, message] : { std::pair<juce::String, const char*> { folder.getFullPathName() + "/missing.wav", "no such file" },
                                         { folder.getFullPathName(), "a folder" },
                                         { "/dev/zero", "not a regular file" } })
    {
        SCOPED_TRACE (path);
        juce::AudioBuffer<float> out;
        double rate = 0;
        juce::String error;
        EXPECT_FALSE (halvora::tools::readWav (juce::File (path), out, rate, error));
        EXPECT_TRUE (error.contains (message)) << error;
    }
}

//==============================================================================
// The built host

namespace
{
// exitCode stays -1 when no status came back, either because the shell could not be started or
// because it ended before printing the mark.
struct Run
{
    int exitCode = -1;
    juce::String output; // standard output and error together
    double seconds = 0;
};

// A variable that is unset and one that is set but empty come out alike, which lets SetUp test
// both with isEmpty.
juce::String envOrEmpty (const char* name)
{
    const auto* value = std::getenv (name);
    return value != nullptr ? juce::String (value) : juce::String();
}

// The exit status comes through a shell, which tells a crash (128 + signal) from
// an exit; the framework's child process reads a signal's end as 0.
Run runHost (const juce::StringArray& arguments)
{
    // Printed by the shell after the host ends, and searched for below to tell the status from the
    // host's own output.
    const juce::String statusMark ("[halvora-host exit status ");
    // The host's path becomes $0 and the remaining words "$@", so the shell passes them on unsplit
    // and paths with spaces survive. The redirection merges error output into standard output in
    // the order it was written.
    juce::StringArray command { "/bin/sh", "-c", "\"$0\" \"$@\" 2>&1; echo \"" + statusMark + "$?]\"",
                                envOrEmpty ("HALVORA_HOST"), "--plugin", envOrEmpty ("HALVORA_BUNDLE") };
    command.addArray (arguments);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    // Read before waiting: a child that fills the pipe while nobody reads would block and never
    // finish.
    run.output = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (120000))
        process.kill();
    run.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    // The last occurrence counts, since the shell prints its mark after everything the host wrote.
    const auto mark = run.output.lastIndexOf (statusMark);
    if (mark >= 0)
    {
        // Parsing stops at the closing bracket, so "139]" gives 139, which is 128 + 11, a
        // segmentation fault. The mark is then cut off and the tests see only the host's text.
        run.exitCode = run.output.substring (mark + statusMark.length()).getIntValue();
        run.output = run.output.substring (0, mark);
    }
    return run;
}

juce::File logFile() { return APP_DATA_FOLDER.getChildFile ("halvora.log"); }

// Runs the real executable with the real bundle, so its tests share one log file and one models
// folder on disk.
class BuiltHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test's body from running; TearDown still runs, so it must
        // cope with a log that does not exist.
        if (envOrEmpty ("HALVORA_HOST").isEmpty() || envOrEmpty ("HALVORA_BUNDLE").isEmpty())
            GTEST_SKIP() << "HALVORA_HOST and HALVORA_BUNDLE name the host and the bundle";
        // A test may put a link or a file in the log's place before the host has run, and that
        // needs the folder to exist.
        APP_DATA_FOLDER.createDirectory();
    }

    void TearDown() override
    {
        // Whatever a case put in the log's place goes, so the next starts afresh.
        std::error_code ignored;
        // Removes a link itself and not what it points to. With the error code passed in, a
        // failure does not throw, and a missing log is no error.
        std::filesystem::remove (logFile().getFullPathName().toStdString(), ignored);
    }
};
} // namespace

TEST_F (BuiltHost, BadArgumentsAndFilesAreRefusedWithAMessage)
{
    // Writes the file when it is called, which is inside a case's arguments function. The cases
    // share host.wav, so each has to write its own version just before its run.
    const auto wav = [] (std::function<void (WavSpec&)> change) {
        WavSpec spec;
        spec.samples = std::string (64, '\0');
        change (spec);
        return writeFile ("host.wav", makeWav (spec)).getFullPathName();
    };

    // Exit code 2 stands for a command line that cannot be parsed, such as "48k" for a rate; 1 for
    // one that parses but is then refused, such as a gain of 5 or an unusable input file.
    struct Case
    {
        const char* name;
        std::function<juce::StringArray()> arguments;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        { "a set value that is no number", [] { return juce::StringArray { "--set", "dry_gain=abc", "--info" }; }, 2,
          "--set dry_gain expects a number, got \"abc\"" },
        { "a set value with an overflowing exponent", [] { return juce::StringArray { "--set", "p1=1e99999999999", "--info" }; }, 2,
          "--set p1 expects a number" },
        { "a set value out of range", [] { return juce::StringArray { "--set", "dry_gain=5", "--info" }; }, 1,
          "parameter \"dry_gain\" takes 0.00 to 1.00, got \"5\"" },
        { "a rate that is no number", [] { return juce::StringArray { "--rate", "48k", "--info" }; }, 2,
          "--rate expects a number, got \"48k\"" },
        { "a block size with a fraction", [] { return juce::StringArray { "--block", "256.5", "--info" }; }, 2,
          "--block expects a whole number" },
        { "seconds that are no number", [] { return juce::StringArray { "--seconds", "nan", "--info" }; }, 2,
          "--seconds expects a number" },
        { "a missing input file", [] { return juce::StringArray { "--in", scratchFolder() + "/none.wav", "--out", scratchFolder() + "/o.wav" }; }, 1,
          "none.wav: no such file" },
        { "an input that is a folder", [] { return juce::StringArray { "--in", scratchFolder(), "--out", scratchFolder() + "/o.wav" }; }, 1,
          "a folder, not a file" },
        { "65535 channels", [&] { return juce::StringArray { "--in", wav ([] (WavSpec& w) { w.channels = 65535; }), "--out", scratchFolder() + "/o.wav" }; }, 1,
          "claims 65535 channels" },
        { "a data size of 0xFFFFFFFF", [&] { return juce::StringArray { "--in", wav ([] (WavSpec& w) { w.dataSizeField = 0xFFFFFFFF; }), "--out", scratchFolder() + "/o.wav" }; }, 1,
          "claims 4294967295 bytes" },
        { "an absurd sample rate", [&] { return juce::StringArray { "--in", wav ([] (WavSpec& w) { w.rate = 4000000000u; }), "--out", scratchFolder() + "/o.wav" }; }, 1,
          "sample rate of 4000000000 Hz" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = runHost (c.arguments());
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE (run.output.contains (c.message)) << run.output;
        // A refusal has to come before any output: nothing reported as rendered, and no output
        // file left behind.
        EXPECT_FALSE (run.output.contains ("rendered")) << run.output;
        EXPECT_FALSE (juce::File (juce::String (scratchFolder()) + "/o.wav").exists());
    }
}

TEST_F (BuiltHost, LoadReportFollowsWhatThePluginDid)
{
    halvora::test::writeIdentityModel (halvora::test::modelsFolderPath ("plain.pt"));
    halvora::test::writeFaultyModel (halvora::test::modelsFolderPath ("rate-fails.pt"), halvora::test::Faulty::rateReturnsNone);
    halvora::test::writeNotAnArchive (halvora::test::modelsFolderPath ("broken.pt"));

    // The absent texts matter as much as the present ones: they catch a host that reports success
    // and failure together, or adds a note to a plain load.
    struct Case
    {
        const char* model;
        int exitCode;
        std::vector<const char*> present, absent;
    };
    const Case cases[] = {
        { "plain.pt", 0, { "loaded model plain.pt" }, { "note:", "could not load" } },
        // The rate method fails, the model plays all the same.
        { "rate-fails.pt", 0, { "loaded model rate-fails.pt", "note: the plug-in plays the model but logged: error setting sr and buffer size of the model" }, { "could not load" } },
        { "broken.pt", 1, { "the plug-in could not load \"broken.pt\": error loading the model" }, { "loaded model" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.model);
        // Only the file's name is passed; the models were written to the models folder above.
        const auto run = runHost ({ "--model", c.model, "--info" });
        EXPECT_EQ (run.exitCode, c.exitCode) << run.output;
        for (const auto* text : c.present)
            EXPECT_TRUE (run.output.contains (text)) << text << "\n"
                                                     << run.output;
        for (const auto* text : c.absent)
            EXPECT_FALSE (run.output.contains (text)) << text << "\n"
                                                      << run.output;
    }
}

TEST_F (BuiltHost, LogsThatAreNotRegularOrHugeDoNotStallTheLoad)
{
    halvora::test::writeIdentityModel (halvora::test::modelsFolderPath ("plain.pt"));
    const auto logPath = logFile().getFullPathName().toStdString();

    // A link to a device that reads endless zeros.
    std::filesystem::create_symlink ("/dev/full", logPath);
    // Reading that device gives zeros without end and writing to it fails for lack of space, so
    // the host can neither find the end of such a log nor get a report through it.
    auto run = runHost ({ "--model", "plain.pt", "--info" });
    // The model itself is fine, as the next run shows; the host fails because the log is not a
    // regular file, and it must not claim that the model loaded.
    EXPECT_EQ (run.exitCode, 1) << run.output;
    EXPECT_TRUE (run.output.contains ("halvora.log: not a regular file")) << run.output;
    EXPECT_FALSE (run.output.contains ("loaded model")) << run.output;
    // Takes away the link, so that the next run starts with an ordinary log.
    std::filesystem::remove (logPath);

    // Gives the usual time on this machine for the comparison at the end. It is asserted because a
    // failed run would make that time meaningless.
    const auto usual = runHost ({ "--model", "plain.pt", "--info" });
    ASSERT_EQ (usual.exitCode, 0) << usual.output;

    // A 4 GiB sparse log: only what the load adds is read. Reading it whole took
    // many seconds; the bound is about that, not the machine's speed.
    std::filesystem::remove (logPath);
    {
        // resize_file needs an existing file, so an empty one is created and closed first.
        std::ofstream create (logPath);
    }
    // The cast comes before the shift because 4 << 30 does not fit in an int; the result is
    // 4294967296 bytes, one more than 32 bits can hold.
    std::filesystem::resize_file (logPath, (uintmax_t) 4 << 30);
    run = runHost ({ "--model", "plain.pt", "--info" });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("loaded model plain.pt")) << run.output;
    EXPECT_LT (run.seconds, usual.seconds + 5.0) << run.output;
}
