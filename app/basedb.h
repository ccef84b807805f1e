#pragma once

#include "rtcclient.h"
#include "session.h"

#include <QObject>

#include <memory>

namespace kv {

/// The data module: the one remote connection of the process and the signed-in school's
/// identity (the session fields), created before any window.
class CallWaitDialog;

class Tbasedb : public QObject, public SchoolSession
{
    Q_OBJECT
public:
    /// A data module whose client module uses `settings`; digests use the `codePage`.
    explicit Tbasedb(const RtcClientSettings &settings = {}, QByteArray codePage = "GBK",
                     QObject *parent = nullptr);
    ~Tbasedb() override;

    /// The remote client module every dataset of every window goes through.
    RtcClientModule *RtcCl;
    /// A result receiver with no handler; no operation uses it.
    RtcResult *RtcResult1;
    /// The window that offers 取消 when a call of RtcCl waits long (with widgets only).
    std::unique_ptr<CallWaitDialog> callWait;

    /// Lowercase hexadecimal MD5 of `str` in the configured ANSI code page, of as many bytes
    /// as `str` has UTF-16 code units. Uses no session state.
    QString md5str(const QString &str) const;
    /// The ANSI code page of md5str.
    QByteArray codePage() const { return m_codePage; }

private:
    QByteArray m_codePage;
};

/// The data module of the run; created at start-up before any window.
extern Tbasedb *basedb;

} // namespace kv
