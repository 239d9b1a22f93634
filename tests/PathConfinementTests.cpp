/*
 * Checks that a relative path can name only what lies inside a root folder, whether it tries to
 * leave by ".." or through a link. The fixture builds a real folder tree with links pointing
 * inside and outside, and check() compares one table row with the result of resolveInsideFolder.
 * The same tree is then used through a linked root, and the folder comparison is tested on plain
 * text paths.
 */
#include <gtest/gtest.h>

#include "fixtures/PageTestSupport.h"
#include "PathConfinement.h"

using namespace halvora::test;

namespace
{
struct TraversalCase
{
    const char* relative;
    // Empty text stands for the root itself and differs from nullptr, which means no result.
    const char* expected; // relative to the root; nullptr: refused
};

class Confinement : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scratch.write ("models/a.pt", "model");
        scratch.folderAt ("models/sub");
        // Shares the prefix "models" with the root, so a plain comparison of path beginnings would
        // wrongly accept it.
        scratch.write ("models_evil/x.pt", "evil");
        scratch.write ("secret.txt", "secret");
        scratch.link ("models/out", scratch.file ("models_evil").getFullPathName());
        scratch.link ("models/outrel", "../models_evil");
        scratch.link ("models/parent", "..");
        scratch.link ("models/dangling", scratch.file ("nowhere").getFullPathName());
        scratch.link ("models/inlink", scratch.file ("models/sub").getFullPathName());
        scratch.link ("models/sub/up", "..");
        // Climbs from models/sub past models to the scratch folder, so it names the secret file
        // outside the root.
        scratch.link ("models/sub/secretlink", "../../secret.txt");
        scratch.link ("rootlink", scratch.file ("models").getFullPathName());
    }

    // A failed ASSERT leaves only this function, so the caller's loop goes on with the remaining
    // rows.
    void check (const juce::File& root, const TraversalCase& c) const
    {
        SCOPED_TRACE (std::string ("relative \"") + c.relative + "\"");
        const auto result = resolveInsideFolder (root, c.relative);
        if (c.expected == nullptr)
        {
            // The message is evaluated only when the check fails, which is when result holds a
            // value.
            EXPECT_FALSE (result.has_value()) << result->getFullPathName();
            return;
        }
        ASSERT_TRUE (result.has_value());
        const auto expected = juce::String (c.expected).isEmpty() ? root : juce::File (root.getFullPathName() + "/" + c.expected);
        // Links are expected to stay in the returned path: "sub/up/a.pt" comes back as written,
        // though "up" leads to the root and the file is a.pt.
        EXPECT_EQ (result->getFullPathName(), expected.getFullPathName());
    }

    ScratchFolder scratch;
};

// Climbing is judged step by step: in "sub/../.." the first ".." returns to the root and the
// second leaves it, so the path is refused.
const TraversalCase traversalCases[] = {
    { "", "" },
    { "/", "" },
    { ".", "" },
    { "a.pt", "a.pt" },
    { "./a.pt", "a.pt" },
    { "sub//a.pt", "sub/a.pt" },
    { "sub", "sub" },
    { "sub/", "sub" },
    { "sub/../a.pt", "a.pt" },
    { "sub/..", "" }, // a trailing ".." climbs too
    { "sub/../..", nullptr },
    { "..", nullptr },
    { "../", nullptr },
    { "../../../../../../etc/passwd", nullptr },
    { "sub/../../secret.txt", nullptr },
    { "../models_evil/x.pt", nullptr }, // same prefix, other folder
    { "../models/a.pt", nullptr }, // even back into the root: nothing above it is looked at
    { "/etc/passwd", "etc/passwd" }, // absolute text stays below the root
    { "missing/deeper/file", "missing/deeper/file" },
    { "a.pt/below", "a.pt/below" }, // below a file: names nothing, still inside
    { "out", nullptr }, // link to a sibling folder
    { "out/x.pt", nullptr },
    { "outrel/x.pt", nullptr },
    { "parent", nullptr },
    { "parent/secret.txt", nullptr },
    { "dangling", nullptr },
    { "inlink", "inlink" }, // a link that stays inside
    { "inlink/new.pt", "inlink/new.pt" },
    { "sub/up/a.pt", "sub/up/a.pt" },
    { "sub/secretlink", nullptr },
    { "inlink/secretlink", nullptr }, // through an inside link to an outside one
};
} // namespace

TEST_F (Confinement, TraversalTable)
{
    for (const auto& c : traversalCases)
        check (scratch.file ("models"), c);
}

TEST_F (Confinement, RootReachedThroughALink)
{
    // Links inside are judged against the root's real location.
    const auto root = scratch.file ("rootlink");
    // The link's target is written with the real folder "models" while the root is named
    // "rootlink", so comparing unresolved paths would refuse it.
    check (root, { "inlink/new.pt", "inlink/new.pt" });
    check (root, { "out/x.pt", nullptr });
    check (root, { "sub/up", "sub/up" });
}

TEST (ConfinementFolders, ComparedFolderByFolder)
{
    // A folder counts as inside itself, and a trailing slash on the root makes no difference.
    EXPECT_TRUE (isSameOrInsideFolder ("/a/models", "/a/models"));
    EXPECT_TRUE (isSameOrInsideFolder ("/a/models/", "/a/models/x"));
    EXPECT_FALSE (isSameOrInsideFolder ("/a/models", "/a/models_evil"));
    // The relation runs one way: a parent is not inside its child.
    EXPECT_FALSE (isSameOrInsideFolder ("/a/models", "/a"));
    // The root "/" already ends in a separator, so adding another before comparing would match
    // nothing.
    EXPECT_TRUE (isSameOrInsideFolder ("/", "/anything"));
}
