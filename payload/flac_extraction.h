#pragma once

#include <QString>
#include <QtGlobal>

class CompositeFile;
class DigestFollower;
class ProcessingStrategy;
class InstallProgressNotifier;

// The FLAC path of payload extraction: the calling thread feeds the payload,
// a decode thread and a write thread turn it into raw 16-bit samples.
// Samples beyond outputLimit bytes (negative: no limit) fail the run. A
// follower, if given, starts following the destination once it is created.
[[nodiscard]] bool extractFlacPayload(CompositeFile &package, quint32 length, const QString &destination,
                                      ProcessingStrategy &strategy, InstallProgressNotifier *notifier,
                                      qint64 outputLimit = -1, DigestFollower *follower = nullptr);
