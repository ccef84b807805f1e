#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace kv {

/// An error that a user or the server can cause. It carries the exact message text
/// that the top level shows to the user; the operation in progress stops where it is raised.
class Error : public std::exception
{
public:
    explicit Error(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

} // namespace kv
