#include "compounddocument.h"

#include "kverror.h"

#include <QtEndian>

#include <cstring>

namespace kv {

namespace {

constexpr quint32 freeSect = 0xFFFFFFFF;
constexpr quint32 endOfChain = 0xFFFFFFFE;
constexpr quint32 fatSect = 0xFFFFFFFD;
constexpr quint32 difSect = 0xFFFFFFFC;
constexpr quint32 noStream = 0xFFFFFFFF;
constexpr int sectorSize = 512;
constexpr int idsPerSector = sectorSize / 4;
constexpr int headerDifatSlots = 109;
constexpr int miniStreamCutoff = 4096;

void put16(char *p, quint16 v) { qToLittleEndian(v, p); }
void put32(char *p, quint32 v) { qToLittleEndian(v, p); }

/// One 128-byte directory entry.
void directoryEntry(char *p, const QString &name, quint8 type, quint32 child, quint32 start,
                    quint32 size)
{
    std::memset(p, 0, 128);
    const int chars = std::min<int>(int(name.size()), 31);
    for (int i = 0; i < chars; ++i)
        put16(p + 2 * i, name.at(i).unicode());
    put16(p + 64, quint16((chars + 1) * 2)); // length in bytes with the terminating zero
    p[66] = char(type);
    p[67] = 1; // black: a tree of one level needs no balancing
    put32(p + 68, noStream); // left sibling
    put32(p + 72, noStream); // right sibling
    put32(p + 76, child);
    put32(p + 116, start);
    put32(p + 120, size); // the high half (124) stays 0 in version 3
}

} // namespace

QByteArray compoundDocument(const QString &streamName, const QByteArray &stream)
{
    const CompoundDocumentFrame frame = compoundDocumentFrame(streamName, stream.size());
    return frame.head + stream + frame.tail;
}

CompoundDocumentFrame compoundDocumentFrame(const QString &streamName, qint64 dataSize)
{
    const qint64 streamSize = std::max<qint64>(dataSize, miniStreamCutoff);
    // Version 3 keeps stream sizes in 32 bits, and readers refuse anything near 2 GiB.
    if (streamSize > qint64(0x7FFFFFFF) - 64 * 1024 * 1024)
        throw Error(QStringLiteral("The workbook is too large for the Excel 97-2003 format"));
    const quint32 streamSectors = quint32((streamSize + sectorSize - 1) / sectorSize);
    const quint32 dirSectors = 1;

    // The allocation table has to list its own sectors and those of the extension table (DIFAT)
    // that lists them beyond the header's 109 slots: grow both until they fit.
    quint32 fatSectors = 0, difatSectors = 0;
    for (;;) {
        const quint32 total = streamSectors + dirSectors + fatSectors + difatSectors;
        const quint32 needFat = (total + idsPerSector - 1) / idsPerSector;
        const quint32 needDifat = needFat > headerDifatSlots
            ? (needFat - headerDifatSlots + idsPerSector - 2) / (idsPerSector - 1)
            : 0;
        if (needFat == fatSectors && needDifat == difatSectors)
            break;
        fatSectors = needFat;
        difatSectors = needDifat;
    }
    // Sector order: stream, allocation table, its extension, directory.
    const quint32 firstFat = streamSectors;
    const quint32 firstDifat = firstFat + fatSectors;
    const quint32 dirSector = firstDifat + difatSectors;
    const quint32 totalSectors = dirSector + dirSectors;

    // Everything but the stream's own bytes, which the caller writes between head and tail:
    // the head is the header sector, the tail starts where the stream's bytes end.
    const qint64 tailOffset = sectorSize + dataSize;
    CompoundDocumentFrame frame;
    frame.head = QByteArray(sectorSize, '\0');
    frame.tail = QByteArray(qsizetype(qint64(sectorSize) * (totalSectors + 1) - tailOffset), '\0');

    char *h = frame.head.data();
    static const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(h, signature, 8);
    put16(h + 24, 0x003E); // minor version
    put16(h + 26, 0x0003); // major version 3
    put16(h + 28, 0xFFFE); // little-endian
    put16(h + 30, 9);      // sectors of 2^9 bytes
    put16(h + 32, 6);      // mini sectors of 2^6 bytes
    put32(h + 44, fatSectors);
    put32(h + 48, dirSector);
    put32(h + 56, miniStreamCutoff);
    put32(h + 60, endOfChain); // no mini allocation table
    put32(h + 64, 0);
    put32(h + 68, difatSectors ? firstDifat : endOfChain);
    put32(h + 72, difatSectors);
    for (int i = 0; i < headerDifatSlots; ++i)
        put32(h + 76 + 4 * i, quint32(i) < fatSectors ? firstFat + quint32(i) : freeSect);

    // The tables and the directory follow the stream's sectors, so they lie in the tail.
    auto sector = [&](quint32 n) {
        return frame.tail.data() + (qint64(sectorSize) * (n + 1) - tailOffset);
    };

    // The allocation table: the stream's chain, then the table's own and the directory's.
    auto setFat = [&](quint32 index, quint32 value) {
        put32(sector(firstFat + index / idsPerSector) + 4 * (index % idsPerSector), value);
    };
    for (quint32 i = 0; i < fatSectors * idsPerSector; ++i)
        setFat(i, freeSect);
    for (quint32 i = 0; i < streamSectors; ++i)
        setFat(i, i + 1 < streamSectors ? i + 1 : endOfChain);
    for (quint32 i = 0; i < fatSectors; ++i)
        setFat(firstFat + i, fatSect);
    for (quint32 i = 0; i < difatSectors; ++i)
        setFat(firstDifat + i, difSect);
    setFat(dirSector, endOfChain);

    // The extension table: 127 allocation-table sector numbers each, then the next sector.
    quint32 listed = headerDifatSlots;
    for (quint32 d = 0; d < difatSectors; ++d) {
        char *p = sector(firstDifat + d);
        for (int i = 0; i < idsPerSector - 1; ++i, ++listed)
            put32(p + 4 * i, listed < fatSectors ? firstFat + listed : freeSect);
        put32(p + 4 * (idsPerSector - 1), d + 1 < difatSectors ? firstDifat + d + 1 : endOfChain);
    }

    // The directory: the root storage with the one stream as its child.
    char *dir = sector(dirSector);
    directoryEntry(dir, QStringLiteral("Root Entry"), 5, 1, endOfChain, 0);
    directoryEntry(dir + 128, streamName, 2, noStream, 0, quint32(streamSize));
    for (int i = 2; i < 4; ++i) {
        char *e = dir + 128 * i;
        put32(e + 68, noStream);
        put32(e + 72, noStream);
        put32(e + 76, noStream);
    }
    return frame;
}

} // namespace kv
