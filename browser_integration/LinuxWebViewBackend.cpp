#include "LinuxWebViewBackend.h"
#include "Utf8.h"
#include "XDisplay.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Constants.h"
#include "webview_host/HostProtocol.h"

namespace corvane::BrowserIntegration
{
namespace
{
namespace Proto = HostProtocol;

const char* const helperName = "halvora-webview-host";

juce::File& helperOverride()
{
    static juce::File file;
    return file;
}

bool isValidText (const std::string& bytes)
{
    return bytes.find ('\0') == std::string::npos && isValidUtf8 (bytes.data(), bytes.size());
}

// A field as text; one that is not valid UTF-8 reads as empty, since JUCE's
// strings assume valid UTF-8 and can read past the end of anything else.
juce::String fieldText (const std::vector<std::string>& fields, std::size_t index)
{
    if (index >= fields.size() || ! isValidText (fields[index]))
        return {};

    const auto& f = fields[index];
    return juce::String::fromUTF8 (f.data(), (int) f.size());
}

// Ignores X errors while it lives. A plug-in window that vanished with a dead
// helper makes the embedding's teardown fail, and in a plug-in no JUCE error
// handler is installed: the default one would end the host.
struct ScopedXErrorTrap
{
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);

    ScopedXErrorTrap()
    {
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD))
        {
            setHandler = (SetHandler) dlsym (x11, "XSetErrorHandler");
            if (setHandler != nullptr)
                previous = setHandler ([] (void*, void*) { return 0; });
            dlclose (x11);
        }
    }

    ~ScopedXErrorTrap()
    {
        if (setHandler != nullptr)
            setHandler (previous);
    }

    SetHandler setHandler = nullptr;
    Handler previous = nullptr;
};

constexpr int shapeInput = 2, shapeSet = 0, unsortedRectangles = 0;

// Sent by the I/O thread, after the last frame, when the helper has gone.
constexpr std::uint8_t helperGone = 0xff;

void closeFd (int& fd)
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}
}

void LinuxWebViewBackend::setHelperExecutable (const juce::File& file)
{
    helperOverride() = file;
}

juce::File LinuxWebViewBackend::findHelperExecutable()
{
    if (helperOverride() != juce::File())
        return helperOverride();

    const auto beside = juce::File::getSpecialLocation (juce::File::currentApplicationFile)
                            .getParentDirectory()
                            .getChildFile (helperName);
    if (beside.existsAsFile())
        return beside;

    if (auto* env = std::getenv ("HALVORA_WEBVIEW_HOST"))
        if (juce::File::isAbsolutePath (env))
            return juce::File (env);

    return beside;
}

//==============================================================================
LinuxWebViewBackend::LinuxWebViewBackend()
{
    // The view's window may be the first of the process.
    prepareXDisplay();
}

LinuxWebViewBackend::~LinuxWebViewBackend()
{
    *alive = false;
    removeEmbedded();

    stopping = true;
    wake();
    if (ioThread.joinable())
        ioThread.join();

    cancelPendingUpdate();
    stopChild();
    closeFd (wakePipe[0]);
    closeFd (wakePipe[1]);
}

void LinuxWebViewBackend::attach (juce::Component& ownerComponent, WebViewBackendListener& l)
{
    owner = &ownerComponent;
    listener = &l;
    start();
}

void LinuxWebViewBackend::start()
{
    const auto helper = findHelperExecutable();

    if (! helper.existsAsFile())
    {
        DBG ("web view helper not found: " << helper.getFullPathName());
        return;
    }

    int pair[2];
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;

    if (::pipe2 (wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        ::close (pair[0]);
        ::close (pair[1]);
        return;
    }

    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls are allowed.
    const auto webkitFolder = APP_DATA_FOLDER.getFullPathName() + "/WebKit";
    std::vector<std::string> args { helper.getFullPathName().toStdString(),
                                    "--data-dir", webkitFolder.toStdString(),
                                    "--cache-dir", (webkitFolder + "/Cache").toStdString() };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    const int devNull = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit limit {};
    const int maxFd = (::getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
                          ? (int) std::min<rlim_t> (limit.rlim_cur, 65536)
                          : 65536;

    const pid_t pid = ::fork();

    if (pid == 0)
    {
        sigset_t none;
        sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);

        struct sigaction dflt
        {
        };
        dflt.sa_handler = SIG_DFL;
        ::sigaction (SIGPIPE, &dflt, nullptr);

        if (devNull >= 0)
            ::dup2 (devNull, 0);

        // The channel becomes fd 3; nothing else of the host's leaks into the helper.
        const int channel = ::fcntl (pair[1], F_DUPFD, 10);
        if (channel < 0 || ::dup2 (channel, 3) != 3)
            ::_exit (127);

#ifdef SYS_close_range
        if (::syscall (SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
            for (int fd = 4; fd < maxFd; ++fd)
                ::close (fd);

        ::execv (argv[0], argv.data());
        ::_exit (127);
    }

    if (devNull >= 0)
        ::close (devNull);
    ::close (pair[1]);

    if (pid < 0)
    {
        ::close (pair[0]);
        return;
    }

    childPid = pid;
    socketFd = pair[0];
    ::fcntl (socketFd, F_SETFL, ::fcntl (socketFd, F_GETFL) | O_NONBLOCK);
    ioThread = std::thread ([this] { ioThreadLoop(); });
}

void LinuxWebViewBackend::wake()
{
    if (wakePipe[1] >= 0)
    {
        const char b = 0;
        [[maybe_unused]] auto ignored = ::write (wakePipe[1], &b, 1);
    }
}

void LinuxWebViewBackend::send (std::uint8_t command, std::initializer_list<std::string> fields)
{
    if (socketFd < 0 || childGone)
        return;

    {
        const std::lock_guard<std::mutex> lock (ioLock);
        Proto::appendFrame (outgoing, command, fields);
    }

    wake();
}

void LinuxWebViewBackend::ioThreadLoop()
{
    Proto::FrameReader input;
    char chunk[65536];

    while (! stopping)
    {
        bool haveOutput;
        {
            const std::lock_guard<std::mutex> lock (ioLock);
            haveOutput = ! outgoing.empty();
        }

        pollfd fds[2] { { socketFd, (short) (POLLIN | (haveOutput ? POLLOUT : 0)), 0 },
                        { wakePipe[0], POLLIN, 0 } };

        // Sleeps until the helper writes or reads, or send and stop write the wake pipe.
        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }

        if (fds[1].revents != 0)
            while (::read (wakePipe[0], chunk, sizeof (chunk)) > 0) {}

        if (stopping)
            break;

        if ((fds[0].revents & POLLOUT) != 0)
        {
            const std::lock_guard<std::mutex> lock (ioLock);

            while (! outgoing.empty())
            {
                const auto sent = ::send (socketFd, outgoing.data(), outgoing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                outgoing.erase (0, (std::size_t) sent);
            }
        }

        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;

        bool closed = ! input.receiveAvailable (socketFd);

        bool gotFrame = false;

        if (! input.forEachFrame ([&] (Proto::Frame& frame) {
                const std::lock_guard<std::mutex> lock (ioLock);
                incoming.emplace_back (frame.type, std::move (frame.fields));
                gotFrame = true;
            }))
            closed = true;

        if (closed)
        {
            childGone = true;
            const std::lock_guard<std::mutex> lock (ioLock);
            incoming.emplace_back (helperGone, std::vector<std::string>());
        }

        if (gotFrame || closed)
            triggerAsyncUpdate();

        if (closed)
            break;
    }
}

void LinuxWebViewBackend::handleAsyncUpdate()
{
    decltype (incoming) frames;
    {
        const std::lock_guard<std::mutex> lock (ioLock);
        frames.swap (incoming);
    }

    const auto stillAlive = alive;

    for (auto& [type, fields] : frames)
    {
        if (! *stillAlive || listener == nullptr)
            return;

        switch ((Proto::Event) type)
        {
            case Proto::Event::plugWindow:
            {
                const auto id = (unsigned long) fieldText (fields, 0).getLargeIntValue();
                if (id != 0 && embedded == nullptr && owner != nullptr)
                {
                    {
                        const ScopedXErrorTrap trap; // the helper may be gone already
                        embedded = std::make_unique<juce::XEmbedComponent> (id, true, false);
                        owner->addAndMakeVisible (*embedded);
                        embedded->setBounds (owner->getLocalBounds());
                    }
                    plugWindow = id;
                    shapeRetries = 0;
                    applyPointerShape();
                }
                break;
            }

            case Proto::Event::navigation:
            {
                const bool allowed = listener->backendNavigationRequested (fieldText (fields, 1), fieldText (fields, 2));
                if (*stillAlive && ! fields.empty())
                    send ((std::uint8_t) Proto::Command::policyAnswer, { fields[0], allowed ? "1" : "0" });
                break;
            }

            case Proto::Event::loadStarted: listener->backendLoadStarted (fieldText (fields, 0)); break;
            case Proto::Event::loadFinished: listener->backendLoadFinished (fieldText (fields, 0)); break;
            case Proto::Event::loadFailed: listener->backendLoadFailed (fieldText (fields, 0), fieldText (fields, 1)); break;

            case Proto::Event::webMessage:
                // Text that is not valid UTF-8 is dropped rather than guessed at.
                if (! fields.empty() && isValidText (fields[0]))
                    listener->backendWebMessage (fieldText (fields, 0), fieldText (fields, 1));
                break;

            case Proto::Event::newWindow: listener->backendNewWindowRequested (fieldText (fields, 0)); break;
            case Proto::Event::closeRequest: listener->backendCloseRequested(); break;

            default:
                if (type == helperGone)
                    removeEmbedded();
                break;
        }
    }
}

void LinuxWebViewBackend::goToURL (const juce::String& url)
{
    send ((std::uint8_t) Proto::Command::goToUrl, { url.toStdString() });
}

void LinuxWebViewBackend::ownerResized()
{
    if (embedded != nullptr && owner != nullptr)
    {
        embedded->setBounds (owner->getLocalBounds());
        applyPointerShape();
    }
}

void LinuxWebViewBackend::setPointerPassThrough (juce::Rectangle<int> area)
{
    if (area == pointerPassThrough)
        return;

    pointerPassThrough = area;
    applyPointerShape();
}

// The embedded X window lies above everything the owner's window draws and
// takes the pointer over its whole area, so a component below it (the resize
// corner) is out of reach. Its input region is cut instead: the pointer then
// falls through to the window below, while the page still draws there.
void LinuxWebViewBackend::applyPointerShape()
{
    const auto& x = xDisplayCalls();
    if (embedded == nullptr || plugWindow == 0 || ! x.canShape())
        return;

    // Not on screen yet, or not reparented as seen from this connection: try
    // again shortly.
    const auto retryLater = [this] {
        if (shapeRetries++ < 20)
            juce::Timer::callAfterDelay (50, [this, stillAlive = alive] { if (*stillAlive) applyPointerShape(); });
    };

    auto* peer = embedded->getPeer();
    if (peer == nullptr)
        return retryLater();

    // JUCE's window holding the helper's window, made and sized by XEmbedComponent.
    unsigned long root = 0, host = 0, *children = nullptr;
    unsigned int count = 0;
    const ScopedXErrorTrap trap; // either window may be gone already

    if (x.queryTree (x.display, plugWindow, &root, &host, &children, &count) == 0)
        return;
    if (children != nullptr)
        x.freeData (children);

    if (host == 0 || host == root)
        return retryLater();

    const auto scale = peer->getPlatformScaleFactor() * peer->getComponent().getDesktopScaleFactor();
    const auto cut = (embedded->getLocalArea (owner, pointerPassThrough).toDouble() * scale).getSmallestIntegerContainer();

    // Anchored at the top left; the far edges reach past any size the window can take.
    juce::RectangleList<int> region (juce::Rectangle<int> (0, 0, 32767, 32767));
    region.subtract (cut);

    std::vector<XDisplayRect> rects;
    for (const auto& r : region)
        rects.push_back ({ (short) r.getX(), (short) r.getY(), (unsigned short) r.getWidth(), (unsigned short) r.getHeight() });

    x.shapeCombineRectangles (x.display, host, shapeInput, 0, 0, rects.data(), (int) rects.size(), shapeSet, unsortedRectangles);
    x.sync (x.display, 0); // any error arrives while the trap is set
    shapeRetries = 0;
}

void LinuxWebViewBackend::removeEmbedded()
{
    if (embedded == nullptr)
        return;

    // JUCE syncs with the server while it lets go of the client window, so any
    // error about a window already gone arrives inside this scope.
    const ScopedXErrorTrap trap;
    embedded.reset();
    plugWindow = 0;
}

void LinuxWebViewBackend::stopChild()
{
    // Closing the channel tells the helper to leave; it gets a short grace
    // period, then is killed. Nothing here waits for another thread.
    closeFd (socketFd);

    if (childPid <= 0)
        return;

    const auto reaped = [this] (int ms) {
        for (int waited = 0; waited < ms; ++waited)
        {
            if (::waitpid (childPid, nullptr, WNOHANG) != 0)
                return true;
            ::usleep (1000);
        }
        return ::waitpid (childPid, nullptr, WNOHANG) != 0;
    };

    if (! reaped (250))
    {
        ::kill (childPid, SIGKILL);
        reaped (250);
    }

    childPid = -1;
}
}
