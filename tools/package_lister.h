#pragma once

#include <QString>

class PackageInventory;

// The `list` command's table for people (JSON: JsonReport).
namespace PackageLister {

QString text(const PackageInventory &inventory);

} // namespace PackageLister
