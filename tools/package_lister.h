#pragma once

#include <QByteArray>
#include <QString>

class PackageInventory;

// The `list` command's output: a table for people, JSON for scripts.
namespace PackageLister {

QString text(const PackageInventory &inventory);
QByteArray json(const PackageInventory &inventory);

} // namespace PackageLister
