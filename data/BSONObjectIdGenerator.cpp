/*
 * Builds 24-digit lowercase hexadecimal row identifiers from the local wall-clock seconds, a
 * 24-bit machine id, the low 16 bits of the operating system's thread id and a shared counter.
 * InitMongoObjectID sets the machine id and seeds the counter once, guarded by a once_flag. A
 * static initializer in this unit calls it before main, and GenId calls it again, so identifiers
 * asked for by other start-up code still see both values set. The counter is atomic, so concurrent
 * callers each take their own counter value.
 */
#include "BSONObjectIdGenerator.h"

#include <QElapsedTimer>
#include <QSysInfo>
#include <QTimeZone>

#include <mutex>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kv {

// Written only inside the call_once in InitMongoObjectID; afterwards GenId reads it without
// locking.
std::uint32_t _mongoObjectID_MachineID = 0;
std::atomic<std::uint32_t> _mongoObjectID_Counter{0};

namespace {

constexpr char hex[] = "0123456789abcdef";

std::once_flag initOnce;

// Gives the value of one hexadecimal digit in either case, or -1 for any other character;
// idFromMachineGuid treats -1 as "not a hex identifier".
int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Writes the lowest `nibbles` hex digits of value, most significant first, and leaves out just
// past them; the caller must have room. For example, 0x1A3 with 4 nibbles writes "01a3".
void writeHex(QChar *&out, std::uint32_t value, int nibbles)
{
    for (int shift = (nibbles - 1) * 4; shift >= 0; shift -= 4)
        *out++ = QLatin1Char(hex[(value >> shift) & 0x0F]);
}

// The unit's start-up code: the identifiers are ready before main() runs.
[[maybe_unused]] const bool startedUp = [] {
    InitMongoObjectID();
    return true;
}();

} // namespace

void InitMongoObjectID()
{
    std::call_once(initOnce, [] {
        _mongoObjectID_MachineID = TBSONObjectIdGenerator::localMachineId();
        // Milliseconds since the system started (the monotonic clock), truncated to 32 bits
        // like a tick count.
        QElapsedTimer sinceBoot;
        sinceBoot.start();
        _mongoObjectID_Counter.store(static_cast<std::uint32_t>(sinceBoot.msecsSinceReference()));
    });
}

QString TBSONObjectIdGenerator::GenId()
{
    InitMongoObjectID(); // a no-op after start-up; guards callers from other start-up code
    const std::uint32_t seconds = wallClockSeconds(QDateTime::currentDateTime());
    const std::uint32_t machine = _mongoObjectID_MachineID;
    const std::uint32_t thread = currentThreadNumber();
    // fetch_add returns the value before the increment, so +1 yields the new value: after a seed S
    // the first identifier carries S+1, and only its low 24 bits reach the text.
    const std::uint32_t counter = _mongoObjectID_Counter.fetch_add(1) + 1;
    return format(seconds, machine, thread, counter);
}

QString TBSONObjectIdGenerator::format(std::uint32_t seconds, std::uint32_t machine,
                                       std::uint32_t thread, std::uint32_t counter)
{
    // 8 + 6 + 4 + 6 = 24 characters, all written by writeHex below, so none stays uninitialized.
    QString text(24, Qt::Uninitialized);
    QChar *out = text.data();
    writeHex(out, seconds, 8);
    writeHex(out, machine & 0xFFFFFF, 6);
    writeHex(out, thread & 0xFFFF, 4);
    writeHex(out, counter & 0xFFFFFF, 6);
    return text;
}

std::uint32_t TBSONObjectIdGenerator::wallClockSeconds(const QDateTime &local)
{
    // The local clock's fields are read as if they were UTC: no time-zone conversion.
    const QDateTime asUtc(local.date(), local.time(), QTimeZone::utc());
    // The cast keeps the low 32 bits of the seconds count.
    return static_cast<std::uint32_t>(asUtc.toSecsSinceEpoch());
}

std::uint32_t TBSONObjectIdGenerator::foldName(const QString &name)
{
    // Digits add 0 to 9 and letters, through (c & 0x1F) + 9, add 10 for A or a up to 35 for Z or
    // z. For "A1", 'A' gives (0x010101 * 36 + 10) & 0xFFFFFF, and '1' multiplies that by 36 and
    // adds 1.
    std::uint32_t h = 0x010101;
    for (QChar qc : name) {
        const char16_t c = qc.unicode();
        if (c >= u'0' && c <= u'9')
            h = (h * 36 + (c & 0x0F)) & 0xFFFFFF;
        else if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
            h = (h * 36 + (c & 0x1F) + 9) & 0xFFFFFF;
    }
    return h;
}

std::optional<std::uint32_t> TBSONObjectIdGenerator::idFromMachineGuid(const QString &guid)
{
    if (guid.isEmpty())
        return std::nullopt;
    std::uint32_t id = 0;
    // Only the first six characters count, which gives at most 24 bits; a shorter all-hex text
    // yields its own value, so "ab" gives 0xab.
    for (QChar qc : QStringView(guid).left(6)) {
        const int digit = hexDigit(qc.unicode());
        // A value that does not start with hex digits falls back to the computer name.
        if (digit < 0)
            return std::nullopt;
        id = id * 16 + static_cast<std::uint32_t>(digit);
    }
    return id;
}

std::uint32_t TBSONObjectIdGenerator::localMachineId()
{
    if (auto id = idFromMachineGuid(QString::fromLatin1(QSysInfo::machineUniqueId())))
        return *id;
    QString name = QSysInfo::machineHostName();
    if (name.isEmpty())
        name = qEnvironmentVariable("COMPUTERNAME");
    return foldName(name);
}

std::uint32_t TBSONObjectIdGenerator::currentThreadNumber()
{
#ifdef Q_OS_WIN
    return static_cast<std::uint32_t>(GetCurrentThreadId());
#else
    // The kernel's thread id; format keeps only its low 16 bits.
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
#endif
}

} // namespace kv
