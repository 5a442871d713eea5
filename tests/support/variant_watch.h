#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Names the input in progress when the program dies, so that a crash
// (signal or AddressSanitizer report) says which input caused it. UBSan ends
// the program without a callback: the caller may print every name as it goes.
void setCurrentVariant(const std::string &name);
const char *currentVariant();
// Installs (or removes) the handlers that name the current variant on a fatal signal.
void watchFatalSignals(bool on);

// Ends the program, naming the current variant, when progressed() is not
// called for `limit`.
class HangWatch
{
public:
    explicit HangWatch(std::chrono::seconds limit = std::chrono::seconds(120));
    ~HangWatch();
    HangWatch(const HangWatch &) = delete;
    HangWatch &operator=(const HangWatch &) = delete;

    void progressed();

private:
    std::mutex mutex;
    std::condition_variable wake;
    quint64 generation = 0;
    bool stopping = false;
    std::thread watcher;
};
