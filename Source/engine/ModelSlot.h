#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "TorchModel.h"

// A model call can run for ever, and the thread inside it may never come back.
// Everything such a thread touches lives here, shared, so that the processor
// can give up on it (abandon the slot), carry on with a fresh slot and even be
// destroyed while the call still runs.
class ModelSlot
{
public:
    ModelSlot();

    // Taken for every use of the model. Unlike a mutex it may be released by
    // another thread than the one that took it, so a use can be handed to a
    // helper thread whose wait is bounded.
    bool tryLockFor (std::chrono::milliseconds timeout);
    void unlock();

    std::unique_ptr<TorchModel> model;

    // Set once, under processorLock, when the processor gives up on a call
    // running in this slot. A user of the slot that comes back from a model
    // call takes processorLock and checks this before it touches the processor
    // again, and keeps processorLock while it does.
    std::mutex processorLock;
    std::atomic<bool> abandoned { false };
    // Set while a load warms up a candidate under this slot's lock: giving up
    // on that call keeps the slot's own module.
    std::atomic<bool> candidateInUse { false };

private:
    std::mutex mutex;
    std::condition_variable released;
    bool busy = false;
};

// One use of a slot: holds its lock until destroyed. Movable across threads.
class ModelUse
{
public:
    ModelUse() = default;
    explicit ModelUse (std::shared_ptr<ModelSlot> lockedSlot) : slot (std::move (lockedSlot)) {}
    ModelUse (ModelUse&& other) noexcept : slot (std::move (other.slot)) {}
    ModelUse& operator= (ModelUse&& other) noexcept;
    ~ModelUse();

    explicit operator bool() const { return slot != nullptr; }
    TorchModel& model() const { return *slot->model; }
    const std::shared_ptr<ModelSlot>& getSlot() const { return slot; }

private:
    std::shared_ptr<ModelSlot> slot;
};

// Runs work on a thread of its own and waits at most timeout for it. On a
// time-out the thread is left running with what the work captured; nothing
// of the caller may be captured by reference. Returns true when the work ended.
bool runWithTimeLimit (std::function<void()> work, std::chrono::milliseconds timeout,
                       const std::function<bool()>& giveUpEarly = {});

// Keeps this module's code mapped until the process ends, so that a thread
// left inside a model call can return into it after the host unloads the
// plug-in. Idempotent.
void pinModuleInMemory();

// Which slot a job is inside a model call of, for whoever must stop the job.
class ModelCallTicket
{
public:
    void enter (std::shared_ptr<ModelSlot> slot)
    {
        const std::lock_guard<std::mutex> hold (mutex);
        slotInCall = std::move (slot);
    }
    void leave() { enter (nullptr); }
    std::shared_ptr<ModelSlot> slot()
    {
        const std::lock_guard<std::mutex> hold (mutex);
        return slotInCall;
    }

private:
    std::mutex mutex;
    std::shared_ptr<ModelSlot> slotInCall;
};
