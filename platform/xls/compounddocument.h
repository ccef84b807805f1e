#pragma once

#include <QByteArray>
#include <QString>

namespace kv {

/// Builds a compound document (the structured-storage container of Office 97-2003 files,
/// version 3, 512-byte sectors) holding one stream `streamName` with `stream` as its content.
/// A stream shorter than the 4096-byte mini-stream cut-off is padded with zero bytes up to it,
/// so that it lives in ordinary sectors. Raises kv::Error when the stream is too large for the
/// format.
QByteArray compoundDocument(const QString &streamName, const QByteArray &stream);

/// The same document in two parts, for a stream of `streamSize` bytes that is written in
/// pieces between them: the header sector before the stream, and after it the stream's
/// padding, the allocation tables and the directory.
struct CompoundDocumentFrame
{
    QByteArray head;
    QByteArray tail;
};
/// The frame of a compound document around one stream of `streamSize` bytes.
CompoundDocumentFrame compoundDocumentFrame(const QString &streamName, qint64 streamSize);

} // namespace kv
