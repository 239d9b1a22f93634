/*
 * Tests how a plug-in processor writes its state to a binary blob, restores it, and reacts to
 * changes of the model path. A typical test takes the XML text out of a saved blob, edits it as a
 * string, wraps it again and hands it to a fresh processor. The outcome is then read from the
 * parameter tree, the raw parameter values and the number of model loads that were reported. The
 * load reports are set up before the state or path is set, and the loads are waited for before
 * they are counted. Table tests build a new processor for each row, so no row depends on the one
 * before it.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Constants.h"
#include "PathConfinement.h"
#include "PluginProcessor.h"
#include "StateBlob.h"
#include "fixtures/ProcessorTestAccess.h"
#include "fixtures/ModelLoadReports.h"

using halvora::test::ModelLoadReports;

namespace
{
juce::MemoryBlock save (HalvoraAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

std::string xmlOf (const juce::MemoryBlock& blob)
{
    // The text sits between an 8-byte header (4 bytes of magic, 4 of length) and one closing zero
    // byte, so a 109-byte blob holds 100 bytes of text. The blob must have at least 9 bytes, since
    // the subtraction is unsigned.
    return std::string (static_cast<const char*> (blob.getData()) + 8, blob.getSize() - 9);
}

// A blob in the framework's layout around raw text bytes, with a chosen length field.
juce::MemoryBlock blob (const std::string& text, int64_t lengthField = -1, uint32_t magic = 0x21324356)
{
    // Two negative values are requests, not lengths: -1 asks for the true text size, and -2 is
    // kept so that a negative number, -5, is written below. Zero and positive values go into the
    // blob unchanged, even when they don't match the text.
    if (lengthField < 0 && lengthField != -2)
        lengthField = (int64_t) text.size();
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    // The stream writes integers least significant byte first, so the default 0x21324356 comes out
    // as 56 43 32 21, which reads "VC2!".
    out.writeInt ((int) magic);
    out.writeInt (lengthField == -2 ? -5 : (int) lengthField);
    out.write (text.data(), text.size());
    out.writeByte (0);
    // The stream may enlarge the block beyond what was written, and flushing trims it to the exact
    // size. It has to happen before the return, because the stream is destroyed only after the
    // return value has been formed.
    out.flush();
    return block;
}

std::string replaced (std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find (from);
    // A pattern that isn't found fails the test. Otherwise a case that relies on the edit would go
    // on with unchanged text and prove nothing. Only the first match is replaced.
    EXPECT_NE (at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace (at, from.size(), to);
    return text;
}

std::string replacedAll (std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the pattern
    // isn't replaced again. Unlike the single replacement, finding no match at all is not
    // reported.
    for (auto at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
    return text;
}

// The ids are joined in tree order, so one string comparison checks both which children exist and
// how they are ordered.
juce::String childIds (const juce::ValueTree& tree)
{
    juce::StringArray ids;
    for (const auto& c : tree)
        ids.add (c.getProperty ("id").toString());
    return ids.joinIntoString (",");
}

float rawValue (HalvoraAudioProcessor& p, const juce::String& id)
{
    return p.getParameterManager().getRawParameterValue (id)->load();
}

void setHost (HalvoraAudioProcessor& p, const juce::String& id, float normalised)
{
    p.getParameterManager().getParameter (id)->setValueNotifyingHost (normalised);
}

// A saved state naming the model file "restored.pt", whose loads can be seen.
std::string namingRestoredModel (const std::string& xml)
{
    // The path makes acceptance visible from outside: a restored blob starts one load of this
    // file, a refused one starts none. The text must come from a state whose model path is still
    // empty, or the replacement fails the test.
    return replaced (xml, "id=\"model_path\" value=\"\"", "id=\"model_path\" value=\"restored.pt\"");
}

// Eight ids in alphabetical order, then seven that are not sorted, which gives the 15 children
// expected elsewhere. The comparison is exact, so adding, renaming or moving a parameter means
// changing this text too.
const char* const constructionOrder = "dry_gain,input_gain,output_gain,p1,p2,p3,p4,wet_gain,"
                                      "plugin_version,sdk_version,model_id,preset_id,model_path,is_model_loading,instance_id";
} // namespace

TEST (State, SavedBlobLayoutAndRoundTripIntoFreshInstance)
{
    HalvoraAudioProcessor source;
    setHost (source, P1, 0.25f);
    source.getParameterManager().setHiddenParameter (MODEL_ID, 7);
    // A state saved by another version brings that version's text.
    source.getParameterManager().setHiddenParameter (PLUGIN_VERSION, "0.9.4");
    // Named in the state, the model is loaded again by the instance that restores it.
    const auto model = ModelLoadReports::writeNonModel ("restored.pt");
    {
        // The reports object exists before the path is set, so that the load started by setting it
        // is counted. The source is saved only after that load has been waited for.
        ModelLoadReports sourceLoads (source);
        source.getParameterManager().setHiddenParameter (MODEL_PATH, "restored.pt");
        sourceLoads.waitForLoads (model, 1);
    }
    const auto saved = save (source);

    const auto* bytes = static_cast<const uint8_t*> (saved.getData());
    // This has to stop the test on failure: the lines below read the header and index the last
    // byte, and the size minus 9 would wrap around for a shorter blob.
    ASSERT_GT (saved.getSize(), 9u);
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    // The length field counts the text alone, without the header and the closing zero. A 100-byte
    // text is stored with length 100 in 109 bytes.
    EXPECT_EQ ((size_t) juce::ByteOrder::littleEndianInt (bytes + 4), saved.getSize() - 9);
    EXPECT_EQ (bytes[saved.getSize() - 1], 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ (xmlOf (saved).rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);

    HalvoraAudioProcessor target;
    ModelLoadReports targetLoads (target);
    target.setStateInformation (saved.getData(), (int) saved.getSize());
    // The restore loads the model it names; its tree is read once that is over.
    const auto targetLoadCount = targetLoads.waitForLoads (model, 1);

    const auto& tree = target.getParameterManager().state;
    EXPECT_EQ (childIds (tree), childIds (source.getParameterManager().state));
    EXPECT_EQ (tree.getNumChildren(), 15);
    for (const auto& child : tree)
    {
        // XML attributes carry no types, so a restored value is a string even where a number was
        // set: the model id 7 comes back as "7". The loading flag is left out because a restore
        // gives it a real bool.
        if (child.getProperty ("id").toString() != IS_MODEL_LOADING)
        {
            EXPECT_TRUE (child.getProperty ("value").isString()) << child.getProperty ("id").toString();
        }
    }

    const auto sourceId = source.getParameterManager().state.getChildWithProperty ("id", INSTANCE_ID).getProperty ("value").toString();
    EXPECT_EQ (tree.getChildWithProperty ("id", INSTANCE_ID).getProperty ("value").toString(), sourceId);
    EXPECT_EQ (tree.getChildWithProperty ("id", PLUGIN_VERSION).getProperty ("value").toString(), "0.9.4");
    EXPECT_EQ (tree.getChildWithProperty ("id", MODEL_ID).getProperty ("value").toString(), "7");
    EXPECT_FLOAT_EQ (rawValue (target, P1), 0.25f);
    EXPECT_EQ (targetLoadCount, 1);

    // What the restored instance saves is accepted again by a fresh one.
    HalvoraAudioProcessor third;
    ModelLoadReports thirdLoads (third);
    // This blob is made from a tree that has itself been restored, with strings where the source
    // had numbers, so it also covers saving those values a second time.
    const auto again = save (target);
    third.setStateInformation (again.getData(), (int) again.getSize());
    EXPECT_EQ (thirdLoads.waitForLoads (model, 1), 1);
}

TEST (State, FreshInstanceSavesConstructionOrder)
{
    HalvoraAudioProcessor p;
    HalvoraAudioProcessor q;
    const auto saved = save (p);
    q.setStateInformation (saved.getData(), (int) saved.getSize());
    // The order is read from the restoring instance, so it has to survive both the save and the
    // restore.
    EXPECT_EQ (childIds (q.getParameterManager().state), constructionOrder);
}

TEST (State, BlobAcceptanceTable)
{
    HalvoraAudioProcessor reference;
    const auto model = ModelLoadReports::writeNonModel ("restored.pt");
    const auto base = namingRestoredModel (xmlOf (save (reference)));
    const std::string p1Default = "id=\"p1\" value=\"0.5\"";
    const std::string p1Changed = "id=\"p1\" value=\"0.25\"";
    // Three different values of p1 tell the outcomes apart: 0.25 comes from the blob, 0.75 is set
    // on the processor before the call, and 0.5 is the default. A result of 0.5 would mean the
    // value had been reset instead of kept.
    const auto valid = replaced (base, p1Default, p1Changed);
    const std::string presetNode = "<PARAMX id=\"preset_id\" value=\"0\"/>";

    struct Case
    {
        const char* name;
        // Each blob is built only when its row runs. The functions capture the local texts by
        // reference, so they must be called while those are in scope.
        std::function<juce::MemoryBlock()> make;
        bool accepted;
        float expectedP1; // after the call, when accepted
    };

    // These bytes get no header or closing zero added. The row that uses it brings its own header,
    // whose length bytes ff ff ff 7f read as 2147483647, with only a few bytes following.
    const auto raw = [] (std::string bytes) { juce::MemoryBlock b (bytes.data(), bytes.size()); return b; };
    std::string deep;
    // 100,000 opening tags, 300,000 bytes, that are never closed. The restore must return normally
    // from such depth, with the state unchanged.
    for (int i = 0; i < 100000; ++i) deep += "<a>";

    // A length larger than the data is accepted, but one that cuts the text is not. A bad number
    // in a host value doesn't refuse the blob: the rest is restored and p1 stays at 0.75. The
    // number "2.5e-00000001" is valid and gives 0.25, while "1e999" is too large for a double. The
    // size cap row adds as many spaces as the cap allows bytes, so it goes over the cap whatever
    // the length of the text.
    const std::vector<Case> cases {
        { "valid", [&] { return blob (valid); }, true, 0.25f },
        { "tag in other case", [&] { return blob (replacedAll (valid, "HalvoraValueTree", "HALVORAvalueTREE")); }, true, 0.25f },
        { "length beyond the data", [&] { return blob (valid, 1 << 20); }, true, 0.25f },
        { "empty", [&] { return juce::MemoryBlock(); }, false, 0 },
        { "8 bytes", [&] { auto b = blob (valid); b.setSize (8); return b; }, false, 0 },
        { "wrong magic", [&] { return blob (valid, -1, 0x21324357); }, false, 0 },
        { "length 0", [&] { return blob (valid, 0); }, false, 0 },
        { "negative length", [&] { return blob (valid, -2); }, false, 0 },
        { "length cuts the text", [&] { return blob (valid, 60); }, false, 0 },
        { "14 children", [&] { return blob (replaced (valid, presetNode, "")); }, false, 0 },
        { "16 children", [&] { return blob (replaced (valid, presetNode, presetNode + "<PARAMX id=\"extra\" value=\"1\"/>")); }, false, 0 },
        { "duplicate id", [&] { return blob (replaced (valid, "id=\"preset_id\"", "id=\"model_id\"")); }, false, 0 },
        { "unknown id", [&] { return blob (replaced (valid, "id=\"preset_id\"", "id=\"Preset_id\"")); }, false, 0 },
        { "not xml", [&] { return blob ("this is not xml at all"); }, false, 0 },
        { "over the size cap", [&] { return blob (valid + std::string ((size_t) maxStateBlobBytes, ' ')); }, false, 0 },
        { "invalid utf-8", [&] { return blob (replaced (valid, "value=\"0.2.3\"", "value=\"0.2\xC0\x80.3\"")); }, false, 0 },
        { "truncated utf-8 sequence", [&] { return blob (replaced (valid, "value=\"0.2.3\"", "value=\"\xE2\x82\"")); }, false, 0 },
        { "surrogate in utf-8", [&] { return blob (replaced (valid, "value=\"0.2.3\"", "value=\"\xED\xA0\x80\"")); }, false, 0 },
        { "doctype with entities", [&] { return blob (replaced (valid, "?>", "?><!DOCTYPE HalvoraValueTree [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>")); }, false, 0 },
        { "nested element", [&] { return blob (replaced (valid, presetNode, "<PARAMX id=\"preset_id\" value=\"0\"><x/></PARAMX>")); }, false, 0 },
        { "deep nesting", [&] { return blob (replaced (valid, presetNode, "<PARAMX id=\"preset_id\" value=\"0\">" + deep)); }, false, 0 },
        { "base64 attribute", [&] { return blob (replaced (valid, "id=\"preset_id\" value=\"0\"", "id=\"preset_id\" base64:value=\"AAAA\"")); }, false, 0 },
        { "processing instruction inside", [&] { return blob (replaced (valid, presetNode, presetNode + "<?pi x?>")); }, false, 0 },
        { "raw < in an attribute value", [&] { return blob (replaced (valid, "value=\"0.2.3\"", "value=\"0<?x\"")); }, false, 0 },
        { "raw garbage", [&] { return raw ("VC2!\xff\xff\xff\x7f garbage"); }, false, 0 },
        // Unfinished references at the end of the text: the framework's reader steps past its end.
        { "hex reference ending the text", [&] { return blob ("<e>&#x"); }, false, 0 },
        { "hex digit ending the text", [&] { return blob ("<e>&#x4"); }, false, 0 },
        { "decimal reference ending the text", [&] { return blob (valid.substr (0, valid.find ("value=\"0.2.3\"") + 7) + "&#12"); }, false, 0 },
        { "host value with an overflowing exponent", [&] { return blob (replaced (valid, p1Changed, "id=\"p1\" value=\"1e99999999999\"")); }, true, 0.75f },
        { "host value in hexadecimal", [&] { return blob (replaced (valid, p1Changed, "id=\"p1\" value=\"0x10\"")); }, true, 0.75f },
        { "host value with spaces", [&] { return blob (replaced (valid, p1Changed, "id=\"p1\" value=\" 0.25\"")); }, true, 0.75f },
        { "host value with a long exponent", [&] { return blob (replaced (valid, p1Changed, "id=\"p1\" value=\"2.5e-00000001\"")); }, true, 0.25f },
        { "non-finite host value", [&] { return blob (replaced (valid, p1Changed, "id=\"p1\" value=\"nan\"")); }, true, 0.75f },
        { "infinite host value", [&] { return blob (replaced (valid, p1Changed, "id=\"p1\" value=\"1e999\"")); }, true, 0.75f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HalvoraAudioProcessor p;
        ModelLoadReports loads (p);
        setHost (p, P1, 0.75f);
        // Taken after p1 is set to 0.75, so the comparison for refused blobs also notices a lost
        // host value. It compares whole blobs byte for byte, which covers every saved parameter at
        // once.
        const auto before = save (p);

        const auto data = c.make();
        p.setStateInformation (data.getData(), (int) data.getSize());
        const auto loadCount = loads.waitForLoads (model, c.accepted ? 1 : 0);

        if (c.accepted)
        {
            EXPECT_EQ (loadCount, 1);
            EXPECT_FLOAT_EQ (rawValue (p, P1), c.expectedP1);
            EXPECT_EQ (p.getParameterManager().state.getNumChildren(), 15);
            // The value is held both as a raw parameter and as text in the tree. Checking only the
            // first would miss a "nan" or "1e999" left in the node, to be saved again later.
            EXPECT_TRUE (std::isfinite (p.getParameterManager().state.getChildWithProperty ("id", P1).getProperty ("value").toString().getDoubleValue()));
        }
        else
        {
            EXPECT_EQ (loadCount, 0);
            EXPECT_TRUE (save (p) == before);
        }
    }
}

// Saved texts carry the five named entities and numeric references (the framework
// writes every non-ASCII character as one); nothing else may follow an "&".
TEST (State, ReferencesInBlobTable)
{
    HalvoraAudioProcessor reference;
    const auto model = ModelLoadReports::writeNonModel ("restored.pt");
    const auto base = namingRestoredModel (xmlOf (save (reference)));
    // The preset id comes back as plain text, so the decoded characters can be compared directly.
    const std::string presetValue = "id=\"preset_id\" value=\"0\"";

    struct Case
    {
        std::string valueText; // as written between the quotes
        const char* restored; // UTF-8; nullptr: the blob is refused
    };
    // The limits are tested from both sides: 10FFFF is accepted, while 110000 and its decimal form
    // 1114112 are refused. Leading zeros are fine in the ten-digit decimal 65, but nine hex digits
    // are too many. The expected text for the emoji is split into two literals because a hex
    // escape would otherwise take the following "AA" as more digits.
    const Case cases[] = {
        { "&amp;&lt;&gt;&quot;&apos;", "&<>\"'" },
        { "caf&#233;", "caf\xc3\xa9" },
        { "&#x1F600;&#X41;&#65;", "\xf0\x9f\x98\x80"
                                  "AA" },
        { "&#x10FFFF;", "\xf4\x8f\xbf\xbf" },
        { "&#0000000065;", "A" },
        { "&#x41", nullptr }, // no ";"
        { "&#65", nullptr },
        { "&#;", nullptr },
        { "&#x;", nullptr },
        { "&#0;", nullptr },
        { "&#x0;", nullptr },
        { "&#xD800;", nullptr }, // a surrogate
        { "&#x110000;", nullptr }, // beyond Unicode
        { "&#1114112;", nullptr },
        { "&#99999999999999;", nullptr },
        { "&#x000000041;", nullptr }, // more hex digits than the framework reads
        { "&#12a;", nullptr }, // the framework takes any character for a decimal digit
        { "&#xG1;", nullptr },
        { "&AMP;", nullptr },
        { "&nbsp;", nullptr },
        { "&amp", nullptr },
        { "a & b", nullptr },
        { "&", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.valueText);
        HalvoraAudioProcessor p;
        ModelLoadReports loads (p);
        const auto before = save (p);

        // The text goes in without escaping, and the length field is computed from the edited
        // text. A refusal can therefore come only from the reference itself, not from a wrong
        // length.
        const auto data = blob (replaced (base, presetValue, "id=\"preset_id\" value=\"" + c.valueText + "\""));
        p.setStateInformation (data.getData(), (int) data.getSize());
        const auto loadCount = loads.waitForLoads (model, c.restored != nullptr ? 1 : 0);

        if (c.restored != nullptr)
        {
            EXPECT_EQ (p.getParameterManager().state.getChildWithProperty ("id", PRESET_ID).getProperty ("value").toString(),
                       juce::String::fromUTF8 (c.restored));
            EXPECT_EQ (loadCount, 1);
        }
        else
        {
            EXPECT_TRUE (save (p) == before);
            EXPECT_EQ (loadCount, 0);
        }
    }
}

TEST (State, LoadingFlagOfTheBlobIsNotRestored)
{
    HalvoraAudioProcessor p;
    const auto text = replaced (xmlOf (save (p)), "id=\"is_model_loading\" value=\"0\"", "id=\"is_model_loading\" value=\"1\"");
    const auto data = blob (text);
    p.setStateInformation (data.getData(), (int) data.getSize());
    const auto flag = p.getParameterManager().state.getChildWithProperty ("id", IS_MODEL_LOADING).getProperty ("value");
    // A string "0" would also convert to false, so the type is checked first. The state names no
    // model, so no load is under way that could set the flag.
    EXPECT_TRUE (flag.isBool());
    EXPECT_FALSE ((bool) flag);
}

TEST (State, ReloadTriggers)
{
    HalvoraAudioProcessor p;
    ModelLoadReports loads (p);
    const auto a = ModelLoadReports::writeNonModel ("a.pt");
    const auto b = ModelLoadReports::writeNonModel ("b.pt");
    auto& params = p.getParameterManager();
    // Announces a change of the request property without storing a value, holding the lock for the
    // hidden parameters while it touches the tree. This is what makes an unchanged path load
    // again.
    const auto signal = [&] {
        const juce::ScopedLock sl (params.hiddenParameterLock);
        params.state.sendPropertyChangeMessage (HOST_SETSTATE_REQUEST);
    };

    params.setHiddenParameter (MODEL_PATH, "a.pt");
    EXPECT_EQ (loads.waitForLoads (a, 1), 1) << "a new path";
    // Counts add up over the whole test, so a total that stays at 1 shows that storing an equal
    // path starts nothing.
    params.setHiddenParameter (MODEL_PATH, "a.pt");
    EXPECT_EQ (loads.waitForLoads (a, 1), 1) << "the same path";
    signal();
    EXPECT_EQ (loads.waitForLoads (a, 2), 2) << "the reload signal";

    // The page's selection: store the path, then signal. A new path starts two
    // loads; the second replaces the first unless that one has already begun.
    params.setHiddenParameter (MODEL_PATH, "b.pt");
    signal();
    const auto loadsOfNewPath = loads.waitForLoads (b, 1);
    EXPECT_GE (loadsOfNewPath, 1) << "a new path selected by the page";
    EXPECT_LE (loadsOfNewPath, 2) << "a new path selected by the page";
    params.setHiddenParameter (MODEL_PATH, "b.pt");
    signal();
    // The count before this may be 1 or 2, so the expected total is relative to it: 2 or 3.
    // Storing the same path adds nothing, and the signal adds one load.
    EXPECT_EQ (loads.waitForLoads (b, loadsOfNewPath + 1), loadsOfNewPath + 1) << "the same path selected by the page";

    // At this point a.pt has been loaded twice and b.pt two or three times, so the total is 4 or
    // 5. It covers all files, and a load of either one below would change it.
    const auto loadsSoFar = loads.allLoads();
    setHost (p, P2, 0.1f);
    params.copyState(); // flushes the host value into its node
    params.setHiddenParameter (IS_MODEL_LOADING, true);
    params.setHiddenParameter (IS_MODEL_LOADING, false);
    params.setHiddenParameter (MODEL_ID, 3);
    loads.waitForLoads (b, 0);
    EXPECT_EQ (loads.allLoads(), loadsSoFar) << "other nodes start nothing";
}

TEST (State, ModelPathConfinementTable)
{
    const auto models = HalvoraAudioProcessor::getModelsFolder();
    models.getChildFile ("sub").createDirectory();
    // Every file a path below may resolve to exists, so that its load can be seen.
    for (const auto* name : { "a.pt", "sub/b.pt", "etc/passwd" })
    {
        models.getChildFile (name).getParentDirectory().createDirectory();
        ModelLoadReports::writeNonModel (name);
    }
    const auto outside = APP_DATA_FOLDER.getChildFile ("elsewhere");
    outside.createDirectory();
    outside.getChildFile ("m.pt").create();
    // The link gives a path that looks as if it stays inside the folder but leads out of it to an
    // existing file. The test stops if the link can't be made, and a link left by an earlier run
    // is replaced.
    ASSERT_TRUE (outside.createSymbolicLink (models.getChildFile ("out"), true));

    struct Case
    {
        const char* path;
        const char* resolvesTo; // relative to the models folder; nullptr when refused
    };
    // A path is refused as soon as its steps climb above the folder: "x/../.." goes one down, one
    // up and then one too far, while "sub/../a.pt" never leaves. A leading slash is dropped, so
    // "/etc/passwd" means a file below the folder. The "models_evil" row covers a sibling whose
    // name merely begins like the folder's, which a plain comparison of path prefixes would let
    // through.
    const Case cases[] {
        { "", "" },
        { "a.pt", "a.pt" },
        { "sub/b.pt", "sub/b.pt" },
        { "./sub//b.pt", "sub/b.pt" },
        { "sub/..", "" },
        { "sub/../a.pt", "a.pt" },
        { "..", nullptr },
        { "../models/a.pt", nullptr },
        { "x/../..", nullptr },
        { "../../../../../../../../etc/passwd", nullptr },
        { "../models_evil/x.pt", nullptr },
        { "/etc/passwd", "etc/passwd" },
        { "out/m.pt", nullptr },
        { "out", nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto resolved = resolveInsideFolder (models, c.path);
        // Stopping here on a mismatch guarantees that, inside the branch below, the expected path
        // is not null.
        ASSERT_EQ (resolved.has_value(), c.resolvesTo != nullptr);
        if (resolved)
        {
            const auto expected = juce::String (c.resolvesTo).isEmpty() ? models : models.getChildFile (c.resolvesTo);
            EXPECT_EQ (resolved->getFullPathName(), expected.getFullPathName());
        }

        // Through the processor: a refused path is reported and loads nothing; an
        // accepted one loads the file it resolves to (a folder loads nothing).
        HalvoraAudioProcessor p;
        ModelLoadReports loads (p);
        // A new processor already has an empty path, so setting "" directly would be no change.
        // Going through another name first makes every row a real change. No such file is created
        // here, so it adds no load to the count.
        p.getParameterManager().setHiddenParameter (MODEL_PATH, "placeholder.pt");
        p.getParameterManager().setHiddenParameter (MODEL_PATH, juce::String (c.path));
        // Nothing is waited for here, so a refusal has to be reported by the time the call that
        // sets the path returns.
        EXPECT_EQ (loads.refusals(), c.resolvesTo != nullptr ? 0 : 1);
        const bool namesFile = c.resolvesTo != nullptr && juce::String (c.resolvesTo).isNotEmpty();
        const auto target = namesFile ? models.getChildFile (c.resolvesTo).getFullPathName().toStdString() : std::string();
        loads.waitForLoads (target, namesFile ? 1 : 0);
        // The total over all files shows that nothing besides the target was loaded, and the check
        // below shows that the one load was the target's.
        EXPECT_EQ (loads.allLoads(), namesFile ? 1 : 0);
        if (namesFile)
        {
            EXPECT_EQ (loads.loadsOf (target), 1);
        }
    }
}
