/*
 * Replaces a file's content so that a crash midway leaves no half-written target. Order carries
 * the guarantee: the bytes are written and flushed before the rename, and the folder is flushed
 * after it. Renaming replaces a symbolic link itself, so a caller that wants to write through one
 * passes its path through writeTargetOf first.
 */
#include "AtomicFileWrite.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::BrowserIntegration
{
namespace
{
bool writeAll (int fd, const char* bytes, size_t size)
{
    while (size > 0)
    {
        // write may take fewer bytes than asked, so the loop advances by n and goes on with the
        // rest.
        const auto n = ::write (fd, bytes, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += n;
        size -= (size_t) n;
    }
    return true;
}
} // namespace

bool replaceFileContents (const juce::File& target, const juce::MemoryBlock& bytes)
{
    const auto folder = target.getParentDirectory().getFullPathName();

    int fd = -1;
    juce::String tempPath;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt)
    {
        tempPath = folder + "/.halvora-save-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
        // O_EXCL fails on a name already in use instead of opening that file; only this failure
        // earns another random name.
        fd = ::open (tempPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    struct stat existing
    {
    };
    // fchmod ignores the umask, which does limit the mode given to open.
    if (::stat (target.getFullPathName().toRawUTF8(), &existing) == 0)
        ::fchmod (fd, existing.st_mode & 07777);

    bool ok = writeAll (fd, static_cast<const char*> (bytes.getData()), bytes.getSize()) && ::fsync (fd) == 0;
    // close stands first so that the descriptor is released even after a failed write.
    ok = ::close (fd) == 0 && ok;
    ok = ok && ::rename (tempPath.toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;

    if (! ok)
    {
        ::unlink (tempPath.toRawUTF8());
        return false;
    }

    // Make the rename itself durable; the content is already on disk.
    const int dirFd = ::open (folder.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0)
    {
        ::fsync (dirFd);
        ::close (dirFd);
    }
    return true;
}

juce::File writeTargetOf (const juce::File& target)
{
    struct stat info
    {
    };
    if (::lstat (target.getFullPathName().toRawUTF8(), &info) == 0 && S_ISLNK (info.st_mode))
    {
        char resolved[PATH_MAX];
        if (::realpath (target.getFullPathName().toRawUTF8(), resolved) != nullptr)
            return juce::File (juce::String::fromUTF8 (resolved));
    }
    return target;
}
} // namespace corvane::BrowserIntegration
