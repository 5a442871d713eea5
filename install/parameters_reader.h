#pragma once

#include "core/unique_fd.h"

#include <QString>

#include <cstddef>

// Where the installer's start parameters come from when no package is named
// on the command line.
class ParametersReader
{
public:
    virtual bool readParameters(QString &pkgFile, QString &logName, int &flags) = 0;

protected:
    ~ParametersReader() = default;
};

// Reads the boot parameter block left by the update launcher.
class ParametersReaderDefault : public ParametersReader
{
public:
    static ParametersReader &instance();
    bool readParameters(QString &pkgFile, QString &logName, int &flags) override;
};

// The hand-over area of on-chip RAM, reached through a mapping of
// Settings::bootParamsDevice() ("/dev/mem").
class BootParameterBlock
{
public:
    static constexpr long long PhysicalAddress = 0x40200000;
    static constexpr std::size_t MappedSize = 0x10000;
    static constexpr int MarkerSize = 16;
    static constexpr int FlagsOffset = 20;
    static constexpr int PkgFileOffset = 24;
    static constexpr int MaxStringLength = 2048;

    BootParameterBlock() = default;
    ~BootParameterBlock();
    BootParameterBlock(const BootParameterBlock &) = delete;
    BootParameterBlock &operator=(const BootParameterBlock &) = delete;

    bool mapBlock();
    void closeBlock();
    // Reads flags, package path and log name, then clears the marker so the
    // same hand-over is not taken twice. False (outputs untouched) when the
    // block cannot be mapped.
    bool readPhaseParameters(QString &pkgFile, QString &logName, int &flags);

private:
    UniqueFd fd{-1};
    unsigned char *mapping = nullptr;
    unsigned char *address = nullptr;
};
