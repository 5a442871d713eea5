/*
 * Validates by mutual recursion: jsonSchemaViolations checks a value's own type, constant and
 * enumeration, and the members and items go back to it with their subschemas. The path grows on
 * the way down, so that "$.files[2].name: not the constant" points at the exact spot. A wrong type
 * ends the check of that value, while other violations add up.
 */
#include "support/json_schema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

bool hasType(const QJsonValue &value, const QString &type)
{
    if (type == QLatin1String("object"))
        return value.isObject();
    if (type == QLatin1String("array"))
        return value.isArray();
    if (type == QLatin1String("string"))
        return value.isString();
    if (type == QLatin1String("boolean"))
        return value.isBool();
    if (type == QLatin1String("null"))
        return value.isNull();
    if (type == QLatin1String("number"))
        return value.isDouble();
    // JSON has one number type, held as a double: 3.0 passes as an integer, 3.5 doesn't, since its
    // floor is 3.
    if (type == QLatin1String("integer"))
        return value.isDouble() && std::floor(value.toDouble()) == value.toDouble();
    // An unknown type name matches no value, so a misspelt one in a schema shows up as a
    // violation.
    return false;
}

QStringList objectViolations(const QJsonObject &object, const QJsonObject &schema, const QString &path)
{
    QStringList out;
    for (const QJsonValue &name : schema.value(QStringLiteral("required")).toArray()) {
        if (!object.contains(name.toString()))
            out << path + QStringLiteral(": lacks ") + name.toString();
    }
    const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
    // Only a literal false closes the object. An absent keyword reads as undefined, which differs
    // from false, and leaves extra members unreported.
    const bool closed = schema.value(QStringLiteral("additionalProperties")) == QJsonValue(false);
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString at = path + QLatin1Char('.') + it.key();
        if (properties.contains(it.key()))
            out << jsonSchemaViolations(it.value(), properties.value(it.key()), at);
        else if (closed)
            out << at + QStringLiteral(": not in the schema");
    }
    return out;
}

} // namespace

QStringList jsonSchemaViolations(const QJsonValue &value, const QJsonValue &schemaValue, const QString &path)
{
    // A schema that isn't an object, such as true, becomes an empty one here and accepts any
    // value.
    const QJsonObject schema = schemaValue.toObject();
    if (schema.contains(QStringLiteral("type"))) {
        const QJsonValue type = schema.value(QStringLiteral("type"));
        // A single name is wrapped in an array, so that both forms share the loop; one match is
        // enough.
        const QJsonArray types = type.isArray() ? type.toArray() : QJsonArray{type};
        bool ok = false;
        for (const QJsonValue &t : types)
            ok = ok || hasType(value, t.toString());
        if (!ok)
            return {path + QStringLiteral(": not of type ")
                    + QString::fromUtf8(QJsonDocument(types).toJson(QJsonDocument::Compact))};
    }
    QStringList out;
    if (schema.contains(QStringLiteral("const")) && value != schema.value(QStringLiteral("const")))
        out << path + QStringLiteral(": not the constant");
    if (schema.contains(QStringLiteral("enum")) && !schema.value(QStringLiteral("enum")).toArray().contains(value))
        out << path + QStringLiteral(": not one of the enumerated values");
    if (value.isObject())
        out << objectViolations(value.toObject(), schema, path);
    if (value.isArray() && schema.contains(QStringLiteral("items"))) {
        const QJsonArray items = value.toArray();
        for (int i = 0; i < items.size(); ++i)
            out << jsonSchemaViolations(items.at(i), schema.value(QStringLiteral("items")),
                                        path + QStringLiteral("[%1]").arg(i));
    }
    return out;
}
