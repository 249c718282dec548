#include "foundation/Thread.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"

#include <cxxabi.h>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

namespace {
// Guards threadCount, nextNumber and mainThread.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
int threadCount = 0;
int nextNumber = 0;
Thread* mainThread = nullptr;
// The calling thread's number, readable in a signal handler.
thread_local int ownNumber = 0;

pthread_key_t& threadKey() {
    static pthread_key_t key;
    return key;
}

// Creates the key and the main thread record before the program's entry point.
struct Registry {
    Registry() {
        nextNumber = static_cast<int>(getpid());
        pthread_key_create(&threadKey(), nullptr);
        mainThread = new Thread();
        pthread_setspecific(threadKey(), mainThread);
        ownNumber = mainThread->getThreadNumber();
    }
} registry;

// A line about what escaped a thread; a log line that cannot be built (no memory) is
// dropped rather than ending the process.
void logEscaped(const std::string& text) noexcept {
    try {
        theLog.log(1, text.c_str());
    } catch (...) {
    }
}
} // namespace

Thread::Thread() {
    std::lock_guard<std::mutex> guard(registryMutex());
    threadCount++;
    threadId = pthread_self();
    threadNumber = nextNumber++;
}

Thread::~Thread() {
    std::lock_guard<std::mutex> guard(registryMutex());
    threadCount--;
}

int Thread::start() {
    pthread_t handle;
    int rc = pthread_create(&handle, nullptr, &Thread::startRoutine, this);
    if (rc != 0)
        return rc;
    return pthread_detach(handle);
}

void* Thread::startRoutine(void* arg) {
    auto* self = static_cast<Thread*>(arg);
    pthread_setspecific(threadKey(), self);
    self->threadId = pthread_self();
    // On systems where every thread has its own process id, the log shows that id.
    int own = static_cast<int>(getpid());
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        if (mainThread != nullptr && own != mainThread->threadNumber)
            self->threadNumber = own;
    }
    ownNumber = self->threadNumber;
    // Whatever escapes a thread's run ends that thread alone, never the daemon.
    try {
        self->run();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        logEscaped(std::string("Exception: ") + e->getMessage().cString());
    } catch (const char* text) {
        logEscaped(std::string("Catched: ") + text);
    } catch (const std::bad_alloc&) {
        logEscaped("Exception: out of memory, the thread ends");
    } catch (const std::exception& e) {
        logEscaped(std::string("Exception: ") + e.what());
    } catch (...) {
        logEscaped("Exception: unknown, the thread ends");
    }
    delete self;
    return nullptr;
}

Thread* Thread::currentThread() {
    return static_cast<Thread*>(pthread_getspecific(threadKey()));
}

Thread* Thread::getMainThread() {
    std::lock_guard<std::mutex> guard(registryMutex());
    return mainThread;
}

int Thread::count() {
    std::lock_guard<std::mutex> guard(registryMutex());
    return threadCount;
}

void Thread::afterFork(int pid) {
    Thread* old;
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        if (threadCount != 1 || mainThread == nullptr || mainThread->threadNumber == pid)
            return;
        old = mainThread;
        mainThread = nullptr;
    }
    delete old;
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        nextNumber = pid;
    }
    auto* fresh = new Thread();
    {
        std::lock_guard<std::mutex> guard(registryMutex());
        mainThread = fresh;
    }
    pthread_setspecific(threadKey(), fresh);
    ownNumber = fresh->getThreadNumber();
}

int Thread::currentNumber() {
    return ownNumber;
}
