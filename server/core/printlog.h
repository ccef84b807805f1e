#pragma once

#include "storage.h"

#include <QDateTime>
#include <QString>

namespace kv {

struct GateIdentity;

/// One print job as the client reports it. Who printed it, for which school and when are
/// never the client's: they come from the signed-in session and the service's clock.
struct PrintJob
{
    QString templateFile; ///< the template's file name ("zkzmn.fr3"), no folder
    QString title;        ///< the document's title (template description and school)
    QString printer;      ///< the printer the job was handed to
    qint64 copies = 0;    ///< copies the user gets
    qint64 pages = 0;     ///< pages of one copy
};

/// Bounds of the fields of a print job.
namespace printlimits {
inline constexpr int templateChars = 255;
inline constexpr int titleChars = 200;
inline constexpr int printerChars = 255;
inline constexpr int maxCopies = 999;
inline constexpr int maxPages = 100000;
} // namespace printlimits

/// Refuses (kv::Error naming the parameter) a print job with a field out of its bounds: an
/// empty template, printer or one with a folder in the template name, texts longer than
/// their bound or holding control characters, copies outside 1 .. 999, pages outside
/// 1 .. 100,000.
void checkPrintJob(const PrintJob &job);

/// Makes the print records' table and its index when the database lacks them (the
/// service's own table, docs/dbservice.md). On PostgreSQL a new table is given to the owner
/// of the exam tables, so that the grants and row policies made as that owner cover it.
void ensurePrintLogTable(Connection &conn);

/// Appends the record of a checked job, printed by `who` at `now` (the service's clock), in
/// one transaction; refuses it (kv::Error) when the school has already recorded
/// `maxPerDay` jobs on that day. The write is checked against the running call's access.
void appendPrintRecord(Connection &conn, const PrintJob &job, const GateIdentity &who,
                       const QDateTime &now, int maxPerDay);

} // namespace kv
