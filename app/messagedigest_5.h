#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <memory>

namespace kv {

/// An MD5 digest (RFC 1321) fed in byte buffers; the digest unit's interface.
class IMD5
{
public:
    virtual ~IMD5() = default;
    /// Starts a new digest, discarding whatever was added before.
    virtual void Init() = 0;
    /// Adds the first `count` bytes of `buffer` (nothing for a count of 0 or less).
    virtual void Update(const char *buffer, qsizetype count) = 0;
    /// Finishes the digest: 16 bytes as 32 uppercase hexadecimal characters, high half first.
    virtual QString AsString() = 0;
};

/// The digest object behind `IMD5`, on Qt's MD5.
class TMD5 : public IMD5
{
public:
    void Init() override;
    void Update(const char *buffer, qsizetype count) override;
    QString AsString() override;

private:
    QCryptographicHash m_hash{QCryptographicHash::Md5};
};

/// Makes a fresh digest object.
std::unique_ptr<IMD5> GetMD5();

/// The bytes of `text` in the named ANSI code page ("GBK" by default), converted as the schools'
/// Windows systems do: a character the code page cannot hold becomes "?". An unknown code page
/// name raises kv::Error.
QByteArray ansiBytes(const QString &text, const QByteArray &codePage);

/// Lowercase hexadecimal MD5 of `text`'s ANSI bytes, of as many bytes as `text` has UTF-16 code
/// units (never more than the ANSI form holds). This is how stored passwords were digested.
QString ansiMd5(const QString &text, const QByteArray &codePage);

} // namespace kv
