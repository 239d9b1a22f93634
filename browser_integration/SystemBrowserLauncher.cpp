#include "SystemBrowserLauncher.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::BrowserIntegration
{
namespace
{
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
            // Polled: waitpid has no time-out, and a plug-in must not take
            // SIGCHLD from its host to learn that an opener ended.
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
        // Polled for the same reason as the reaper; the whole wait is bounded by the deadline.
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}
} // namespace

bool launchSystemBrowser (const juce::String& url)
{
    return runOpener ("xdg-open", url);
}
} // namespace corvane::BrowserIntegration
