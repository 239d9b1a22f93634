/*
 * Runs the page's read, save, delete and list requests against a real scratch folder and compares
 * both the answers and the files left on disk. The fixture puts links that lead outside into the
 * data folder and, after each test, compares everything beside that folder with a snapshot taken
 * before. Tables pair a directory and filename with the expected answer; read, save and delete
 * share one table of outside targets, while listing has its own. Rows run in order on the same
 * files, so an earlier row can affect a later one.
 */
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PageRequests.h"
#include "fixtures/PageTestSupport.h"

using namespace halvora::test;

using namespace corvane::BrowserIntegration;

namespace
{
juce::var fileRequest (const juce::String& directory, const juce::String& filename)
{
    return requestData ({ { "directory", directory }, { "filename", filename }, { "uid", "u1" } });
}

juce::var saveRequest (const juce::String& directory, const juce::String& filename, const juce::String& payload)
{
    return requestData ({ { "directory", directory }, { "filename", filename }, { "uid", "u1" }, { "data", payload } });
}

juce::String base64Of (const juce::MemoryBlock& bytes)
{
    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}

// A set drops order and repeats, for checks that only ask which names occur.
std::set<juce::String> namesOf (const juce::String& answer)
{
    std::set<juce::String> names;
    for (const auto& name : juce::StringArray::fromTokens (answer, ",", ""))
        names.insert (name);
    return names;
}

// Layout: <scratch>/data is the data folder; beside it a sentinel file and a
// sibling folder whose name shares the data folder's prefix. Nothing outside
// the data folder may be read, created, changed or deleted.
class FileRequests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scratch.folderAt ("data/presets");
        scratch.folderAt ("data/models");
        scratch.write ("secret.txt", "beside the data folder");
        // "data_evil" begins with "data", so a containment check that merely compared path
        // prefixes as text would take this folder for part of the data folder.
        scratch.write ("data_evil/preset.json", "in the sibling folder");
        scratch.link ("data/outlink", scratch.file ("data_evil").getFullPathName());
        scratch.link ("data/outfile", scratch.file ("secret.txt").getFullPathName());
        // The link's target does not exist. A save that followed the link would create it beside
        // the data folder, and TearDown would notice the new file.
        scratch.link ("data/dangling", scratch.file ("created-through-link").getFullPathName());
        // Taken last, so that the sentinel and the sibling folder are part of it.
        outsideBefore = snapshotOf (scratch.get(), "data");
    }

    void TearDown() override
    {
        // GoogleTest calls this even after a fatal assertion in the test body, so the outside is
        // compared in that case too.
        EXPECT_EQ (snapshotOf (scratch.get(), "data"), outsideBefore) << "something outside the data folder changed";
    }

    juce::File data() const { return scratch.file ("data"); }

    // The pattern has to match the temporary names used while saving. If that prefix changes, this
    // check finds nothing and passes without testing anything.
    void expectNoTemporaryFiles() const
    {
        for (const auto& entry : juce::RangedDirectoryIterator (data(), true, ".halvora-save-*", juce::File::findFiles))
            ADD_FAILURE() << "left behind: " << entry.getFile().getFullPathName();
    }

    ScratchFolder scratch;
    std::map<std::string, std::string> outsideBefore;
};

// One directory and filename pair as the page would send it. Both parts can climb: "presets/.." is
// the data folder again, so a filename of ".." after it ends one level above. The expected refusal
// depends on the request: an empty answer for read, "failed" for save and delete.
struct OutsideTarget
{
    const char* directory;
    const char* filename;
};

// Targets that lead outside the data folder, for every request kind.
const OutsideTarget outsideTargets[] = {
    { "..", "secret.txt" },
    { "", "../secret.txt" },
    { "presets/../..", "secret.txt" },
    { "../../../../../../../../..", "tmp/halvora-never-touched" },
    { "../data_evil", "preset.json" },
    { "../data_evil", "new.json" },
    { "..", "" },
    { "presets/..", ".." }, // trailing ".." on the filename
    { "outlink", "preset.json" }, // link to the sibling folder
    { "outlink", "new.json" },
    { "", "outfile" }, // link to the sentinel
    { "", "dangling" }, // dangling link leading outside
};
} // namespace

TEST_F (FileRequests, Base64RoundTrips)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    juce::Random random (42);
    std::vector<juce::MemoryBlock> contents;
    // The empty block leaves nothing after the payload's comma and must produce an empty file.
    contents.emplace_back();
    // These sizes cover the three base64 endings: one byte ends in "==", two bytes in "=", three
    // bytes need no padding. The values start at 0xfd, so they also have the high bit set.
    for (size_t size : { 1, 2, 3 })
    {
        juce::MemoryBlock bytes (size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = (char) (0xfd + i);
        contents.push_back (bytes);
    }
    // Includes the zero byte and all values above 127, which would be damaged if the content were
    // handled as text.
    juce::MemoryBlock everyByte (256);
    for (int i = 0; i < 256; ++i)
        everyByte[(size_t) i] = (char) i;
    contents.push_back (everyByte);
    juce::MemoryBlock large (100 * 1024 + 7);
    random.fillBitsRandomly (large.getData(), large.getSize());
    contents.push_back (large);

    // At 460,000 characters this is longer than the largest block of 102,407 bytes. The first
    // save, of the empty block, must therefore leave no tail of the old content.
    scratch.write ("data/presets/p.json", juce::String::repeatedString ("longer earlier content ", 20000));

    for (const auto& bytes : contents)
    {
        SCOPED_TRACE ("size " + std::to_string (bytes.getSize()));
        const auto text = base64Of (bytes);
        EXPECT_EQ (saveFile (saveRequest ("presets", "p.json", "data:application/json;base64," + text), data()), "success");
        EXPECT_EQ (bytesText (bytesOf (scratch.file ("data/presets/p.json"))), bytesText (bytes));
        EXPECT_EQ (readFile (fileRequest ("presets", "p.json"), data()), text);
    }
    expectNoTemporaryFiles();
}

TEST_F (FileRequests, ReadTable)
{
    scratch.write ("data/presets/a.json", "{\"a\":1}");
    scratch.write ("data/presets/empty.json", juce::MemoryBlock());
    scratch.folderAt ("data/presets/folder");
    scratch.link ("data/presets/inlink", scratch.file ("data/presets/a.json").getFullPathName());
    const auto tooLarge = scratch.file ("data/presets/huge.bin");
    tooLarge.create();
    // Extends the file to one byte over the limit without writing its content. The assertion is
    // fatal because a file left empty would also answer "", and the size row would then pass
    // without testing the limit.
    ASSERT_EQ (::truncate (tooLarge.getFullPathName().toRawUTF8(), (off_t) maxReadFileBytes + 1), 0);

    struct Case
    {
        const char* directory;
        const char* filename;
        juce::String answer;
    };
    const juce::String a = base64Of (bytesOf (scratch.file ("data/presets/a.json")));
    // An empty answer stands for an empty file as well as for a missing file, a folder or one that
    // is too large. The path rows show that "presets/" with "./a.json" and "" with
    // "presets/a.json" reach the same file.
    const Case cases[] = {
        { "presets", "a.json", a },
        { "presets/", "./a.json", a },
        { "", "presets/a.json", a },
        { "presets", "inlink", a }, // a link that stays inside
        { "presets", "empty.json", "" },
        { "presets", "missing.json", "" },
        { "missing/chain", "a.json", "" },
        { "presets", "folder", "" },
        { "presets", "", "" },
        { "", "", "" },
        { "presets", "huge.bin", "" }, // over the size cap
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.directory) + " | " + c.filename);
        EXPECT_EQ (readFile (fileRequest (c.directory, c.filename), data()), c.answer);
    }
    for (const auto& t : outsideTargets)
    {
        SCOPED_TRACE (std::string ("outside: ") + t.directory + " | " + t.filename);
        // Several of these targets exist and have content, so an empty answer here means a refusal
        // and not just a missing file.
        EXPECT_EQ (readFile (fileRequest (t.directory, t.filename), data()), "");
    }
    // A request without properties answers like the row with two empty strings.
    EXPECT_EQ (readFile (juce::var(), data()), "");
}

TEST_F (FileRequests, SaveTable)
{
    const juce::String original ("original content");
    const auto existing = scratch.write ("data/presets/keep.json", original);
    const auto hello = base64Of (juce::MemoryBlock ("hello", 5));

    struct Case
    {
        const char* directory;
        const char* filename;
        juce::String payload;
        const char* answer;
        const char* fileAfter; // content of the target afterwards; nullptr: it must not exist
    };
    // The payload is split at its first comma, and only what follows is decoded. "p,x," plus valid
    // base64 leaves a second comma in the data, which is not a base64 character, so that save
    // fails. Without a comma the content is empty and the save still succeeds. Missing folders are
    // created, as for "new/deeper/chain".
    const Case cases[] = {
        { "presets", "new.json", "x," + hello, "success", "hello" },
        { "presets", "new2.json", "," + hello, "success", "hello" },
        { "presets", "nocomma.json", hello, "success", "" }, // no comma: empty file
        { "presets", "keep.json", "no comma at all", "success", "" }, // replaces what was there
        { "new/deeper/chain", "made.json", "p," + hello, "success", "hello" },
        { "presets", "a,b.json", "p,x," + hello, "failed", nullptr }, // content after the first comma
        { "presets", "bad1.json", "p,aGVsbG8", "failed", nullptr }, // unpadded
        { "presets", "bad2.json", "p,aGV=bG8=", "failed", nullptr }, // padding inside
        { "presets", "bad3.json", "p,aGVs bG8=", "failed", nullptr },
        { "presets", "bad4.json", "p,====", "failed", nullptr },
        { "presets", "bad5.json", "p,QQ", "failed", nullptr },
        { "presets", "bad6.json", "p,Q===", "failed", nullptr },
        { "presets", "bad7.json", "p,aGVsbG8*", "failed", nullptr },
        { "not/created", "bad.json", "p,!!!!", "failed", nullptr },
        { "presets", "", "p," + hello, "failed", nullptr }, // the folder itself
        { "", "presets", "p," + hello, "failed", nullptr },
        { "", "", "p," + hello, "failed", nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.directory) + " | " + c.filename + " | " + c.payload.toStdString());
        const auto target = scratch.file (juce::String ("data/") + c.directory + "/" + c.filename);
        EXPECT_EQ (saveFile (saveRequest (c.directory, c.filename, c.payload), data()), c.answer);
        // existsAsFile is false for folders, so this also holds for the rows whose target is a
        // folder. That the presets folder survived is checked after the loop.
        if (c.fileAfter == nullptr)
            EXPECT_FALSE (target.existsAsFile());
        else
            EXPECT_EQ (bytesOf (target).toString(), juce::String (c.fileAfter));
    }
    // The payload has to be decoded before any folder is made; otherwise the "not/created" row
    // would leave an empty folder behind.
    EXPECT_FALSE (scratch.file ("data/not").exists()) << "a refused save created folders";
    EXPECT_TRUE (scratch.file ("data/presets").isDirectory());

    // A refused save leaves an existing file untouched.
    scratch.write ("data/presets/keep.json", original);
    // The table emptied keep.json, so it was written again just above. Without that, an unchanged
    // file could not be told from one emptied by the refused save.
    EXPECT_EQ (saveFile (saveRequest ("presets", "keep.json", "p,aGVsbG8"), data()), "failed");
    EXPECT_EQ (bytesOf (existing).toString(), original);

    // Over the payload cap: refused before anything is written.
    const auto oversized = juce::String::repeatedString ("AAAA", (int) (maxSavePayloadChars / 4) + 1);
    EXPECT_EQ (saveFile (saveRequest ("presets", "keep.json", "p," + oversized), data()), "failed");
    EXPECT_EQ (bytesOf (existing).toString(), original);

    for (const auto& t : outsideTargets)
    {
        SCOPED_TRACE (std::string ("outside: ") + t.directory + " | " + t.filename);
        // The payload is one that succeeds in the table above, so the refusal comes from the
        // target.
        EXPECT_EQ (saveFile (saveRequest (t.directory, t.filename, "p," + hello), data()), "failed");
    }
    expectNoTemporaryFiles();
}

TEST_F (FileRequests, SaveKeepsModeAndWritesThroughInsideLinks)
{
    // Under the common umask 022 a newly created file would get 0644, so finding 0640 at the end
    // shows that the mode was kept.
    const auto real = scratch.write ("data/presets/real.json", "old");
    ::chmod (real.getFullPathName().toRawUTF8(), 0640);
    scratch.link ("data/presets/alias.json", real.getFullPathName());

    EXPECT_EQ (saveFile (saveRequest ("presets", "alias.json", "p," + base64Of (juce::MemoryBlock ("new", 3))), data()), "success");
    // The link must still be a link. A save that renamed a new file over the alias would replace
    // it and leave real.json with the old content.
    EXPECT_TRUE (scratch.file ("data/presets/alias.json").isSymbolicLink());
    EXPECT_EQ (bytesOf (real).toString(), "new");

    // The struct keyword is needed because stat is also the name of the function called below.
    struct stat info
    {
    };
    ASSERT_EQ (::stat (real.getFullPathName().toRawUTF8(), &info), 0);
    // st_mode also holds the file type. The mask removes it: 0100640 for a regular file becomes
    // 0640.
    EXPECT_EQ (info.st_mode & 07777, 0640u);
}

TEST_F (FileRequests, DeleteTable)
{
    scratch.write ("data/presets/a.json", "a");
    scratch.folderAt ("data/presets/folder");
    scratch.write ("data/presets/folder/inner.json", "inner");

    struct Case
    {
        const char* directory;
        const char* filename;
        const char* answer;
    };
    // The second row repeats the first and fails because the file is already gone. Folders are
    // refused however the path is split between directory and filename.
    const Case cases[] = {
        { "presets", "a.json", "success" },
        { "presets", "a.json", "failed" }, // twice
        { "presets", "folder", "failed" },
        { "presets/folder", "", "failed" },
        { "", "presets", "failed" },
        { "", "", "failed" },
        { "presets", "missing.json", "failed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.directory) + " | " + c.filename);
        EXPECT_EQ (deleteFile (fileRequest (c.directory, c.filename), data()), c.answer);
    }
    EXPECT_FALSE (scratch.file ("data/presets/a.json").exists());
    // The refused folder deletions must not have removed the folder's content either.
    EXPECT_EQ (bytesOf (scratch.file ("data/presets/folder/inner.json")).toString(), "inner");

    for (const auto& t : outsideTargets)
    {
        SCOPED_TRACE (std::string ("outside: ") + t.directory + " | " + t.filename);
        EXPECT_EQ (deleteFile (fileRequest (t.directory, t.filename), data()), "failed");
    }
    // The link itself lies inside the data folder, beyond what the outside snapshot covers, so its
    // survival needs a check of its own.
    EXPECT_TRUE (scratch.file ("data/outfile").isSymbolicLink());
}

TEST_F (FileRequests, ListTable)
{
    scratch.write ("data/presets/a.json", "a");
    scratch.write ("data/presets/.hidden.json", "h");
    scratch.write ("data/presets/x/b.json", "b");
    scratch.write ("data/presets/x/.also-hidden", "h");
    scratch.write ("data/presets/.hiddenfolder/c.json", "c");
    scratch.write ("data/presets/y/z/a.json", "same name, other folder");
    scratch.folderAt ("data/presets/emptyfolder");
    scratch.folderAt ("data/empty");
    scratch.link ("data/presets/linked", scratch.file ("data_evil").getFullPathName());
    scratch.link ("data/presets/filelink", scratch.file ("data/presets/a.json").getFullPathName());

    const auto presets = listFiles (requestData ({ { "directory", "presets" } }), data());
    auto names = juce::StringArray::fromTokens (presets, ",", "");
    // The answer's order is not fixed here, so the names are sorted before they are compared.
    names.sort (false);
    // Names come without their folder and repeats are kept, so a.json appears twice, from presets
    // and from presets/y/z. Hidden files are left out, but c.json inside a hidden folder is
    // listed. Neither the linked folder's preset.json nor filelink appears.
    EXPECT_EQ (names.joinIntoString ("|"), "a.json|a.json|b.json|c.json") << presets;

    // No file created here has a space in its name, so a space could only come from the separator.
    EXPECT_FALSE (presets.contains (" "));

    struct Case
    {
        const char* directory;
        juce::String answer;
    };
    // An empty folder answers "", which differs from the answer for a missing path or a plain
    // file. "presets/.." leads back to the data folder, so its expected answer is that folder's
    // own listing.
    const Case cases[] = {
        { "empty", "" },
        { "presets/emptyfolder", "" },
        { "presets/x", "b.json" },
        { "presets/x/", "b.json" },
        { "presets/a.json", "not a valid directory" },
        { "missing", "not a valid directory" },
        { "presets/..", listFiles (requestData ({ { "directory", "" } }), data()) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.directory);
        EXPECT_EQ (listFiles (requestData ({ { "directory", c.directory } }), data()), c.answer);
    }

    // The whole data folder: everything, nothing reached through links.
    const auto all = namesOf (listFiles (requestData ({ { "directory", "" } }), data()));
    EXPECT_EQ (all, (std::set<juce::String> { "a.json", "b.json", "c.json" }));
    // A request without a directory lists the whole data folder, just like an empty one.
    EXPECT_EQ (listFiles (juce::var(), data()), listFiles (requestData ({ { "directory", "" } }), data()));

    // A link that leads outside is refused as the starting folder too, not only skipped on the way
    // down.
    for (const auto* directory : { "..", "../data_evil", "presets/../..", "presets/linked", "outlink", "../../../.." })
    {
        SCOPED_TRACE (directory);
        EXPECT_EQ (listFiles (requestData ({ { "directory", directory } }), data()), "not a valid directory");
    }
}

TEST_F (FileRequests, ListIsDepthFirst)
{
    // A single folder per level makes the order independent of the file system's enumeration.
    scratch.write ("data/presets/one/two/deep.json", "d");
    scratch.write ("data/presets/one/mid.json", "m");
    const auto answer = listFiles (requestData ({ { "directory", "presets" } }), data());
    // Whether a folder's own files come before those of its subfolders is left open, so both
    // orders pass.
    EXPECT_TRUE (answer == "deep.json,mid.json" || answer == "mid.json,deep.json") << answer;

    scratch.write ("data/presets/top.json", "t");
    const auto withTop = juce::StringArray::fromTokens (listFiles (requestData ({ { "directory", "presets" } }), data()), ",", "");
    // Fatal because withTop[1] gives an empty string when there are too few names, and the check
    // below would then pass without testing the order.
    ASSERT_EQ (withTop.size(), 3);
    // "deep" and "mid" belong to folder "one": they are never split by "top".
    EXPECT_NE (withTop[1], "top.json") << withTop.joinIntoString (",");
}
