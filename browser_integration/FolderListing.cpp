/*
 * Walks a folder tree by recursion, reading a folder's entries in full before it looks at any of
 * them; a folder that cannot be opened adds no names.
 */
#include "FolderListing.h"

#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace corvane::BrowserIntegration
{
namespace
{
bool isHiddenName (const std::string& name)
{
    return ! name.empty() && name[0] == '.';
}
} // namespace

void collectFileNames (const std::string& folder, juce::StringArray& names)
{
    std::vector<std::string> entries;
    if (auto* dir = ::opendir (folder.c_str()))
    {
        while (auto* entry = ::readdir (dir))
        {
            const std::string name (entry->d_name);
            if (name != "." && name != "..")
                entries.push_back (name);
        }
        ::closedir (dir);
    }

    for (const auto& name : entries)
    {
        const auto path = folder + "/" + name;
        struct stat info
        {
        };
        // lstat describes a link itself, so a link matches neither branch below and cannot lead
        // the walk into a loop. An entry gone since the read is skipped.
        if (::lstat (path.c_str(), &info) != 0)
            continue;

        if (S_ISDIR (info.st_mode))
            collectFileNames (path, names);
        else if (S_ISREG (info.st_mode) && ! isHiddenName (name))
            names.add (juce::String::fromUTF8 (name.c_str()));
    }
}
} // namespace corvane::BrowserIntegration
