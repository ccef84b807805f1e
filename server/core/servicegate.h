#pragma once

#include "access.h"
#include "clientscope.h"
#include "dispatcher.h"
#include "gate.h"

#include <memory>
#include <mutex>
#include <optional>

namespace kv {

/// The gate as the data service uses it: asked by the dispatcher before every call and told
/// of the call's outcome afterwards. Keeps each session's signed-in identity.
class ServiceGate
{
public:
    /// A gate with the given configuration.
    explicit ServiceGate(GateConfig config);

    /// The gate of a service setting: "off" gives none (every call runs, for tests of the calls
    /// themselves), "on" the delivered grants, anything else is the path of a gate
    /// configuration file. Throws kv::Error when the file cannot be used.
    static std::shared_ptr<ServiceGate> fromSetting(const QString &setting);

    /// What the gate decided before a call.
    struct Admission
    {
        std::optional<CallResult> reply;     ///< set when the gate answered the call itself
        std::unique_ptr<CallAccess> access;  ///< what the call may read and write
        std::unique_ptr<ClientScope> scope;  ///< the backend's enforcement of `access`
        QString call;                        ///< the call as grants name it
        QString table;                       ///< the table a writing call names (normalised)
    };

    /// Decides a call: the account query signs in (answered here); any other call from an
    /// unsigned session, or one the grants do not allow, is answered with an exception;
    /// otherwise the connection is limited to the session's grants until the admission ends.
    Admission admit(Session &session, Connection &conn, const RtcRequest &request);

    /// After a call ran: refuses a reply with more rows than allowed and records writes in
    /// the audit log.
    void finish(const Session &session, const Admission &admission, CallResult &result);

    /// The gate itself.
    Gate &gate() { return m_gate; }

    /// The identity a session signed in as, or null.
    std::shared_ptr<const GateIdentity> identity(const Session &session);

private:
    CallResult signIn(Session &session, Connection &conn, const QString &sql);
    CallResult changePassword(const GateIdentity &who, const QString &peer, Connection &conn,
                              const RtcRequest &request);
    void setIdentity(Session &session, std::shared_ptr<const GateIdentity> who);

    Gate m_gate;
};

/// Replaces the plain digests of USER_INFO.PWD with hashes, through the service's own
/// connection, in one transaction. Returns how many were converted (a second run converts
/// none). The column must be wide enough for a hash (SQLite always is).
int hashStoredPasswords(Connection &conn, const PasswordHasher &hasher);

} // namespace kv
