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

} // namespace kv
