#pragma once

#include "reportmodel.h"

#include <QByteArray>

namespace kv {

/// Parses a template in our XML format. Strict: anything unknown or malformed raises
/// kv::Error naming the line and what is wrong.
ReportTemplate readTemplate(const QByteArray &xml);

/// Writes a template in the format readTemplate reads back unchanged.
QByteArray writeTemplate(const ReportTemplate &report);
/// The same with other print options than the template's own.
QByteArray writeTemplate(const ReportTemplate &report, const ReportPrintOptions &printOptions);

} // namespace kv
