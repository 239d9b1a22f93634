/*
 * Works in two passes. The first is purely textual and leaves a list of plain segments, so that
 * the second can walk them from the root down and look at each link it meets. Links are judged
 * against the root's real path, since the root may itself be reached through a link, while the
 * returned file keeps the root's given spelling.
 */
#include "PathConfinement.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace
{
std::optional<juce::String> realPathOf (const juce::String& path)
{
    char resolved[PATH_MAX];
    if (::realpath (path.toRawUTF8(), resolved) == nullptr)
        return std::nullopt;
    return juce::String::fromUTF8 (resolved);
}
} // namespace

bool isSameOrInsideFolder (const juce::String& folder, const juce::String& candidate)
{
    auto base = folder;
    while (base.length() > 1 && base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);

    if (candidate == base)
        return true;

    // The added slash keeps siblings apart: with base "/a/b", "/a/b/c" matches and "/a/bc" does
    // not. "/" already ends in one.
    const auto prefix = base == "/" ? base : base + "/";
    return candidate.startsWith (prefix);
}

std::optional<juce::File> resolveInsideFolder (const juce::File& root, const juce::String& relativePath)
{
    juce::StringArray resolved;

    for (const auto& segment : juce::StringArray::fromTokens (relativePath, "/", ""))
    {
        if (segment.isEmpty() || segment == ".")
            continue;

        if (segment == "..")
        {
            // For "a/../../b" the first ".." removes "a" and the second finds the list empty.
            if (resolved.isEmpty())
                return std::nullopt;
            resolved.remove (resolved.size() - 1);
            continue;
        }

        resolved.add (segment);
    }

    const auto rootPath = root.getFullPathName();
    auto target = rootPath;
    for (const auto& segment : resolved)
        target << "/" << segment;

    // Follow links on every component that exists; nothing below a missing one can be a link.
    const auto realRoot = realPathOf (rootPath);
    if (realRoot.has_value())
    {
        auto current = rootPath;
        for (const auto& segment : resolved)
        {
            current << "/" << segment;

            struct stat info
            {
            };
            if (::lstat (current.toRawUTF8(), &info) != 0)
            {
                // A missing component ends the walk, so a file yet to be created is accepted.
                if (errno == ENOENT || errno == ENOTDIR)
                    break;
                return std::nullopt;
            }

            if (S_ISLNK (info.st_mode))
            {
                const auto real = realPathOf (current);
                if (! real.has_value() || ! isSameOrInsideFolder (*realRoot, *real))
                    return std::nullopt;
            }
        }
    }

    return juce::File (target);
}
