#pragma once

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>

namespace kv {

/// Number that identifies this computer in every identifier; only the low 24 bits are set.
extern std::uint32_t _mongoObjectID_MachineID;
/// Sequence number shared by all threads; seeded with the milliseconds since boot, wraps.
extern std::atomic<std::uint32_t> _mongoObjectID_Counter;

/// Sets the machine id and seeds the counter. Runs once at program start-up (before main);
/// later calls do nothing.
void InitMongoObjectID();

/// Row identifiers in the text form of a BSON ObjectId: 24 lowercase hexadecimal digits for
/// 4 bytes local time, 3 bytes machine, 2 bytes thread and 3 bytes counter, all big-endian.
class TBSONObjectIdGenerator
{
public:
    TBSONObjectIdGenerator() = delete;

    /// A new identifier. Safe to call from any thread.
    static QString GenId();

    /// Lays out one identifier from its parts (the time is taken as wall-clock fields).
    static QString format(std::uint32_t seconds, std::uint32_t machine, std::uint32_t thread,
                          std::uint32_t counter);

    /// Seconds since 1970-01-01 00:00:00 of a local date and time read as if it were UTC.
    static std::uint32_t wallClockSeconds(const QDateTime &local);

    /// Folds a computer name into 24 bits: digits and letters (case ignored) in base 36 on top
    /// of 0x010101, every other character skipped.
    static std::uint32_t foldName(const QString &name);

    /// The machine id from a machine identifier text (first six characters read as hex), or
    /// nothing when the text is empty or does not start with hexadecimal digits.
    static std::optional<std::uint32_t> idFromMachineGuid(const QString &guid);

    /// The machine id of this computer: its machine identifier, else its folded host name,
    /// else the folded "COMPUTERNAME" variable.
    static std::uint32_t localMachineId();

    /// Identifier of the calling thread as the operating system numbers it.
    static std::uint32_t currentThreadNumber();
};

} // namespace kv
