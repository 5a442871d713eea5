#pragma once

#include <QString>

// The update configuration file: an XML document whose root "CONFIG" may
// hold a "DATE_TIME" element choosing the DateTimeMode.
namespace ConfigReader {

// Sets dateTimeMode from the file when it names a known mode; every problem
// is only written to the debug output and leaves dateTimeMode unchanged.
void readConfig(const QString &fileName, int &dateTimeMode);

} // namespace ConfigReader
