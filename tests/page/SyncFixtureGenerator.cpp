// Writes tests/page/fixtures/sync-records.json: the change records JUCE's own
// ValueTreeSynchroniser produces for a scripted series of tree changes, with
// the tree a JUCE replica holds after applying each step's records. The page's
// decoder must reach the same trees from the same records.
//
//   page_sync_fixture_gen            prints the fixture
//   page_sync_fixture_gen --check F  exits 1 unless F holds exactly that text
#include <cstdio>
#include <iostream>

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

namespace
{
// Runs scripted changes on a source tree, catches the records JUCE's synchroniser emits for them
// and replays these on a replica. For each step makeFixture writes the label, the Base64 records
// and the replica's tree as JSON. The steps build on one another: later ones use child indices and
// ids that earlier ones left behind, so inserting or reordering a step changes what the following
// ones touch. If the replica differs where it should match, the fixture comes back empty and main
// fails before it prints or compares anything.
struct Collector : juce::ValueTreeSynchroniser
{
    using juce::ValueTreeSynchroniser::ValueTreeSynchroniser;

    void stateChanged (const void* data, size_t size) override
    {
        // Called from within the tree change itself, so a step's records are complete once its
        // change returns. The bytes are encoded at once and the pointer is not kept.
        records.add (juce::Base64::toBase64 (data, size));
    }

    juce::StringArray records;
};

juce::String quote (const juce::String& text)
{
    juce::String out ("\"");
    for (auto c : text)
    {
        if (c == '"' || c == '\\')
            out << "\\" << juce::String::charToString (c);
        else if (c < 0x20)
            out << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
        else
            out << juce::String::charToString (c);
    }
    return out + "\"";
}

juce::String valueJSON (const juce::var& v)
{
    if (v.isVoid() || v.isUndefined())
        return "null";
    if (v.isBool())
        return v ? "true" : "false";
    if (v.isInt() || v.isInt64())
        return juce::String ((juce::int64) v);
    if (v.isDouble())
    {
        char buffer[40];
        // 17 significant digits are enough to read any double back exactly: 0.25 stays 0.25, while
        // 0.3 is written as 0.29999999999999999.
        std::snprintf (buffer, sizeof (buffer), "%.17g", (double) v);
        return buffer;
    }
    if (v.isString())
        return quote (v.toString());
    // Binary data becomes a plain Base64 string, so the bytes 0, 1, 127, 128, 255 appear as
    // "AAF/gP8=".
    if (auto* block = v.getBinaryData())
        return quote (juce::Base64::toBase64 (block->getData(), block->getSize()));
    if (auto* items = v.getArray())
    {
        juce::StringArray parts;
        for (auto& item : *items)
            parts.add (valueJSON (item));
        return "[" + parts.joinIntoString (",") + "]";
    }
    // Values of other kinds, such as objects, are written as null.
    return "null";
}

juce::String treeJSON (const juce::ValueTree& tree)
{
    // This is how the replica appears in the first step, before a full copy has given it a root.
    if (! tree.isValid())
        return "null";
    juce::StringArray props;
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        props.add (quote (name.toString()) + ":" + valueJSON (tree[name]));
    }
    juce::StringArray children;
    for (const auto& child : tree)
        children.add (treeJSON (child));
    return "{\"type\":" + quote (tree.getType().toString())
           + ",\"properties\":{" + props.joinIntoString (",") + "}"
           + ",\"children\":[" + children.joinIntoString (",") + "]}";
}

juce::ValueTree paramNode (const char* type, const char* id, const juce::var& value)
{
    juce::ValueTree node (type);
    node.setProperty ("id", id, nullptr);
    node.setProperty ("value", value, nullptr);
    return node;
}

juce::ValueTree pluginShapedTree()
{
    // Eight PARAM and seven PARAMX nodes, at indices 0 to 14. The moves and removals in
    // makeFixture count on this order.
    juce::ValueTree root ("HalvoraValueTree");
    for (auto* id : { "dry_gain", "input_gain", "output_gain", "p1", "p2", "p3", "p4", "wet_gain" })
        root.appendChild (paramNode ("PARAM", id, 0.5), nullptr);
    root.appendChild (paramNode ("PARAMX", "plugin_version", "1.2.1"), nullptr);
    root.appendChild (paramNode ("PARAMX", "sdk_version", "0.2.3"), nullptr);
    root.appendChild (paramNode ("PARAMX", "model_id", 0), nullptr);
    root.appendChild (paramNode ("PARAMX", "preset_id", 0), nullptr);
    root.appendChild (paramNode ("PARAMX", "model_path", ""), nullptr);
    root.appendChild (paramNode ("PARAMX", "is_model_loading", false), nullptr);
    root.appendChild (paramNode ("PARAMX", "instance_id", 1234567), nullptr);
    return root;
}

juce::String makeFixture()
{
    auto source = pluginShapedTree();
    // Attached after the tree is filled, so building it leaves no records.
    Collector collector (source);
    juce::ValueTree replica;
    juce::StringArray steps;
    bool replicaMatches = true;

    auto step = [&] (const char* label, auto&& change, bool expectInSync) {
        collector.records.clear();
        change();
        for (auto& record : collector.records)
        {
            juce::MemoryOutputStream bytes;
            juce::Base64::convertFromBase64 (bytes, record);
            // The replica is fed from the decoded Base64 text, the same data the fixture holds,
            // and not from the original bytes.
            juce::ValueTreeSynchroniser::applyChange (replica, bytes.getData(), bytes.getDataSize(), nullptr);
        }
        if (expectInSync && ! replica.isEquivalentTo (source))
        {
            std::cerr << "replica differs from the source after: " << label << "\n";
            // The run goes on after a mismatch, so one run names every step that differs.
            replicaMatches = false;
        }
        juce::StringArray quoted;
        for (auto& record : collector.records)
            quoted.add (quote (record));
        steps.add ("{\"label\":" + quote (label)
                   + ",\"records\":[" + quoted.joinIntoString (",") + "]"
                   + ",\"tree\":" + treeJSON (replica) + "}");
    };

    // Returns a handle to the node inside source, so setting a property on it changes the source
    // tree and emits a record.
    auto byId = [&] (const char* id) { return source.getChildWithProperty ("id", id); };

    // The replica has no root yet, so the record cannot be applied and the trees are expected to
    // differ. The full copy in the next step brings the value 0.3 along.
    step (
        "change before any full copy", [&] { byId ("p1").setProperty ("value", 0.3, nullptr); }, false);
    step (
        "full copy", [&] { collector.sendFullSyncCallback(); }, true);
    step (
        "double value", [&] { byId ("p1").setProperty ("value", 0.25, nullptr); }, true);
    step (
        "negative double", [&] { byId ("output_gain").setProperty ("value", -12.75, nullptr); }, true);
    step (
        "text with non-ASCII, percent and plus",
        [&] { byId ("model_path").setProperty ("value", juce::String (juce::CharPointer_UTF8 ("Amp \xc3\x9cn\xc3\xaf 50%41+x \xe2\x82\xac.pt")), nullptr); }, true);
    step (
        "bool true", [&] { byId ("is_model_loading").setProperty ("value", true, nullptr); }, true);
    step (
        "bool false", [&] { byId ("is_model_loading").setProperty ("value", false, nullptr); }, true);
    step (
        "negative and large int", [&] {
            byId ("model_id").setProperty ("value", -123456789, nullptr);
            byId ("preset_id").setProperty ("value", 2147483647, nullptr);
        },
        true);
    // 1 << 40 is 1099511627776, too large for 32 bits; the cast comes before the shift, so the
    // shift is done in 64 bits.
    step (
        "int64", [&] { byId ("model_id").setProperty ("big", (juce::int64) 1 << 40, nullptr); }, true);
    step (
        "array", [&] {
            juce::Array<juce::var> items { 1, "two", 3.5, true, juce::var() };
            // Added as one element, so the list has six entries and the last is itself an array.
            items.add (juce::Array<juce::var> { 7, "nested" });
            byId ("model_id").setProperty ("list", items, nullptr);
        },
        true);
    step (
        "binary", [&] {
            const unsigned char raw[] = { 0, 1, 127, 128, 255 };
            byId ("model_id").setProperty ("blob", juce::MemoryBlock (raw, sizeof (raw)), nullptr);
        },
        true);
    step (
        "undefined and void", [&] {
            byId ("preset_id").setProperty ("undef", juce::var::undefined(), nullptr);
            byId ("preset_id").setProperty ("void", juce::var(), nullptr);
        },
        true);
    step (
        "long text (two-byte length)", [&] {
            byId ("sdk_version").setProperty ("notes", juce::String::repeatedString ("abc", 100), nullptr);
        },
        true);
    step (
        "non-ASCII property name",
        [&] { byId ("sdk_version").setProperty (juce::Identifier (juce::String (juce::CharPointer_UTF8 ("n\xc3\xa4me"))), "x", nullptr); }, true);
    // The id turns from text into a number, so byId ("p2") finds nothing from here on.
    step (
        "type change keeps the position", [&] { byId ("p2").setProperty ("id", 42, nullptr); }, true);
    // The message announces a property without setting it. The replica must not gain it, or the
    // trees would differ.
    step (
        "signal for a property the node does not hold",
        [&] { source.sendPropertyChangeMessage ("HOST_SETSTATE_REQUEST"); }, true);
    step (
        "property removed", [&] { byId ("model_id").removeProperty ("big", nullptr); }, true);
    step (
        "set and move last", [&] {
            // This handle keeps the node alive between removal and re-adding. The node ends up
            // last, at index 14.
            auto node = byId ("model_path");
            node.setProperty ("value", "other.pt", nullptr);
            source.removeChild (node, nullptr);
            source.appendChild (node, nullptr);
        },
        true);
    step (
        "child added at an index, with a grandchild", [&] {
            juce::ValueTree group ("GROUP");
            group.setProperty ("id", "group", nullptr);
            juce::ValueTree leaf ("LEAF");
            leaf.setProperty ("x", 1, nullptr);
            group.appendChild (leaf, nullptr);
            // The group is complete before it is added, so it arrives with its leaf. Nodes from
            // index 2 on move up by one, giving 16 children.
            source.addChild (group, 2, nullptr);
        },
        true);
    step (
        "change two levels down", [&] { source.getChild (2).getChild (0).setProperty ("x", 2.5, nullptr); }, true);
    step (
        "grandchild added and removed", [&] {
            // Once LEAF2 is appended, index 0 is still the old LEAF; removing it leaves LEAF2
            // alone in the group.
            source.getChild (2).appendChild (juce::ValueTree ("LEAF2"), nullptr);
            source.getChild (2).removeChild (0, nullptr);
        },
        true);
    // dry_gain goes from 0 to 5 and the nodes between move down by one, which puts GROUP at index
    // 1.
    step (
        "child moved forward", [&] { source.moveChild (0, 5, nullptr); }, true);
    // Index 9 is plugin_version by now; at index 1 it pushes GROUP back to 2 and output_gain to 3.
    step (
        "child moved back", [&] { source.moveChild (9, 1, nullptr); }, true);
    // Takes output_gain from 3 to the last index, 15, so p1 moves down to 3 and is the node the
    // next step removes.
    step (
        "child moved to the end", [&] { source.moveChild (3, source.getNumChildren() - 1, nullptr); }, true);
    step (
        "child removed", [&] { source.removeChild (3, nullptr); }, true);
    step (
        "node with 300 children", [&] {
            juce::ValueTree bank ("BANK");
            // 300 children take the indices up to 299, beyond the 255 that fit in one byte, which
            // the next two steps rely on.
            for (int i = 0; i < 300; ++i)
                bank.appendChild (juce::ValueTree ("N"), nullptr);
            source.appendChild (bank, nullptr);
        },
        true);
    step (
        "move with two-byte indices", [&] {
            auto bank = source.getChildWithName ("BANK");
            // The children are otherwise alike, so the mark is what shows in the written tree that
            // the right one moved.
            bank.getChild (299).setProperty ("mark", "last", nullptr);
            bank.moveChild (299, 0, nullptr);
        },
        true);
    step (
        "change under a two-byte index", [&] {
            source.getChildWithName ("BANK").getChild (280).setProperty ("mark", 280, nullptr);
        },
        true);
    step (
        "node removed again", [&] { source.removeChild (source.getChildWithName ("BANK"), nullptr); }, true);
    // The replica already holds a tree this time, so the full copy has to replace it.
    step (
        "second full copy", [&] { collector.sendFullSyncCallback(); }, true);

    if (! replicaMatches)
        return {};
    return "{\"steps\":[\n" + steps.joinIntoString (",\n") + "\n]}\n";
}
} // namespace

int main (int argc, char** argv)
{
    const auto fixture = makeFixture();
    if (fixture.isEmpty())
        return 1;

    // Any other form of arguments falls through to printing the fixture.
    if (argc == 3 && juce::String (argv[1]) == "--check")
    {
        // A file that cannot be read gives an empty string, which never equals the fixture, so the
        // check fails.
        const auto stored = juce::File (juce::CharPointer_UTF8 (argv[2])).loadFileAsString();
        if (stored == fixture)
            return 0;
        std::cerr << "The stored fixture differs from what this JUCE writes; regenerate it.\n";
        return 1;
    }

    std::cout << fixture.toRawUTF8();
    return 0;
}
