/*
 * Supplies the verifier that accepts any package without reading it and reports no work.
 */
#include "package/pkg_verifier.h"

IPkgVerifier::~IPkgVerifier() = default;

bool DoNothingVerifier::verify(CompositeFile &package)
{
    (void)package;
    return true;
}

qint64 DoNothingVerifier::bytesToVerify() { return 0; }

qint64 DoNothingVerifier::verifyProgress() { return 0; }
