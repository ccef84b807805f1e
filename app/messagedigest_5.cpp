/*
 * Computes MD5 over a string's bytes in a Windows ANSI code page. TMD5 implements IMD5 on
 * QCryptographicHash's MD5, and GetMD5 creates one. ansiBytes converts the text with
 * QStringEncoder, redoing the conversion one character at a time to put "?" where the code page
 * fails. ansiMd5 digests at most as many of those bytes as the text has UTF-16 units and returns
 * lowercase hex.
 */
#include "messagedigest_5.h"

#include "kverror.h"

#include <QStringEncoder>

namespace kv {

void TMD5::Init()
{
    m_hash.reset();
}

void TMD5::Update(const char *buffer, qsizetype count)
{
    if (buffer && count > 0)
        m_hash.addData(QByteArrayView(buffer, count));
}

QString TMD5::AsString()
{
    // Uppercase hex as IMD5 promises. ansiMd5 lowercases it afterwards.
    return QString::fromLatin1(m_hash.result().toHex().toUpper());
}

std::unique_ptr<IMD5> GetMD5()
{
    return std::make_unique<TMD5>();
}

QByteArray ansiBytes(const QString &text, const QByteArray &codePage)
{
    QStringEncoder whole(codePage.constData());
    if (!whole.isValid())
        throw Error(QStringLiteral("未知的代码页：") + QString::fromLatin1(codePage));
    QByteArray bytes = whole.encode(text);
    // Fast path: when the whole text converts cleanly, its bytes are used as they are.
    if (!whole.hasError())
        return bytes;

    // Qt marks characters the code page lacks with 0x1a; Windows writes the code page's
    // default character "?" instead, and the stored digests were made that way.
    bytes.clear();
    for (qsizetype i = 0; i < text.size();) {
        // A surrogate pair is converted as one character. A lone surrogate counts as one unit.
        const qsizetype len = text.at(i).isHighSurrogate() && i + 1 < text.size()
                && text.at(i + 1).isLowSurrogate() ? 2 : 1;
        // Each character gets a fresh encoder, so hasError reflects that character alone and not
        // an earlier failure.
        QStringEncoder one(codePage.constData());
        const QByteArray part = one.encode(QStringView(text).mid(i, len));
        bytes += one.hasError() ? QByteArray("?") : part;
        i += len;
    }
    return bytes;
}

QString ansiMd5(const QString &text, const QByteArray &codePage)
{
    const auto digest = GetMD5();
    digest->Init();
    const QByteArray ansi = ansiBytes(text, codePage);
    // For example "中a" has 2 UTF-16 units but 3 GBK bytes (two for 中), so only the first 2 bytes
    // are digested. Plain ASCII text is digested in full.
    digest->Update(ansi.constData(), std::min<qsizetype>(text.size(), ansi.size()));
    return digest->AsString().toLower();
}

} // namespace kv
