#pragma once

#include "package/chunk.h"
#include "package/chunk_index.h"
#include "package/composite_file.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class IPkgVerifier;
class InstallProgressNotifier;
class ScriptChunk;

// The package as the installer sees it: opening and verification here,
// the phase walks in phases/ (one file per group of phases).
class Pkg : public QObject
{
    Q_OBJECT
public:
    Pkg(bool createFixedChunks, InstallProgressNotifier *notifier);
    ~Pkg() override;

    // Opening (package/pkg.cpp)
    [[nodiscard]] bool openAndVerify(const QString &packageName, const QString &logFileName,
                                     IPkgVerifier &verifier, bool firstInstall);
    int countChunks();
    void close(int closeMode);
    bool isVerified() const { return verified; }
    void writeLog(const QString &text);
    // Reopens the install log (append) under the file name of its current path.
    [[nodiscard]] bool reopenLog();

    // Install phases (phases/install_phases.cpp)
    void setDateTimeMode(int mode);
    qint64 bytesToProcess() const;
    [[nodiscard]] bool calculateBytesToProcess(const QString &directory);
    [[nodiscard]] bool markWriteRequests(const QString &path);
    [[nodiscard]] bool calculateRequiredSpace(const QString &directory);
    [[nodiscard]] bool extractDirectories();
    [[nodiscard]] bool extractTars(const QString &directory);
    [[nodiscard]] bool extractFiles(const QString &directory);
    [[nodiscard]] bool extractLinks(const QString &directory);

    // Write requests and free space (phases/space_phases.cpp); id is a PartitionId.
    bool hasWriteRequest(int id, bool &flag);
    [[nodiscard]] bool checkRequiredSpace();

    // Scripts and conditions (phases/script_phases.cpp)
    [[nodiscard]] bool extractScripts(const QString &directory);
    bool hasScript(const QString &fileName);
    [[nodiscard]] bool runScript(const QString &directory, const QString &name, const QStringList &arguments);
    [[nodiscard]] bool runScriptWithOutput(const QString &directory, const QString &name,
                                           const QStringList &arguments, QString &output, QString &errors);
    [[nodiscard]] bool runConditionScripts();

    // System files (phases/sys_file_phases.cpp)
    [[nodiscard]] bool extractSysFile(const QString &directory, int subType);
    [[nodiscard]] bool commitUserKernel(const QString &directory);

    // The chunk object for a type, created with the notifier on first use.
    Chunk *chunkFor(int type);
    Chunk *existingChunk(int type) const
    {
        return (type >= 0 && type < CHUNK_TYPE_COUNT) ? chunks[type].get() : nullptr;
    }
    // existingChunk(SCRIPT_CHUNK) as the class the script phases use.
    ScriptChunk *existingScripts() const { return scriptChunk; }
    CompositeFile &packageFile() { return package; }
    ExtractionContext &extractionContext() { return context; }

private:
    // Shared by the phases in phases/.
    bool phaseMayRun(const QString *directory, bool failedLineWhenClosed);
    bool installAll(int chunkType, const QString &title, const QString &path, const char *failureLine,
                    const char *noneFoundLine);

    std::unique_ptr<Chunk> chunks[CHUNK_TYPE_COUNT];
    ScriptChunk *scriptChunk = nullptr; // chunks[SCRIPT_CHUNK], kept by its class when created
    bool verified = false;
    CompositeFile package;
    // The headers of the open package, shared by its walks.
    ChunkIndex chunkIndex;
    InstallProgressNotifier *notifier = nullptr;
    ExtractionContext context;
};
