#pragma once

#include <QString>
#include <QStringList>

// `vex-pkg-tool sign`: signs or re-signs an existing package, volumes included.
struct SignRequest {
    QString input;      // "name.pkg" or "name.pkg.001"
    QString output;     // empty: replace the input
    QString keyPath;
    QString certPath;
    QString chainPath;  // optional
    qint64 volumeSize = -1; // -1: as the input (its first volume's size when split)
    quint32 integrityVersion = 2; // 1 for devices whose installer knows no block table
};

// Refuses a package whose digest no longer matches. `written` lists the new
// files, `warnings` what signing went ahead despite.
[[nodiscard]] bool signPackage(const SignRequest &request, QStringList &written, QStringList &warnings, QString &error);
