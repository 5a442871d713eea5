/*
 * Loads the signing identity, works out the output name and volume size from the request and the
 * input's name, and leaves the rewriting to PackageSealer. Warnings are added before sealing and
 * so may come with a failure; `written` is set only on success.
 */
#include "tools/sign_command.h"

#include "package/composite_file.h"
#include "tools/package_sealer.h"
#include "tools/signing_identity.h"

#include <QFileInfo>

bool signPackage(const SignRequest &request, QStringList &written, QStringList &warnings, QString &error)
{
    SigningIdentity identity;
    if (!identity.load(request.keyPath, request.certPath, request.chainPath, error))
        return false;
    if (!identity.deviceRefusal().isEmpty())
        warnings << identity.deviceRefusal();
    CompositeFile probe;
    probe.setFileName(request.input);
    if (probe.volumeCount() == 0) {
        error = request.input + QStringLiteral(": not a package name (\"name.pkg\" or \"name.pkg.001\")");
        return false;
    }
    qint64 volumeSize = request.volumeSize;
    // A split input of 104857600-byte volumes gives 104857600, and a single file gives 0.
    if (volumeSize < 0)
        volumeSize = probe.volumeCount() > 1 ? QFileInfo(request.input).size() : 0;
    PackageSealer sealer(&identity, request.integrityVersion);
    if (!sealer.seal(request.input, request.output.isEmpty() ? probe.fileName() : request.output, volumeSize)) {
        error = sealer.errorString();
        return false;
    }
    written = sealer.volumes();
    return true;
}
