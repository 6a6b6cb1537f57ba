/*
 * Wraps a pthread that starts held: trampoline records the kernel thread id, wakes create(), then
 * waits on the gate until resume() sets released, and only then calls the routine. gateLock and
 * gate are shared between the creating thread and the new one, and idKnown and released are reset
 * before each create. Name, affinity and priority set between create() and resume() are therefore
 * in place before any work runs. join() always resumes first, so a thread still held cannot block
 * its own join.
 */
#include "base/platform/os_thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Number of create() calls still to fail; it is taken down atomically and never below zero.
std::atomic<int> failingCreates{0};

std::string errorText(int code)
{
    char buffer[256];
    // GNU strerror_r returns the text, which need not be in buffer.
    return strerror_r(code, buffer, sizeof(buffer));
}

// Nice values per priority step: two steps span the usual working range of nice.
constexpr int kNicePerStep = 5;

}  // namespace

OsThread::~OsThread() { join(); }

void OsThread::failNextCreates(int count) { failingCreates.store(count); }

uint64_t OsThread::getCurrentId() { return static_cast<uint64_t>(gettid()); }

std::string OsThread::cutName(const std::string& name)
{
    if (name.size() <= kMaxNameLength)
        return name;
    // Example: 14 ASCII bytes, then a two-byte character at 14 and 15. name[15] is a continuation
    // byte, so length steps back to 14, the lead byte, and 14 bytes remain.
    size_t length = kMaxNameLength;
    // Step back over continuation bytes so that no character is split.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length;
    return name.substr(0, length);
}

void* OsThread::trampoline(void* self)
{
    OsThread* thread = static_cast<OsThread*>(self);
    {
        std::unique_lock<std::mutex> lock(thread->gateLock);
        // Written under gateLock, so create() reads it only after its wait ends.
        thread->threadId = getCurrentId();
        thread->idKnown = true;
        thread->gate.notify_all();
        // Holds the new thread here until resume(); the wait releases gateLock meanwhile.
        thread->gate.wait(lock, [thread] { return thread->released; });
    }
    thread->routine(thread->argument);
    return nullptr;
}

bool OsThread::create(size_t stackSize, Routine entry, void* entryArgument, std::string& error)
{
    if (created) {
        error = "the thread exists already";
        return false;
    }
    int failing = failingCreates.load();
    // A failed exchange reloads failing. The loop ends once it takes one from a positive count or
    // sees zero.
    while (failing > 0 && !failingCreates.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0) {
        error = errorText(EAGAIN);
        return false;
    }

    routine = entry;
    argument = entryArgument;
    idKnown = false;
    released = false;

    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result != 0) {
        error = errorText(result);
        return false;
    }
    result = pthread_attr_setstacksize(&attributes, stackSize);
    if (result == 0)
        result = pthread_create(&handle, &attributes, &OsThread::trampoline, this);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        error = errorText(result);
        return false;
    }
    created = true;

    std::unique_lock<std::mutex> lock(gateLock);
    // Blocks until trampoline has stored threadId, so getId() is valid as soon as create()
    // returns.
    gate.wait(lock, [this] { return idKnown; });
    return true;
}

bool OsThread::setName(const std::string& name, std::string& error)
{
    if (!created) {
        error = "no thread";
        return false;
    }
    int result = pthread_setname_np(handle, cutName(name).c_str());
    if (result != 0) {
        error = errorText(result);
        return false;
    }
    return true;
}

bool OsThread::setAffinity(uint32_t mask, std::string& error)
{
    if (!created) {
        error = "no thread";
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // Only processors 0 to 31 fit the mask; higher ones are never allowed.
    for (int cpu = 0; cpu < 32; ++cpu) {
        if (mask & (uint32_t(1) << cpu))
            CPU_SET(cpu, &set);
    }
    int result = pthread_setaffinity_np(handle, sizeof(set), &set);
    if (result != 0) {
        error = errorText(result);
        return false;
    }
    return true;
}

bool OsThread::setPriority(int32_t level, std::string& error)
{
    if (!created) {
        error = "no thread";
        return false;
    }
    // Relative to the process (its main thread), as a thread priority is relative
    // to the priority class of its process.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    // getpriority can return -1 as a real value, so only -1 together with the errno cleared above
    // counts as failure.
    if (base == -1 && errno != 0) {
        error = errorText(errno);
        return false;
    }
    // Example: with base 0, level 2 gives nice -10 and level -2 gives 10; results are clamped to
    // -20..19.
    int nice = base - level * kNicePerStep;
    nice = nice < -20 ? -20 : (nice > 19 ? 19 : nice);
    // On Linux, PRIO_PROCESS with a thread id changes that thread alone.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) != 0) {
        error = errorText(errno);
        return false;
    }
    return true;
}

void OsThread::resume()
{
    if (!created)
        return;
    std::lock_guard<std::mutex> lock(gateLock);
    released = true;
    gate.notify_all();
}

void OsThread::join()
{
    if (!created)
        return;
    // resume() comes first: a thread still held would otherwise never end, and the join would wait
    // forever.
    resume();
    pthread_join(handle, nullptr);
    created = false;
}
