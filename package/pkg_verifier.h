#pragma once

#include <QtGlobal>

class CompositeFile;

// Checks the integrity of an open package (lead-in included) before it is used.
class IPkgVerifier
{
public:
    virtual ~IPkgVerifier();
    [[nodiscard]] virtual bool verify(CompositeFile &package) = 0;
    virtual qint64 bytesToVerify() = 0;
    virtual qint64 verifyProgress() = 0;
};

// Accepts every package without reading it.
class DoNothingVerifier : public IPkgVerifier
{
public:
    [[nodiscard]] bool verify(CompositeFile &package) override;
    qint64 bytesToVerify() override;
    qint64 verifyProgress() override;
};
