#pragma once

#include <QByteArray>
#include <QString>

// The private world of one harness process: a work directory (under
// $VEX_FUZZ_TMPDIR, else /dev/shm when writable, else the temporary directory)
// with an empty working directory, a scratch TMPDIR and the device tree
// (the nine partitions, the log and script directories) that every input
// gets afresh. The VEX_* settings point into it, external commands are
// answered in-process and the write guard allows nothing outside it.
class FuzzSandbox
{
public:
    // Set up once per process (the first call does it).
    static FuzzSandbox &instance();

    // Empties the device tree and the process-wide install state, and arms
    // the write guard until finish().
    void begin();
    // Checks what must hold after any input (aborting when it does not),
    // then disarms the guard.
    void finish();

    // Aborts when the working directory is no longer the empty one of ours.
    void requireWorkingDirectory() const;
    QString root() const { return box; }  // the device tree's parent, fresh for each input
    QString path(const QString &relative) const { return box + QLatin1Char('/') + relative; }
    static bool writeFile(const QString &path, const QByteArray &data);
    // A file for the whole process, beside the device tree and out of the
    // inputs' reach; aborts when it cannot be written. Returns its path.
    QString keepFile(const QString &name, const QByteArray &data) const;
    // Aborts with the message when the check fails: the fuzzer keeps the input.
    static void require(bool ok, const char *what);

private:
    FuzzSandbox();
    ~FuzzSandbox(); // removes the work directory at exit

    QString work;       // allowed for writes
    QString box;        // work/box
    QString cwd;        // work/cwd: the working directory while an input runs; must stay empty
    QString outerCwd;   // the process's own, restored after each input
};
