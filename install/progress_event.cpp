#include "install/progress_event.h"

#include <QtGlobal>

namespace {

void appendEscape(QByteArray &out, unsigned char code)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u00";
    out += hex[code >> 4];
    out += hex[code & 15];
}

void appendString(QByteArray &out, const QString &text)
{
    out += '"';
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        const auto u = static_cast<unsigned char>(c);
        // C1 controls (U+0080 to U+009F, 0xC2 0x80-0x9F in UTF-8) steer a
        // terminal as C0 ones do: escaped like them, as the log escapes both.
        const unsigned char next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        if (u == 0xc2 && next >= 0x80 && next <= 0x9f) {
            appendEscape(out, next);
            ++i;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7f)
                appendEscape(out, u);
            else
                out += c;
        }
    }
    out += '"';
}

QString bounded(const QString &text)
{
    if (text.size() <= ProgressEvent::MaxTextLength)
        return text;
    const QString mark = QString::fromUtf8(ProgressEvent::CutMark);
    qsizetype keep = ProgressEvent::MaxTextLength - mark.size();
    if (text.at(keep - 1).isHighSurrogate())
        --keep; // never half a character
    return text.left(keep) + mark;
}

const char *kindName(ProgressEvent::Kind kind)
{
    switch (kind) {
    case ProgressEvent::ACTIVITY: return "activity";
    case ProgressEvent::PROGRESS: return "progress";
    case ProgressEvent::STEP: return "step";
    case ProgressEvent::DONE: return "done";
    }
    return "step";
}

} // namespace

QByteArray ProgressEvent::toJsonLine() const
{
    QByteArray out;
    out.reserve(64 + qMin(text.size(), MaxTextLength));
    out += "{\"schema\":1,\"event\":\"";
    out += kindName(kind);
    out += "\",\"t_ms\":" + QByteArray::number(tMs);
    switch (kind) {
    case ACTIVITY:
    case STEP:
        out += ",\"text\":";
        appendString(out, bounded(text));
        break;
    case PROGRESS:
        out += ",\"percent\":" + QByteArray::number(percent) + ",\"bytes\":" + QByteArray::number(bytes) +
               ",\"total\":" + QByteArray::number(total);
        break;
    case DONE:
        out += success ? ",\"result\":\"success\",\"log\":" : ",\"result\":\"failure\",\"log\":";
        if (log.isEmpty())
            out += "null";
        else
            appendString(out, log);
        out += ",\"elapsed_ms\":" + QByteArray::number(elapsedMs);
        break;
    }
    out += "}\n";
    return out;
}

// 1 of 3 gives 33.3, cut to 33. The cap matters for huge values: 2^62 - 1 and 2^62 are equal as
// doubles and would give 100.
int progressPercent(qint64 bytes, qint64 total)
{
    if (total <= 0 || bytes <= 0)
        return 0;
    if (bytes >= total)
        return 100;
    // In floating point so that no product overflows; never 100 before the end.
    return qMin(99, int(double(bytes) * 100.0 / double(total)));
}
