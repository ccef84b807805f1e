#pragma once

#include <QByteArray>

#include <exception>
#include <utility>

namespace kv {

/// Runs a step when the scope ends, also while an exception passes: restoring a table's
/// state after a load, an open or a copy. When an error is already on its way, a failure of
/// the step is swallowed, so that the caller sees the first error.
template<typename F>
class Finally
{
public:
    explicit Finally(F f) : m_f(std::move(f)) {}
    ~Finally() noexcept(false)
    {
        if (std::uncaught_exceptions() > m_uncaught) {
            try {
                m_f();
            } catch (...) {
            }
        } else {
            m_f();
        }
    }
    Finally(const Finally &) = delete;
    Finally &operator=(const Finally &) = delete;

private:
    F m_f;
    int m_uncaught = std::uncaught_exceptions();
};

/// The 8-byte header some tools put before a stored picture (a 16-bit count of 1, a 16-bit
/// type of 256, a 32-bit length of the rest, little-endian) taken off; other bytes unchanged.
/// The server keeps pictures without it.
QByteArray withoutPictureHeader(const QByteArray &bytes);

} // namespace kv
