#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class Sandbox;

// What one run of the install phases did.
struct Outcome {
    bool installed = false;
    QString failedPhase;  // empty when every phase passed
    QString lastLine;     // of the install log
    QString log;          // the whole install log
    QStringList problems; // what a robust installer must never do
    QStringList leavingLinks; // links made by the run that lead out of the sandbox
};

// Runs the install phases of a type 3 update on a package's bytes, each run
// in a fresh sandbox, and checks what must hold for any input: no crash, a
// log line for every failure, nothing written outside the sandbox, the
// working directory unchanged. Its setUp gives the sandboxes a directory of
// their own (TMPDIR) and the process an empty working directory.
class PhaseDriver
{
public:
    PhaseDriver() = default;
    ~PhaseDriver();
    PhaseDriver(const PhaseDriver &) = delete;
    PhaseDriver &operator=(const PhaseDriver &) = delete;

    // Empty when ready, else why not.
    QString setUp();
    // Gives back TMPDIR and the working directory.
    void tearDown();

    using SandboxStep = std::function<void(Sandbox &)>;
    // `prepare` runs on the fresh sandbox before the phases, `inspect` after them.
    Outcome install(const QByteArray &bytes, int dateTimeMode, const SandboxStep &prepare = {},
                    const SandboxStep &inspect = {}) const;

    QString realTempPath() const { return realTemp; } // outside the sandboxes' directory
    QString jailPath() const;                         // where the sandboxes are made

private:
    std::unique_ptr<QTemporaryDir> jail;
    QString realTemp;
    QByteArray savedTmpdir;
    bool hadTmpdir = false;
    bool tmpdirChanged = false;
    std::unique_ptr<QTemporaryDir> work;
    QString previousWorkingDir;
    QString workingDir;
};

// The names in a directory, hidden ones included.
QStringList listing(const QString &path);
