#pragma once

#include <QJsonValue>
#include <QStringList>

// Checks a JSON value against the part of JSON Schema our documents use:
// type (one or a list), const, enum, required, properties,
// additionalProperties false, items. Returns one line per violation,
// "<path>: <what>".
QStringList jsonSchemaViolations(const QJsonValue &value, const QJsonValue &schema,
                                 const QString &path = QStringLiteral("$"));
