#pragma once

#include "kverror.h"
#include "sheetreader.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace kv {
class Connection;
class PasswordHasher;
}

namespace kv::admin {

/// A refusal because of the database's state (tables already there, a service serving the
/// file), apart from failures: the command exits with its own code.
class RefusedError : public Error
{
public:
    using Error::Error;
};

/// Tells the administrator how far a long step has come; `done` of `total` (total -1 when
/// not known). Called often: the receiver decides when to print.
using Progress = std::function<void(const QString &step, qint64 done, qint64 total)>;

/// An exam project: the id every row of the client's queries is filtered on, its name and
/// date, how ticket numbers are made and how many seats a room has.
struct Project
{
    QString id;
    QString name;
    QDate date;
    QString ticketPattern = QStringLiteral("{year}{school}{room:2}{seat:2}");
    int roomSize = 30;
};

/// The project id the desktop program asks for unless its settings name another.
inline constexpr char defaultProjectId[] = "650e581bf30fa7862979e69f";
/// The creator tag of the accounts the desktop program's sign-in accepts.
inline constexpr char defaultCreateUser[] = "2023_rk";

/// One problem of an input file, as the office has to find it.
struct Problem
{
    QString file;
    QString sheet;
    int row = 0;        ///< 1-based; 0: the whole file
    QString column;     ///< the header text (or column letter); empty: the whole row
    QString reason;
};

/// Makes the exam tables (accounts, schools and students of both levels, projects, print
/// records) in an empty database and records the project. Throws kv::Error when the
/// database already holds them.
void initExam(Connection &conn, const Project &project);

/// Makes the demo exam instead (its tables, rows and project).
void initDemo(Connection &conn);

/// Reads the project named `id`, or the only one when `id` is empty.
Project loadProject(Connection &conn, const QString &id);

/// Which rows an import reads.
enum class ImportKind { Schools, Students };

/// How an import treats problems and the rows missing from the file.
struct ImportOptions
{
    ReadOptions read;
    bool skipInvalid = false;   ///< write the valid rows, report the others
    bool removeMissing = false; ///< delete stored rows that the file no longer lists
    bool force = false;         ///< change ticket, room and seat of printed students too
};

/// What an import did or would have done.
struct ImportResult
{
    std::vector<Problem> problems;
    ReadSummary read;
    qint64 rows = 0;        ///< data rows read
    qint64 inserted = 0;
    qint64 updated = 0;
    qint64 unchanged = 0;
    qint64 removed = 0;
    qint64 skipped = 0;     ///< rows with problems left out (--skip-invalid)
    bool written = false;   ///< false: nothing was written (problems without --skip-invalid)
    QStringList missing;    ///< keys stored but not in the file
    QStringList keptPrinted;///< students whose printed ticket, room and seat were kept
};

/// Reads a district's file of schools or students, checks every row, and writes them in one
/// transaction when there is no problem (or the valid ones with skipInvalid).
ImportResult importFile(Connection &conn, const Project &project, ImportKind kind,
                        const QString &path, const ImportOptions &options,
                        const Progress &progress = {});

/// Writes the problems as a CSV (UTF-8 with BOM, for Excel) at `path`, replacing it whole.
void writeProblemReport(const QString &path, const std::vector<Problem> &problems);

/// What arranging did.
struct ArrangeResult
{
    qint64 seated = 0;    ///< students given a room and seat
    qint64 numbered = 0;  ///< students given a ticket number
    qint64 rooms = 0;     ///< rooms in use after arranging
};

/// Gives every student of the project without them a room and seat (rooms of
/// project.roomSize per school, in class order then by pinyin) and a ticket number by the
/// project's pattern; also fixes the order the desktop program lists them in. Running it
/// again changes nothing.
ArrangeResult arrangeSeats(Connection &conn, const Project &project, const Progress &progress = {});

/// The ticket number the pattern gives (tokens in docs/district.md).
QString ticketNumber(const QString &pattern, const Project &project, const QString &region,
                     const QString &school, int room, int seat, int sequence);

/// An account issued with its initial password (held only for the letter).
struct IssuedAccount
{
    QString schoolCode;
    QString schoolName;
    QString regionName;
    QString account;
    QString password;
};

/// The account name of a school's administrator: "zx" + code for a middle school, "xx" +
/// code for a primary school.
QString accountName(const QString &schoolCode, bool middle);

/// A random initial password of `length` letters and digits without look-alikes.
QString randomPassword(int length = 10);

/// Issues an administrator account to every school of the project that has none; stores
/// only the password's hash. Returns the accounts issued, in school order, inside a
/// transaction left open: the caller commits once the letters with the passwords are
/// safely written, or rolls back (no account without its letter).
std::vector<IssuedAccount> issueAccounts(Connection &conn, const Project &project,
                                         const PasswordHasher &hasher, const QString &createUser,
                                         const Progress &progress = {});

/// Gives one school's account a new random password, in a transaction left open as
/// issueAccounts does.
IssuedAccount resetAccount(Connection &conn, const Project &project, const QString &schoolCode,
                           const PasswordHasher &hasher, const QString &createUser);

/// One school's state for `status`.
struct SchoolStatus
{
    QString code;
    QString name;
    bool middle = true;
    qint64 students = 0;
    qint64 unseated = 0;
    qint64 rooms = 0;
    int accounts = 0;
    qint64 ticketPrints = 0;   ///< print jobs of tickets in the print records
    qint64 ticketSheets = 0;   ///< sheets of those jobs (copies x pages)
};

std::vector<SchoolStatus> examStatus(Connection &conn, const Project &project,
                                     const QString &createUser);

} // namespace kv::admin
