#pragma once

#include <QTextStream>

namespace kv {

/// Prints the time and memory of the admission tickets of "zkzmn.fr3" with the demo data.
void printZkzmnFigures(QTextStream &out);

} // namespace kv
