#pragma once

#include "package/chunk.h"

#include <QString>
#include <QStringList>

#include <vector>

class BodyReader;

inline constexpr int HeaderTextCount = 6;
// Text 2 is the package creation date ("MM/dd/yyyy"), text 3 its time ("hh:mm").
inline constexpr int HeaderTextCreationDate = 2;
inline constexpr int HeaderTextCreationTime = 3;

// Program-wide values taken from the last header chunk read.
int packageTypeCode();
QString headerText(int index); // "" outside 0..5
void setPackageTypeCode(int code);
void setHeaderText(int index, const QString &text);

// The installer accepts a package whose installer package-library major
// version is its own; the minor number only appears in the refusal.
bool isCompatibleInstallerLib(int installerLibMajor);

// Chunk type 1: package-library versions, compatibility table, package type.
class HeaderChunk : public Chunk
{
public:
    struct CompatEntry {
        quint32 machineId = 0;
        char customization[4] = {}; // up to 3 ASCII characters, NUL-ended; "###" = any
    };

    // The body's fields, in their order.
    struct Fields {
        quint8 launcherMajor = 0;
        quint8 launcherMinor = 0;
        quint8 installerMajor = 0;
        quint8 installerMinor = 0;
        quint8 flags = 0;
        quint8 legacyIds = 0;
        quint16 typeCode = 0;
        std::vector<CompatEntry> compatTable;
        QStringList texts; // the texts read whole, at most HeaderTextCount

        // Highest CPU board assembly revision the package is meant for (flag bits 1 to 4).
        int maxBoardRevision() const { return (flags >> 1) & 0x0f; }
        // "major.minor" of the installer package library.
        QString installerVersionText() const;
    };

    HeaderChunk();
    ~HeaderChunk() override;

    // Reads the fields of one body; touches nothing else. Fails when they do not
    // fit the body or the package ends early; what was read before stays in `out`.
    [[nodiscard]] static bool parse(BodyReader &body, Fields &out);

    // Fails when the body's fields do not fit its declared size or the package ends early.
    [[nodiscard]] bool install(CompositeFile &package, ExtractionContext &context) override;

    // The fields of the last body installed (as far as they were read).
    const Fields &fields() const { return read; }
    quint8 launcherLibMajor() const { return read.launcherMajor; }
    quint8 launcherLibMinor() const { return read.launcherMinor; }
    quint8 installerLibMajor() const { return read.installerMajor; }
    quint8 installerLibMinor() const { return read.installerMinor; }
    quint8 headerFlags() const { return read.flags; }
    quint8 legacyIdCount() const { return read.legacyIds; }
    quint16 packageType() const { return read.typeCode; }
    quint16 compatCount() const { return quint16(read.compatTable.size()); }
    const std::vector<CompatEntry> &compatibilityTable() const { return read.compatTable; }
    // The version, type and count fields in front of the compatibility table.
    static constexpr qint64 FixedFieldsSize = 12;
    int maxBoardRevision() const { return read.maxBoardRevision(); }
    QString installerVersionText() const { return read.installerVersionText(); }

private:
    Fields read;
};
