#include "PageRequests.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Constants.h"
#include "DecimalText.h"
#include "PathConfinement.h"

extern char** environ;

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

//==============================================================================
// Base64

int base64Digit (char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard padded Base64 only: the framework's decoder stops at the first bad
// character but reports an unpadded tail or "=" in the middle as success.
std::optional<juce::MemoryBlock> decodeBase64 (const juce::String& text)
{
    const std::string encoded = text.toStdString();
    const auto length = encoded.size();
    if (length % 4 != 0)
        return std::nullopt;

    size_t padding = 0;
    if (length > 0 && encoded[length - 1] == '=')
        padding = (length > 1 && encoded[length - 2] == '=') ? 2 : 1;

    juce::MemoryBlock bytes;
    bytes.ensureSize (length / 4 * 3);
    size_t written = 0;
    auto* out = static_cast<char*> (bytes.getData());

    for (size_t i = 0; i < length; i += 4)
    {
        const bool lastGroup = i + 4 == length;
        int digits[4] = {};
        for (size_t j = 0; j < 4; ++j)
        {
            const bool isPadding = lastGroup && j >= 4 - padding;
            digits[j] = isPadding ? 0 : base64Digit (encoded[i + j]);
            if (digits[j] < 0)
                return std::nullopt;
        }

        const auto group = (uint32_t) ((digits[0] << 18) | (digits[1] << 12) | (digits[2] << 6) | digits[3]);
        const size_t count = lastGroup ? 3 - padding : 3;
        for (size_t k = 0; k < count; ++k)
            out[written++] = (char) ((group >> (16 - 8 * k)) & 0xff);
    }

    bytes.setSize (written);
    return bytes;
}

//==============================================================================
// Files

bool writeAll (int fd, const char* bytes, size_t size)
{
    while (size > 0)
    {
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

// Writes a hidden temporary file beside the target and renames it over the
// target, so the target holds either its old or its complete new content.
bool replaceFileContents (const juce::File& target, const juce::MemoryBlock& bytes)
{
    const auto folder = target.getParentDirectory().getFullPathName();

    int fd = -1;
    juce::String tempPath;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt)
    {
        tempPath = folder + "/.halvora-save-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
        fd = ::open (tempPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    struct stat existing {};
    if (statOf (target, existing))
        ::fchmod (fd, existing.st_mode & 07777);

    bool ok = writeAll (fd, static_cast<const char*> (bytes.getData()), bytes.getSize()) && ::fsync (fd) == 0;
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

// A link inside the folder (already checked to stay inside) is written through,
// not replaced by a plain file.
juce::File writeTargetOf (const juce::File& target)
{
    struct stat info {};
    if (::lstat (target.getFullPathName().toRawUTF8(), &info) == 0 && S_ISLNK (info.st_mode))
    {
        char resolved[PATH_MAX];
        if (::realpath (target.getFullPathName().toRawUTF8(), resolved) != nullptr)
            return juce::File (juce::String::fromUTF8 (resolved));
    }
    return target;
}

bool isHiddenName (const std::string& name)
{
    return ! name.empty() && name[0] == '.';
}

// Depth first, in the order the file system gives; links are neither listed nor
// entered. One folder is open at a time, so deep trees cannot use up descriptors.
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
        struct stat info {};
        if (::lstat (path.c_str(), &info) != 0)
            continue;

        if (S_ISDIR (info.st_mode))
            collectFileNames (path, names);
        else if (S_ISREG (info.st_mode) && ! isHiddenName (name))
            names.add (juce::String::fromUTF8 (name.c_str()));
    }
}

//==============================================================================
// System browser

bool isUrlCharacter (char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // Unreserved and reserved characters, less the quote, plus "%" for escapes.
    return std::string ("-._~:/?#[]@!$&()*+,;=%").find (c) != std::string::npos;
}

bool isHostCharacter (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

bool isDigits (const std::string& text)
{
    return text.find_first_not_of ("0123456789") == std::string::npos;
}

bool isAcceptableHost (const std::string& authority)
{
    const auto at = authority.rfind ('@');
    const auto hostAndPort = at == std::string::npos ? authority : authority.substr (at + 1);

    std::string host, port;
    if (! hostAndPort.empty() && hostAndPort[0] == '[')
    {
        const auto close = hostAndPort.find (']');
        if (close == std::string::npos)
            return false;
        host = hostAndPort.substr (1, close - 1);
        const auto rest = hostAndPort.substr (close + 1);
        if (! rest.empty() && rest[0] != ':')
            return false;
        port = rest.empty() ? rest : rest.substr (1);
        if (host.find_first_not_of ("0123456789abcdefABCDEF:.") != std::string::npos)
            return false;
    }
    else
    {
        const auto colon = hostAndPort.rfind (':');
        host = hostAndPort.substr (0, colon);
        port = colon == std::string::npos ? std::string() : hostAndPort.substr (colon + 1);
        for (auto c : host)
            if (! isHostCharacter (c))
                return false;
    }

    return ! host.empty() && isDigits (port);
}

// Reaps openers that outlived the launch's short wait. The thread ends when
// nothing is left to reap and is joined when the module unloads.
class ChildReaper
{
public:
    ~ChildReaper()
    {
        // A forked copy of the host (the web view's child) has no such thread to join.
        if (::getpid() != owner)
        {
            (void) worker.release(); // left alone on purpose
            return;
        }

        {
            const std::lock_guard<std::mutex> guard (mutex);
            stopping = true;
        }
        wake.notify_all();
        joinWorker();
    }

    void adopt (pid_t pid)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        pending.push_back (pid);
        if (! running)
        {
            joinWorker();
            running = true;
            worker = std::make_unique<std::thread> ([this] { run(); });
        }
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock (mutex);
        while (! stopping && ! pending.empty())
        {
            for (auto it = pending.begin(); it != pending.end();)
            {
                const auto result = ::waitpid (*it, nullptr, WNOHANG);
                it = (result == 0 || (result < 0 && errno == EINTR)) ? it + 1 : pending.erase (it);
            }
            wake.wait_for (lock, std::chrono::milliseconds (50));
        }
        running = false;
    }

    void joinWorker()
    {
        if (worker != nullptr && worker->joinable())
            worker->join();
        worker.reset();
    }

    const pid_t owner = ::getpid();
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<pid_t> pending;
    std::unique_ptr<std::thread> worker;
    bool running = false;
    bool stopping = false;
};

ChildReaper& childReaper()
{
    static ChildReaper reaper;
    return reaper;
}

// Runs program with the single argument, no shell involved. True when it exited
// with status 0, or is still running after the wait (the opener has started a
// browser that keeps it alive).
bool runOpener (const char* program, const juce::String& argument)
{
    std::string programName (program);
    std::string argumentText = argument.toStdString();
    char* argv[] = { programName.data(), argumentText.data(), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The browser must not inherit the host's descriptors (audio devices, the web view's pipes).
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t noSignals, allSignals;
    sigemptyset (&noSignals);
    sigfillset (&allSignals);
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    posix_spawnattr_setsigdefault (&attributes, &allSignals);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const auto spawned = ::posix_spawnp (&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    if (spawned != 0)
        return false;

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (1000);
    for (;;)
    {
        int status = 0;
        const auto result = ::waitpid (pid, &status, WNOHANG);
        if (result == pid)
            return WIFEXITED (status) && WEXITSTATUS (status) == 0;
        if (result < 0 && errno != EINTR)
            return true; // reaped by someone else (SIGCHLD ignored by the host): it did start
        if (Clock::now() >= deadline)
        {
            childReaper().adopt (pid);
            return true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

//==============================================================================
// Parameters

// Plain decimal only, checked by our own reader first: the framework's
// text-to-number conversion, which reads the value once it is in the tree,
// overflows on long exponents and takes "nan" and "inf".
bool readsWhollyAsFiniteNumber (const juce::String& text)
{
    return isFrameworkReadableDecimal (text);
}

bool isAcceptableParameterValue (const juce::var& value)
{
    if (value.isBool() || value.isInt() || value.isInt64())
        return true;
    if (value.isDouble())
        return std::isfinite ((double) value);
    if (value.isString())
        return readsWhollyAsFiniteNumber (value.toString());
    return false;
}

juce::ValueTree firstChildWithId (const juce::ValueTree& root, const juce::String& id)
{
    for (auto child : root)
        if (child.getProperty (idKey).toString() == id)
            return child;
    return {};
}

// Sets "value" as text and moves the node to the end; the move happens even
// when the value was unchanged. Caller holds hiddenParameterLock.
void storeTextAndMoveLast (juce::ValueTree& root, juce::ValueTree& node, const juce::String& value)
{
    node.setProperty (valueKey, value, nullptr);
    root.removeChild (node, nullptr);
    root.appendChild (node, nullptr);
}

juce::var describeNode (const juce::ValueTree& node, juce::AudioProcessorValueTreeState& parameters)
{
    juce::DynamicObject::Ptr object (new juce::DynamicObject());
    const auto id = node.getProperty (idKey).toString();
    object->setProperty (idKey, id);

    auto* parameter = id.isEmpty() ? nullptr : parameters.getParameter (id);

    if (auto* floatParameter = dynamic_cast<juce::AudioParameterFloat*> (parameter))
    {
        const auto& range = floatParameter->range;
        object->setProperty ("type", "float");
        object->setProperty ("label", floatParameter->getLabel());
        object->setProperty ("min", (double) range.start);
        object->setProperty ("max", (double) range.end);
        object->setProperty ("step", (double) range.interval);
    }
    else if (auto* intParameter = dynamic_cast<juce::AudioParameterInt*> (parameter))
    {
        const auto& range = intParameter->getNormalisableRange();
        const auto start = (int) range.start;
        object->setProperty ("type", "int");
        object->setProperty ("label", intParameter->getLabel());
        object->setProperty ("min", start);
        object->setProperty ("max", juce::jmax (start, (int) range.end));
        object->setProperty ("step", 1);
    }
    else if (auto* boolParameter = dynamic_cast<juce::AudioParameterBool*> (parameter))
    {
        object->setProperty ("type", "bool");
        object->setProperty ("label", boolParameter->getLabel());
    }
    else if (auto* choiceParameter = dynamic_cast<juce::AudioParameterChoice*> (parameter))
    {
        juce::Array<juce::var> choices;
        for (const auto& choice : choiceParameter->choices)
            choices.add (choice);
        object->setProperty ("type", "choice");
        object->setProperty ("choices", choices);
        object->setProperty ("label", choiceParameter->getLabel());
    }

    return juce::var (object.get());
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
    struct stat info {};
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

    const auto bytes = decodeBase64 (content);
    if (! bytes.has_value())
        return Answers::failed;

    // An existing target must be a file we may write: replacing it by rename
    // would otherwise get around a read-only file.
    const auto writeTarget = writeTargetOf (*target);
    struct stat info {};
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
    struct stat info {};
    if (! target.has_value() || ! statOf (*target, info) || S_ISDIR (info.st_mode))
        return Answers::failed;

    return ::unlink (target->getFullPathName().toRawUTF8()) == 0 ? Answers::success : Answers::failed;
}

juce::String listFiles (const juce::var& data, const juce::File& dataFolder)
{
    const auto folder = resolveRequestTarget (dataFolder, textOf (data, directoryKey), {});
    struct stat info {};
    if (! folder.has_value() || ! statOf (*folder, info) || ! S_ISDIR (info.st_mode))
        return Answers::notAValidDirectory;

    juce::StringArray names;
    collectFileNames (folder->getFullPathName().toStdString(), names);
    return names.joinIntoString (",");
}

bool isAcceptableBrowserUrl (const juce::String& url)
{
    const std::string text = url.toStdString();

    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto c = text[i];
        if (! isUrlCharacter (c))
            return false;
        if (c == '%' && (i + 2 >= text.size() || ! std::isxdigit ((unsigned char) text[i + 1])
                         || ! std::isxdigit ((unsigned char) text[i + 2])))
            return false;
    }
    if (text.find ("$(") != std::string::npos)
        return false;

    const auto schemeEnd = text.find ("://");
    if (schemeEnd == std::string::npos)
        return false;
    const auto scheme = juce::String (text.substr (0, schemeEnd)).toLowerCase();
    if (scheme != "http" && scheme != "https")
        return false;

    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = text.find_first_of ("/?#", authorityStart);
    return isAcceptableHost (text.substr (authorityStart, authorityEnd == std::string::npos
                                                              ? std::string::npos
                                                              : authorityEnd - authorityStart));
}

bool launchSystemBrowser (const juce::String& url)
{
    return runOpener ("xdg-open", url);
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

    const juce::ScopedLock hl (parameters.hiddenParameterLock);
    auto root = parameters.state;
    if (! root.isValid())
        return;

    auto node = firstChildWithId (root, id);
    if (! node.isValid())
        return;

    // A host parameter's node is read as a number by the framework, as for "setParameter".
    if (parameters.getParameter (id) != nullptr && ! readsWhollyAsFiniteNumber (value))
        return;

    storeTextAndMoveLast (root, node, value);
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
    if (! root.isValid())
        return std::nullopt;

    auto node = firstChildWithId (root, MODEL_PATH);
    if (! node.isValid())
        return std::nullopt;

    storeTextAndMoveLast (root, node, path);
    root.sendPropertyChangeMessage (HOST_SETSTATE_REQUEST);
    return juce::String (Answers::modelPathSet);
}

juce::var buildParameterMetadata (juce::AudioProcessorValueTreeState& parameters, juce::CriticalSection& treeLock)
{
    juce::Array<juce::var> items;
    {
        const juce::ScopedLock sl (treeLock);
        for (const auto& child : parameters.state)
            items.add (describeNode (child, parameters));
    }
    return items;
}
} // namespace corvane::BrowserIntegration
