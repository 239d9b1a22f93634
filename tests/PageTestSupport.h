/*
 * Gives tests a temporary folder that removes itself, a way to turn a folder's contents into a
 * comparable map, and a builder for request objects. The paths handed to ScratchFolder are
 * relative, and its writing methods all go through file() to place them below the folder. Two
 * results of snapshotOf, taken before and after an operation, can be compared directly.
 */
#pragma once

#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

// A fresh folder for one test, removed afterwards.
class ScratchFolder
{
public:
    ScratchFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("halvora-page-", "", false))
    {
        // Has to come before realpath, which fails for a path that does not exist. If resolving
        // fails anyway, the unresolved path is kept.
        folder.createDirectory();
        // realpath form, so link targets compare as the code under test sees them
        char resolved[PATH_MAX];
        if (::realpath (folder.getFullPathName().toRawUTF8(), resolved) != nullptr)
            folder = juce::File (juce::String::fromUTF8 (resolved));
    }

    // false means that links are not followed: a link is deleted, but not what it points to.
    ~ScratchFolder() { folder.deleteRecursively (false); }

    const juce::File& get() const { return folder; }

    // Joined as text because getChildFile would take a path starting with "/" as absolute and
    // leave the folder.
    juce::File file (const juce::String& relative) const { return juce::File (folder.getFullPathName() + "/" + relative); }

    juce::File write (const juce::String& relative, const juce::MemoryBlock& bytes) const
    {
        auto f = file (relative);
        f.getParentDirectory().createDirectory();
        // ASSERT_TRUE cannot be used in a function that returns a value.
        EXPECT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
        return f;
    }

    juce::File write (const juce::String& relative, const juce::String& text) const
    {
        // The byte count leaves out the terminating zero, so the file holds just the text.
        return write (relative, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    juce::File folderAt (const juce::String& relative) const
    {
        auto f = file (relative);
        f.createDirectory();
        return f;
    }

    // The target is stored as written and need not exist. A relative one is resolved from the
    // folder holding the link, not from the scratch folder.
    void link (const juce::String& relative, const juce::String& target) const
    {
        const auto f = file (relative);
        f.getParentDirectory().createDirectory();
        ASSERT_EQ (::symlink (target.toRawUTF8(), f.getFullPathName().toRawUTF8()), 0);
    }

private:
    juce::File folder;
};

// Every entry below a folder (links not followed): relative path -> kind and content.
inline std::map<std::string, std::string> snapshotOf (const juce::File& folder, const juce::String& skipChild = {})
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*",
                                                             juce::File::findFilesAndDirectories,
                                                             juce::File::FollowSymlinks::no))
    {
        const auto f = entry.getFile();
        const auto relative = f.getRelativePathFrom (folder);
        // The added "/" keeps a sibling with the same prefix: skipping "a" drops "a/b" but not
        // "ab".
        if (skipChild.isNotEmpty() && (relative == skipChild || relative.startsWith (skipChild + "/")))
            continue;

        std::string description;
        // Must be asked first, because isDirectory follows a link and would report a link to a
        // folder as "dir".
        if (f.isSymbolicLink())
            description = "link:" + f.getLinkedTarget().getFullPathName().toStdString();
        else if (f.isDirectory())
            description = "dir";
        else
        {
            juce::MemoryBlock bytes;
            f.loadFileAsData (bytes);
            description = "file:" + bytes.toString().toStdString();
        }
        // The map sorts by path, so the order in which the disk lists entries does not matter.
        entries[relative.toStdString()] = description;
    }
    return entries;
}

// The result of loading is ignored, so a missing file gives the same empty block as an empty one.
inline juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock bytes;
    f.loadFileAsData (bytes);
    return bytes;
}

// Bytes as a comparable string (comparing empty MemoryBlocks passes null to memcmp).
inline std::string bytesText (const juce::MemoryBlock& bytes)
{
    return bytes.isEmpty() ? std::string() : std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
}

// Keys keep the order given, and a repeated key keeps its last value. The returned var shares
// ownership of the object, so it outlives the local pointer.
inline juce::var requestData (std::initializer_list<std::pair<const char*, juce::var>> keys)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    for (const auto& [key, value] : keys)
        object->setProperty (key, value);
    return juce::var (object.get());
}
