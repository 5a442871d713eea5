#pragma once

#include <functional>
#include <utility>

#include <pthread.h>

// A thread that runs one function and is joined by its owner. Joined with
// pthread_join, which ThreadSanitizer sees, unlike the futexes behind
// Debian's QThread::wait. A thread that cannot be created does not run.
class WorkerThread
{
public:
    explicit WorkerThread(std::function<void()> work) : body(std::move(work))
    {
        started = ::pthread_create(&thread, nullptr, &WorkerThread::run, this) == 0;
    }
    ~WorkerThread() { join(); }
    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    bool isRunning() const { return started; }
    void join()
    {
        if (started)
            (void)::pthread_join(thread, nullptr); // joins a thread of ours: cannot fail
        started = false;
    }

private:
    static void *run(void *self)
    {
        static_cast<WorkerThread *>(self)->body();
        return nullptr;
    }

    std::function<void()> body;
    pthread_t thread{};
    bool started = false;
};
