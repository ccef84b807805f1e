#pragma once

#include <QList>
#include <QString>

namespace kv {

/// Which database will read a client's statement; the two quote text differently.
enum class SqlFlavour { Sqlite, Postgres };

/// What a lexical pass over a client's SQL text finds: how many statements it holds and
/// the first keyword of the first one (upper case; empty when there is none).
struct SqlShape
{
    int statements = 0;
    QString firstKeyword;
    bool wellFormed = true; ///< false for an unterminated quote or comment
    QList<qsizetype> separators; ///< where the semicolons that end a statement stand
};

/// Walks the text once, skipping quoted text, quoted names and comments, and counts the
/// statements that semicolons separate (empty ones are not counted).
SqlShape inspectSql(const QString &sql, SqlFlavour flavour);

/// Refuses (kv::Error) any text that is not exactly one statement starting with SELECT or
/// WITH. The database's own checks (read-only connection, authorizer, read-only
/// transaction) still apply; this only stops the obvious early and with a clear message.
void requireSingleQuery(const QString &sql, SqlFlavour flavour);

/// Refuses (kv::Error) text in which any statement controls the transaction (BEGIN, START,
/// COMMIT, END, ROLLBACK, ABORT, SAVEPOINT, RELEASE, PREPARE/COMMIT PREPARED): the service
/// runs each call in one transaction of its own, which the client's text may neither end
/// nor split. Text that does not lex cleanly is refused too.
void refuseTransactionControl(const QString &sql, SqlFlavour flavour);

/// Whether a name given by a client (a grouping or value field) is a plain identifier that
/// may be placed into statement text as it is.
bool isPlainIdentifier(const QString &name);

} // namespace kv
