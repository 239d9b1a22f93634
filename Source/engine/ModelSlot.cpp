#include "ModelSlot.h"

#include <dlfcn.h>
#include <thread>

ModelSlot::ModelSlot() : model (std::make_unique<TorchModel>()) {}

bool ModelSlot::tryLockFor (std::chrono::milliseconds timeout)
{
    // A flag under a mutex rather than a timed mutex: a use may be released on
    // another thread than the one that took it (a load's warm-up thread).
    std::unique_lock<std::mutex> hold (mutex);
    if (! released.wait_for (hold, timeout, [this] { return ! busy; }))
        return false;
    busy = true;
    return true;
}

void ModelSlot::unlock()
{
    {
        const std::lock_guard<std::mutex> hold (mutex);
        busy = false;
    }
    released.notify_one();
}

ModelUse& ModelUse::operator= (ModelUse&& other) noexcept
{
    if (this != &other)
    {
        if (slot != nullptr)
            slot->unlock();
        slot = std::move (other.slot);
    }
    return *this;
}

ModelUse::~ModelUse()
{
    if (slot != nullptr)
        slot->unlock();
}

bool runWithTimeLimit (std::function<void()> work, std::chrono::milliseconds timeout,
                       const std::function<bool()>& giveUpEarly)
{
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable doneSignal;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();

    std::thread thread ([shared, work = std::move (work)] {
        try
        {
            work();
        }
        catch (...)
        {
            // The work reports its own failures; nothing may escape a thread.
        }
        {
            const std::lock_guard<std::mutex> hold (shared->mutex);
            shared->done = true;
        }
        shared->doneSignal.notify_all();
    });

    const auto end = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> hold (shared->mutex);
        while (! shared->done)
        {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end || (giveUpEarly && giveUpEarly()))
            {
                hold.unlock();
                // The thread runs this module's code for as long as the work lasts.
                pinModuleInMemory();
                thread.detach();
                return false;
            }
            // In slices, so that giveUpEarly is seen within 10 ms.
            shared->doneSignal.wait_for (hold, std::min<std::chrono::steady_clock::duration> (end - now, std::chrono::milliseconds (10)));
        }
    }
    thread.join();
    return true;
}

void pinModuleInMemory()
{
    static std::once_flag pinned;
    std::call_once (pinned, [] {
        Dl_info info {};
        if (dladdr (reinterpret_cast<void*> (&pinModuleInMemory), &info) != 0 && info.dli_fname != nullptr)
            (void) dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}
