#pragma once

#include "tools/install_rules.h"
#include "tools/manifest.h"

#include <QStringList>

// The package a manifest would build, as the install rules see it.
namespace ManifestPlan {

PlannedPackage planOf(const Manifest &manifest);

// The rule findings as "<manifest>:<line>: <text>", errors and warnings apart.
void check(const Manifest &manifest, QStringList &errors, QStringList &warnings);

} // namespace ManifestPlan
