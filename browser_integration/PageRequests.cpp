#include "PageRequests.h"

#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

#include "AtomicFileWrite.h"
#include "BrowserUrl.h"
#include "Constants.h"
#include "DecimalText.h"
#include "FolderListing.h"
#include "PathConfinement.h"
#include "StrictBase64.h"

namespace corvane::BrowserIntegration
{
namespace
{
const juce::Identifier idKey ("id");
const juce::Identifier valueKey ("value");
const juce::Identifier uidKey ("uid");
const juce::Identifier pathKey ("path");
const juce::Identifier urlKey ("url");
const juce::Identifier dataKey ("data");
const juce::Identifier filenameKey ("filename");
const juce::Identifier directoryKey ("directory");

juce::String textOf (const juce::var& data, const juce::Identifier& key)
{
    return data.getProperty (key, {}).toString();
}

std::optional<juce::File> targetOf (const juce::var& data, const juce::File& dataFolder)
{
    return resolveRequestTarget (dataFolder, textOf (data, directoryKey), textOf (data, filenameKey));
}

bool statOf (const juce::File& file, struct stat& info)
{
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0;
}

// Text is checked by our own reader first (isFrameworkReadableDecimal): the
// framework's text-to-number conversion, which reads the value once it is in
// the tree, overflows on long exponents and takes "nan" and "inf".
bool isAcceptableParameterValue (const juce::var& value)
{
    if (value.isBool() || value.isInt() || value.isInt64())
        return true;
    if (value.isDouble())
        return std::isfinite ((double) value);
    if (value.isString())
        return isFrameworkReadableDecimal (value.toString());
    return false;
}
} // namespace

//==============================================================================

juce::String requestUid (const juce::var& data)
{
    return textOf (data, uidKey);
}

std::optional<juce::File> resolveRequestTarget (const juce::File& dataFolder,
                                                const juce::String& directory,
                                                const juce::String& filename)
{
    return resolveInsideFolder (dataFolder, directory + "/" + filename);
}

juce::String readFile (const juce::var& data, const juce::File& dataFolder)
{
    const auto target = targetOf (data, dataFolder);
    struct stat info
    {
    };
    if (! target.has_value() || ! statOf (*target, info) || ! S_ISREG (info.st_mode)
        || (std::size_t) info.st_size > maxReadFileBytes)
        return {};

    juce::FileInputStream in (*target);
    if (in.failedToOpen())
        return {};

    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes, (::ssize_t) maxReadFileBytes + 1);
    if (in.getStatus().failed() || bytes.getSize() > maxReadFileBytes)
        return {};

    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}

juce::String saveFile (const juce::var& data, const juce::File& dataFolder)
{
    const auto target = targetOf (data, dataFolder);
    if (! target.has_value())
        return Answers::failed;

    const auto payload = textOf (data, dataKey);
    const auto content = payload.fromFirstOccurrenceOf (",", false, false);
    if ((std::size_t) content.getNumBytesAsUTF8() > maxSavePayloadChars)
        return Answers::failed;

    const auto bytes = decodeStrictBase64 (content);
    if (! bytes.has_value())
        return Answers::failed;

    // An existing target must be a file we may write: replacing it by rename
    // would otherwise get around a read-only file.
    const auto writeTarget = writeTargetOf (*target);
    struct stat info
    {
    };
    if (statOf (writeTarget, info)
        && (! S_ISREG (info.st_mode) || ::access (writeTarget.getFullPathName().toRawUTF8(), W_OK) != 0))
        return Answers::failed;

    const auto folder = writeTarget.getParentDirectory();
    if (! folder.isDirectory() && folder.createDirectory().failed())
        return Answers::failed;

    return replaceFileContents (writeTarget, *bytes) ? Answers::success : Answers::failed;
}

juce::String deleteFile (const juce::var& data, const juce::File& dataFolder)
{
    const auto target = targetOf (data, dataFolder);
    struct stat info
    {
    };
    if (! target.has_value() || ! statOf (*target, info) || S_ISDIR (info.st_mode))
        return Answers::failed;

    return ::unlink (target->getFullPathName().toRawUTF8()) == 0 ? Answers::success : Answers::failed;
}

juce::String listFiles (const juce::var& data, const juce::File& dataFolder)
{
    const auto folder = resolveRequestTarget (dataFolder, textOf (data, directoryKey), {});
    struct stat info
    {
    };
    if (! folder.has_value() || ! statOf (*folder, info) || ! S_ISDIR (info.st_mode))
        return Answers::notAValidDirectory;

    juce::StringArray names;
    collectFileNames (folder->getFullPathName().toStdString(), names);
    return names.joinIntoString (",");
}

juce::String openBrowser (const juce::var& data, const BrowserLauncher& launcher)
{
    const auto url = textOf (data, urlKey);
    const bool opened = isAcceptableBrowserUrl (url) && launcher != nullptr && launcher (url);
    return opened ? Answers::browserOpened : Answers::browserFailed;
}

void setParameter (const juce::var& data, ParameterManager& parameters)
{
    const auto id = textOf (data, idKey);
    const auto value = data.getProperty (valueKey, {});
    if (! isAcceptableParameterValue (value))
        return;

    const juce::ScopedLock sl (parameters.hiddenParameterLock);
    // A detached value (no host parameter with this id) takes the value and changes nothing.
    auto parameterValue = parameters.getParameterAsValue (id);
    parameterValue = value;
}

void setHiddenParameter (const juce::var& data, ParameterManager& parameters, juce::CriticalSection& clientLock)
{
    const juce::ScopedLock cl (clientLock);
    const auto id = textOf (data, idKey);
    const auto value = textOf (data, valueKey);

    // Held across the look-up and the store, so the model-loading thread cannot
    // move or change the node in between.
    const juce::ScopedLock hl (parameters.hiddenParameterLock);
    if (! parameters.findChildWithId (id).isValid())
        return;

    // A host parameter's node is read as a number by the framework, as for "setParameter".
    if (parameters.getParameter (id) != nullptr && ! isFrameworkReadableDecimal (value))
        return;

    // Stored as text, and moved last even when the value was unchanged.
    parameters.setHiddenParameter (id, value);
}

std::optional<juce::String> setModelPath (const juce::var& data,
                                          ParameterManager& parameters,
                                          juce::CriticalSection& clientLock)
{
    const juce::ScopedLock cl (clientLock);
    const auto path = textOf (data, pathKey);

    // The reload signal stays under hiddenParameterLock too: its listeners must not
    // run while the model-loading thread changes the tree.
    const juce::ScopedLock hl (parameters.hiddenParameterLock);
    auto root = parameters.state;
    if (! parameters.findChildWithId (MODEL_PATH).isValid())
        return std::nullopt;

    parameters.setHiddenParameter (MODEL_PATH, path);
    root.sendPropertyChangeMessage (HOST_SETSTATE_REQUEST);
    return juce::String (Answers::modelPathSet);
}
} // namespace corvane::BrowserIntegration
