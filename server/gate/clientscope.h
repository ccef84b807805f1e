#pragma once

#include <QStringList>

namespace kv {

/// What a backend sets up on one connection for the length of one call so that a client's
/// text can do only what the session's grants allow. Ending the scope undoes the set-up.
class ClientScope
{
public:
    virtual ~ClientScope() = default;
    /// The tables the call wrote through this scope (for the audit log).
    virtual QStringList writtenTables() const { return {}; }
};

} // namespace kv
